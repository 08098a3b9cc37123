#pragma once
// Another program of the suite at work on the head office's tables while a
// benchmark runs: a child process that, through the same database layer,
// keeps opening and reading each table and posting a row to it (rolled
// back), and reports the longest it had to wait for either.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "db/DbModule.h"
#include "db/DbTable.h"

namespace trelvo::bench {

struct TBlocking {
  double ReadMs = 0, WriteMs = 0;
  int Probes = 0;
  bool Ok() const { return ReadMs <= 500 && WriteMs <= 500; }
};

class TProber {
 public:
  // home: the installation whose Data directory holds the tables.
  explicit TProber(const std::string& home) {
    const std::string ini = home + "/BenchProbe.ini";
    {
      std::ofstream(ini + ".tmp") << "[Servers]\nPROBE=127.0.0.1\n[PROBE.Aliases]\nSORVEL=Data\n";
    }
    std::filesystem::rename(ini + ".tmp", ini);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::cout.flush();
    Pid_ = fork();
    if (Pid_ < 0) throw std::runtime_error("fork");
    if (Pid_ == 0) {
      close(fds[0]);
      Probe(ini, fds[1]);
      _exit(0);
    }
    close(fds[1]);
    Fd_ = fds[0];
    fcntl(Fd_, F_SETFL, O_NONBLOCK);
  }
  ~TProber() {
    if (Pid_ > 0) Stop();
  }
  TProber(const TProber&) = delete;
  TProber& operator=(const TProber&) = delete;

  // Ends the probing (after a last round) and returns what it saw.
  TBlocking Stop() {
    usleep(100000);
    Drain();
    kill(Pid_, SIGTERM);
    waitpid(Pid_, nullptr, 0);
    Pid_ = -1;
    Drain();
    close(Fd_);
    return Last_;
  }

 private:
  static void Probe(const std::string& ini, int out) {
    TBlocking b;
    const char* tables[] = {"TILASTO", "KORTTI", "KORTTIPA", "Asiakas", "ZNetTila", "ZNetKo", "ZNetKoPa", "ZNetAsi"};
    auto ms = [](auto since) {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
    };
    TDbModule module(ini);
    module.ServerName = "PROBE";
    module.ServerAddress = "127.0.0.1";
    module.ConnectDatabase(1, "SORVEL");
    TDbDatabase& db = module.MainDatabase;
    db.SetLockTimeoutMs(10000);
    for (unsigned i = 0;; ++i) {
      try {
        TDbTable t(db, tables[i % 8], "");
        auto t0 = std::chrono::steady_clock::now();
        t.Open();  // reads the schema and the first row
        const double r = ms(t0);
        // The transaction takes the table's write lock at its start: the
        // wait for it is the wait to post.
        t0 = std::chrono::steady_clock::now();
        TDbTransaction tx(db);
        t.Append();
        t.Post();
        const double w = ms(t0);
        b.ReadMs = std::max(b.ReadMs, r);
        b.WriteMs = std::max(b.WriteMs, w);
        ++b.Probes;
        if (write(out, &b, sizeof b) != sizeof b) _exit(0);
      } catch (const std::exception& e) {
        std::cerr << "probe: " << e.what() << "\n";
      }
      usleep(20000);
    }
  }
  void Drain() {
    TBlocking b;
    while (read(Fd_, &b, sizeof b) == sizeof b) Last_ = b;
  }

  pid_t Pid_ = -1;
  int Fd_ = -1;
  TBlocking Last_;
};

}  // namespace trelvo::bench
