// A head office's evening: the receive run collects a package from every site
// on a local vsftpd and merges them into 200k-row main tables, timed as the
// program runs it (TTrelvoCore and TTransfer, headless), against what a user
// might script instead, on the same packages in the same run:
//   curl fetching every package in one session, unzip -P of each, and one
//   set-based SQLite merge (INSERT ... ON CONFLICT DO UPDATE, newest stamp
//   wins; statistics added unless already held) on a copy of the same tables.
// The receive runs in a process of its own and reports its own peak RSS; a
// view that notes the time of each run-log line splits its time into FTP,
// unpack, append, merge and file copies.
//
//   bench_exchange --data DIR --admin TRELVO_ADMIN [--sites N] [--rows N]
//                  [--main N] [--reps N] [--small N]
//   bench_exchange --receive HOME RESULT_FILE   (the receive run alone)
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ZipArchiver.h"
#include "common/DateTime.h"
#include "common/IniFile.h"
#include "common/Text.h"
#include "core/View.h"
#include "data/Schema.h"
#include "transfer/Transfer.h"
#include "../common/BenchProbe.h"
#include "../common/BenchSql.h"

namespace fs = std::filesystem;
using namespace trelvo;
using namespace trelvo::bench;

namespace {

const char* kZipPassword = "Salasana1";
// Written beside the made data; data made by another version is made again.
const char* kDataVersion = "1";

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}



// ---- the data ----

struct TSizes {
  int Main = 200000;  // rows of each main table
  int Sites = 100;    // packages, one per site
  int Rows = 1000;    // rows of each package
  int Reps = 3;
  int Small = 0;      // packages of the second memory run; 0: a quarter
  int PerKind() const { return Rows / 4; }                 // cards, card places, customers each
  int Statistics() const { return Rows - 3 * PerKind(); }  // the rest
  int Shared() const { return PerKind() / 4; }             // keys several sites change
  int Pool() const { return Shared() * 4; }                // the keys they pick from
  int OwnExisting() const { return (PerKind() - Shared()) / 2; }
  int OwnNew() const { return PerKind() - Shared() - OwnExisting(); }
};

const int kBaseDay = 37987;  // 1.1.2004



// Stamps are whole minutes from the base day, so that a card place's date
// plus its time of day is exactly the stamp its exchange row carries.
struct TStamp {
  long long Minutes;
  double Day() const { return kBaseDay + static_cast<double>(Minutes / 1440); }
  double Time() const { return static_cast<double>(Minutes % 1440) / 1440.0; }
  double At() const { return Day() + Time(); }
};

TStamp MainStamp(long long key) { return {(2 + key % 400) * 1440 + key % 1440}; }

TRow CardRow(long long key, TStamp s, int site) {
  return {T(Num("N", key)), T(Num("K", key)), T(Num("A", key % 150000, 6)), I(site < 0 ? key % 50 : site), D(s.At()),
          T(site < 0 ? "1234" : Num("", site, 4)), I(key % 2)};
}

TRow CardPlaceRow(long long key, TStamp s, int site) {
  const double day = s.Day();
  TRow r{T(Num("K", key)), T("PAIKKA1"), I(key % 4), D(day - 30), D(day + 335), I(40), I(site < 0 ? key % 40 : site),
         I(key % 7), D(day - 1), D(0.5), I(0), I(key % 2), D(0.25), D(day), D(s.Time()), T("sormi-" + Num("", key)),
         TValue()};
  if (site >= 0) r.push_back(D(s.At()));
  return r;
}

TRow CustomerRow(long long key, TStamp s, int site) {
  return {T(Num("", key, 8)), I(key % 12), T("Asiakas " + Num("", key) + (site < 0 ? "" : " / " + Num("", site, 3))),
          T("00100"), T("HELSINKI"), T("Katu " + std::to_string(key % 300)), TValue(), T("Yhteys Henkilo"),
          T("09-" + Num("", key)), T(Num("L", key)), R(static_cast<double>(key % 1000) * 1.5), R(12.25),
          D(25000 + static_cast<double>(key % 9000)), T("huom"), TValue(), T("040-" + Num("", key)),
          T(Num("a", key) + "@esimerkki.fi"), D(s.At())};
}

// Whole seconds: two rows of one event read the same to the second.
TRow StatisticsRow(long long i) {
  const double day = kBaseDay + static_cast<double>(i % 700);
  return {D(day), D(static_cast<double>(i % 86400) / 86400.0), T("P" + std::to_string(i % 20)), T(Num("K", i)),
          I(i % 150000), I(i % 300), I(i % 5), I(i % 8), D(day), D(0.5), TValue(), R(3.5), R(0)};
}


int RunCommand(const std::vector<std::string>& argv, const std::string& logFile, struct rusage* usage = nullptr);

std::string ClientNumber(int site) { return Num("", site + 1, 3); }
std::string PackageName(int site) {
  // Sent a second apart from 22:00 on, as a site's send names its package.
  const TDateTime at = EncodeDate(2026, 3, 2) + EncodeTime(22, 0, 0) + (site + 1) / 86400.0;
  return "Zuze" + ClientNumber(site) + "_" + FormatDateTime("yyyymmddhhnnss", at) + ".Zip";
}

// The head office as trelvo-admin init makes it, its main tables filled.
void MakeHeadOffice(const std::string& dir, const std::string& admin, const TSizes& s) {
  fs::remove_all(dir);
  if (RunCommand({admin, "init", dir, "--role", "master", "--client", "000", "--ftp", "127.0.0.1:21", "--ftp-user",
                  "anonymous", "--ftp-password", "bench@example.com", "--zip-password", kZipPassword},
                 dir + ".init.log") != 0)
    throw std::runtime_error("trelvo-admin init failed, see " + dir + ".init.log");
  const std::string data = dir + "/Data/";
  Fill(data + "KORTTI.Nx1", "KORTTI", s.Main, [](long long i) { return CardRow(i, MainStamp(i), -1); });
  Fill(data + "KORTTIPA.Nx1", "KORTTIPA", s.Main, [](long long i) { return CardPlaceRow(i, MainStamp(i), -1); });
  Fill(data + "Asiakas.Nx1", "Asiakas", s.Main, [](long long i) { return CustomerRow(i, MainStamp(i), -1); });
  Fill(data + "TILASTO.Nx1", "TILASTO", s.Main, [](long long i) { return StatisticsRow(i); });
  std::ofstream(dir + "/.complete") << kDataVersion << " " << s.Main << "\n";
}

struct TKeyed {
  long long Key;
  TStamp Stamp;
};

// One site's changes of one keyed kind: a quarter keys that other sites
// change too (each site a stamp of its own, some older and some newer than
// the head office's), the rest the site's own: half existing keys with a
// newer or an older stamp, half new keys. Stored in random order.
std::vector<TKeyed> SiteKeys(const TSizes& s, const std::vector<long long>& perm, int site, unsigned kind) {
  std::mt19937_64 rng(1000u * kind + static_cast<unsigned>(site));
  std::vector<TKeyed> rows;
  std::vector<int> pool(s.Pool());
  std::iota(pool.begin(), pool.end(), 0);
  std::shuffle(pool.begin(), pool.end(), rng);
  const long long offset = 2LL * (site - s.Sites / 2) + 1;  // odd: never the head office's, never another site's
  for (int j = 0; j < s.Shared(); ++j) {
    const long long key = perm[pool[j]];
    rows.push_back({key, {MainStamp(key).Minutes + offset}});
  }
  for (int j = 0; j < s.OwnExisting(); ++j) {
    const long long key = perm[s.Pool() + static_cast<long long>(site) * s.OwnExisting() + j];
    rows.push_back({key, {MainStamp(key).Minutes + (j % 2 ? 1440 : -1440)}});
  }
  for (int j = 0; j < s.OwnNew(); ++j) {
    const long long n = static_cast<long long>(site) * s.OwnNew() + j;
    rows.push_back({s.Main + n, {500 * 1440 + n % 1440}});
  }
  std::shuffle(rows.begin(), rows.end(), rng);
  return rows;
}

// Three quarters new visits, a quarter visits the head office already holds
// (a package the site sent again).
std::vector<TRow> SiteStatistics(const TSizes& s, int site) {
  std::mt19937_64 rng(77u + static_cast<unsigned>(site));
  const int n = s.Statistics();
  std::vector<TRow> rows;
  for (int j = 0; j < n; ++j) {
    if (j < n * 3 / 4)
      rows.push_back(StatisticsRow(1000000 + static_cast<long long>(site) * n + j));
    else
      rows.push_back(StatisticsRow(static_cast<long long>(rng() % static_cast<unsigned long long>(s.Main))));
  }
  std::shuffle(rows.begin(), rows.end(), rng);
  return rows;
}

// The packages as a site makes them: its exchange tables packed with the
// password by the program's archive component.
void MakePackages(const std::string& dir, const TSizes& s) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<long long> perm(s.Main);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), std::mt19937_64(7));
  const std::string tables = dir + "/tables/";
  for (int site = 0; site < s.Sites; ++site) {
    fs::remove_all(tables);
    fs::create_directories(tables);
    CreateExchangeTables(tables);
    auto ko = SiteKeys(s, perm, site, 1), kopa = SiteKeys(s, perm, site, 2), asi = SiteKeys(s, perm, site, 3);
    auto tila = SiteStatistics(s, site);
    Fill(tables + "ZNetKo.Nx1", "ZNetKo", ko.size(), [&](long long i) { return CardRow(ko[i].Key, ko[i].Stamp, site); });
    Fill(tables + "ZNetKoPa.Nx1", "ZNetKoPa", kopa.size(),
         [&](long long i) { return CardPlaceRow(kopa[i].Key, kopa[i].Stamp, site); });
    Fill(tables + "ZNetAsi.Nx1", "ZNetAsi", asi.size(),
         [&](long long i) { return CustomerRow(asi[i].Key, asi[i].Stamp, site); });
    Fill(tables + "ZNetTila.Nx1", "ZNetTila", tila.size(), [&](long long i) { return tila[i]; });
    TZipArchiver zip;
    zip.OpenArchive(dir + "/" + PackageName(site));
    zip.SetBaseDirectory(tables);
    zip.SetPassword(kZipPassword);
    zip.AddFiles("ZNet*.Nx1", 0);
    zip.CloseArchive();
  }
  fs::remove_all(tables);
  std::ofstream(dir + "/.complete") << kDataVersion << " " << s.Main << " " << s.Sites << " " << s.Rows << "\n";
}

std::string FirstLine(const std::string& file) {
  std::ifstream f(file);
  std::string line;
  std::getline(f, line);
  return line;
}

// ---- processes ----

// Where the processes started meanwhile count their syncs ("" for none).
std::string SyncLog;

long long SyncsIn(const std::string& file) {
  long long total = 0;
  std::ifstream in(file);
  for (long long n; in >> n;) total += n;
  return total;
}

int RunCommand(const std::vector<std::string>& argv, const std::string& logFile, struct rusage* usage) {
  std::cout.flush();
  const std::string counter = (fs::read_symlink("/proc/self/exe").parent_path() / "trelvo_sync_count.so").string();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!SyncLog.empty()) {
      setenv("LD_PRELOAD", counter.c_str(), 1);
      setenv("TRELVO_SYNC_LOG", SyncLog.c_str(), 1);
    }
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  if (usage) *usage = ru;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double Seconds(const struct timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(a.sin_port);
}

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// vsftpd with anonymous access on loopback; stopped by its PID.
class TFtpServer {
 public:
  explicit TFtpServer(const std::string& dir) : Root(dir + "/root") {
    fs::create_directories(Root + "/Sorvel");
    fs::create_directories(Root + "/Pkg");
    fs::create_directories("/var/run/vsftpd/empty");
    // vsftpd refuses a writable anonymous root; only the upload directory is ftp's.
    for (const std::string& d : {dir, Root, Root + "/Pkg"}) chmod(d.c_str(), 0755);
    if (RunCommand({"chown", "ftp", Root + "/Sorvel"}, dir + "/chown.log") != 0)
      throw std::runtime_error("chown ftp failed (no ftp user?)");
    Port = FreeLoopbackPort();
    std::ofstream(dir + "/vsftpd.conf")
        << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << Port
        << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\nanon_root=" << Root
        << "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\n"
           "port_enable=YES\nconnect_from_port_20=NO\npasv_enable=YES\nseccomp_sandbox=NO\nisolate=NO\n"
           "isolate_network=NO\nsecure_chroot_dir=/var/run/vsftpd/empty\nxferlog_enable=NO\n"
           "max_clients=0\nmax_per_ip=0\n";
    std::cout.flush();
    Pid_ = fork();
    if (Pid_ == 0) {
      int log = ::open((dir + "/vsftpd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      execl("/usr/sbin/vsftpd", "/usr/sbin/vsftpd", (dir + "/vsftpd.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !PortOpen(Port); ++i) usleep(20000);
    if (!PortOpen(Port)) throw std::runtime_error("vsftpd did not start, see " + dir + "/vsftpd.log");
  }
  ~TFtpServer() {
    if (Pid_ > 0) {
      kill(Pid_, SIGTERM);
      waitpid(Pid_, nullptr, 0);
    }
  }
  TFtpServer(const TFtpServer&) = delete;
  TFtpServer& operator=(const TFtpServer&) = delete;
  std::string Root;
  int Port = 0;

 private:
  pid_t Pid_ = -1;
};

// ---- the receive run (in its own process) ----

enum TPhase { phOther, phFtp, phUnpack, phAppend, phMerge, phCopies, phCount };
const char* kPhaseNames[phCount] = {"other (start, deletes, result logs)", "FTP (list, RETR, DELE)", "unpack",
                                    "AppendExchangeRows", "UpdData", "file copies (empty tables, backup)"};

// Notes the time of each run-log line: the time up to the next line belongs
// to the step the line announces. Keeps no lines, so it adds no memory.
class TPhaseView : public THeadlessView {
 public:
  // As the window, which shows the meter's value and keeps none of them.
  void MeterChanged(int) override {}
  void LogAppended(const std::string& line) override {
    const auto now = std::chrono::steady_clock::now();
    Seconds[Phase_] += std::chrono::duration<double>(now - Last_).count();
    Last_ = now;
    ++Lines;
    // Headless, no sibling program is ever found to close; that line is no failure.
    const bool failure = StartsWith(line, "Virhe") || (line.find("ei onnistu") != std::string::npos &&
                                                       line.find("-ohjelman sulkeminen") == std::string::npos);
    if (failure) {
      ++Errors;
      if (FirstError.empty()) FirstError = line;
    }
    if (StartsWith(line, "Haetaan internetistä")) Phase_ = phFtp;
    else if (StartsWith(line, "Käsitellään : ")) Phase_ = phUnpack;
    else if (Phase_ == phUnpack && EndsWith(line, " kpl...")) Phase_ = phAppend;
    else if (StartsWith(line, "Päivitetään tiedot Master-kantaan")) Phase_ = phMerge;
    else if (Phase_ == phMerge && StartsWith(line, "Cp : ")) Phase_ = phCopies;
    else if (StartsWith(line, "Tiedot varmistettu: ")) {
      Phase_ = phOther;
      ++Processed;
    } else if (StartsWith(line, "Siirto valmis")) Phase_ = phOther;
  }
  void Start() {
    Last_ = std::chrono::steady_clock::now();
    Phase_ = phOther;
    Seconds.fill(0);
  }
  void Stop() { Seconds[Phase_] += Since(Last_); }

  std::array<double, phCount> Seconds{};
  long long Lines = 0, Errors = 0, Processed = 0;
  std::string FirstError;

 private:
  std::chrono::steady_clock::time_point Last_;
  TPhase Phase_ = phOther;
};

int ReceiveMain(const std::string& home, const std::string& resultFile) {
  int argc = 1;
  char name[] = "bench_exchange";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  TPhaseView view;
  TTrelvoCore core(IncludeTrailingPathDelimiter(home), &view);
  TTransfer transfer(core);
  // What the program does at start; the evening's run comes later.
  core.LoadSettings();
  core.TransferOk = true;
  core.ReconnectDatabase();
  core.RefreshPendingCounts();
  view.Start();
  const auto t0 = std::chrono::steady_clock::now();
  transfer.SBReceiveClick();
  const double seconds = Since(t0);
  view.Stop();
  // What the run log holds at the end: the program keeps every line of the
  // run in memory (the window shows them), so this part grows with the rows.
  const std::vector<std::string>& lines = core.MemoLog.Lines();
  double logBytes = static_cast<double>(lines.capacity() * sizeof(std::string));
  for (const std::string& line : lines)
    if (line.capacity() > 15) logBytes += static_cast<double>((line.capacity() + 1 + 8 + 15) / 16 * 16);
  // The process's own peak since its exec. A child's ru_maxrss would also
  // count the pages it shared with the benchmark between fork and exec, which
  // is the benchmark's size, not the run's.
  long peakKb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) peakKb = std::atol(line.c_str() + 6);
  std::ofstream out(resultFile);
  out.precision(9);
  out << seconds << " " << transfer.LastRunSucceeded() << " " << view.Processed << " " << view.Lines << " "
      << view.Errors << " " << logBytes << " " << peakKb;
  for (double s : view.Seconds) out << " " << s;
  out << "\n" << view.FirstError << "\n";
  return out ? 0 : 1;
}

struct TOurs {
  double Seconds = 0, User = 0, System = 0;  // CPU of the whole process, its start included
  long long Syncs = 0;
  bool Succeeded = false;
  long long Processed = 0, Lines = 0, Errors = 0;
  double LogBytes = 0;
  std::array<double, phCount> Phases{};
  long PeakKb = 0;
  std::string FirstError;
};

TOurs RunOurs(const std::string& home) {
  const std::string result = home + "/bench-result.txt";
  fs::remove(result);
  struct rusage ru {};
  SyncLog = home + "/bench-syncs.txt";
  fs::remove(SyncLog);
  const int rc = RunCommand({fs::read_symlink("/proc/self/exe").string(), "--receive", home, result}, home + "/bench-run.log", &ru);
  TOurs o;
  o.Syncs = SyncsIn(SyncLog);
  SyncLog.clear();
  std::ifstream in(result);
  in >> o.Seconds >> o.Succeeded >> o.Processed >> o.Lines >> o.Errors >> o.LogBytes >> o.PeakKb;
  for (double& s : o.Phases) in >> s;
  in.ignore(1);
  std::getline(in, o.FirstError);
  if (rc != 0 || !in) throw std::runtime_error("the receive run failed (exit " + std::to_string(rc) + "), see " + home + "/bench-run.log");
  o.User = Seconds(ru.ru_utime);
  o.System = Seconds(ru.ru_stime);
  return o;
}

// ---- the reference ----

struct TKind {
  const char* Exchange;
  const char* Main;
  std::vector<std::string> Key;  // the main table's unique key; empty for statistics
  const char* Order;
};

const TKind kKinds[] = {
    {"ZNetTila", "TILASTO", {}, "TapPvm, TapAika"},
    {"ZNetKo", "KORTTI", {"KorttiLyh"}, "AikaLeima"},
    {"ZNetKoPa", "KORTTIPA", {"KorttiLyh", "Paikka"}, "AikaLeima"},
    {"ZNetAsi", "Asiakas", {"AsNo"}, "AikaLeima"},
};

// The script: every package's rows into temporary tables, then one statement
// per main table. The settings are those the database layer gives its own
// connections (6 MB page cache per file, temporary store in memory), so only
// the way of merging differs.
std::string ReferenceSql(const std::string& data, const std::vector<std::string>& unpacked) {
  std::ostringstream sql;
  sql << "PRAGMA temp_store = MEMORY;\n";
  for (const TKind& k : kKinds) {
    sql << "ATTACH '" << data << "/" << k.Main << ".Nx1' AS m_" << k.Main << ";\n";
    sql << "PRAGMA m_" << k.Main << ".cache_size = -6144;\n";
    sql << "CREATE TEMP TABLE x_" << k.Exchange << " (" << Join(FieldNames(k.Exchange)) << ");\n";
  }
  for (const std::string& dir : unpacked) {
    for (const TKind& k : kKinds) {
      sql << "ATTACH '" << dir << "/" << k.Exchange << ".Nx1' AS p;\n";
      sql << "INSERT INTO x_" << k.Exchange << " SELECT * FROM p." << Q(k.Exchange) << ";\n";
      sql << "DETACH p;\n";
    }
  }
  sql << "BEGIN;\n";
  for (const TKind& k : kKinds) {
    const std::vector<std::string> names = FieldNames(k.Main);
    const std::string cols = Join(names), main = "m_" + std::string(k.Main) + "." + Q(k.Main),
                      x = "x_" + std::string(k.Exchange);
    if (k.Key.empty()) {
      // An event already held, or given twice, is added once.
      std::string same;
      for (const std::string& n : names) same += (same.empty() ? "" : " AND ") + ("t." + Q(n)) + " IS x." + Q(n);
      sql << "INSERT INTO " << main << " (" << cols << ") SELECT DISTINCT " << Join(names, "x.") << " FROM " << x
          << " x WHERE NOT EXISTS (SELECT 1 FROM " << main << " t WHERE " << same << ") ORDER BY x.TapPvm, x.TapAika;\n";
      continue;
    }
    std::string sets;
    for (const std::string& n : names) sets += (sets.empty() ? "" : ", ") + Q(n) + " = excluded." + Q(n);
    const bool place = std::string(k.Main) == "KORTTIPA";
    // A card place's stamp is its date plus its time of day; the package's
    // rows carry the same as AikaLeima.
    const std::string rowStamp = place ? "excluded.Muutettu + coalesce(excluded.MuutettuAika, 0)" : "coalesce(excluded.AikaLeima, 0)";
    const std::string mainStamp =
        place ? "CASE WHEN coalesce(KORTTIPA.Muutettu, 0) = 0 THEN 0 ELSE KORTTIPA.Muutettu + coalesce(KORTTIPA.MuutettuAika, 0) END"
              : "coalesce(" + std::string(k.Main) + ".AikaLeima, 0)";
    sql << "INSERT INTO " << main << " (" << cols << ") SELECT " << cols << " FROM " << x << " WHERE true ORDER BY "
        << k.Order << " ON CONFLICT(" << Join(k.Key) << ") DO UPDATE SET " << sets << " WHERE " << rowStamp << " > "
        << mainStamp << ";\n";
  }
  sql << "COMMIT;\n";
  return sql.str();
}

struct TReference {
  double Seconds = 0, Curl = 0, Unzip = 0, Merge = 0, User = 0, System = 0;
  long long Syncs = 0;
  long PeakKb = 0;
};

TReference RunReference(const std::string& work, const std::vector<std::string>& packages, int port) {
  TReference r;
  const std::string dl = work + "/dl", unz = work + "/unz", log = work + "/tools.log";
  fs::remove_all(dl);
  fs::remove_all(unz);
  fs::create_directories(dl);
  fs::create_directories(unz);
  std::vector<std::string> curl{"curl", "-s", "-S", "-P", "-"};
  std::vector<std::string> dirs;
  for (const std::string& p : packages) {
    curl.push_back("-o");
    curl.push_back(dl + "/" + p);
    curl.push_back("ftp://anonymous:bench@127.0.0.1:" + std::to_string(port) + "/Pkg/" + p);
    dirs.push_back(unz + "/" + p.substr(0, p.size() - 4));
  }
  const std::string script = work + "/merge.sql";
  std::ofstream(script) << ReferenceSql(work + "/Data", dirs);
  struct rusage ru {};
  auto account = [&](const struct rusage& u) {
    r.User += Seconds(u.ru_utime);
    r.System += Seconds(u.ru_stime);
    r.PeakKb = std::max(r.PeakKb, u.ru_maxrss);
  };
  SyncLog = work + "/syncs.txt";
  fs::remove(SyncLog);
  const auto t0 = std::chrono::steady_clock::now();
  if (RunCommand(curl, log, &ru) != 0) throw std::runtime_error("curl failed, see " + log);
  account(ru);
  r.Curl = Since(t0);
  const auto t1 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < packages.size(); ++i) {
    if (RunCommand({"unzip", "-qq", "-o", "-P", kZipPassword, dl + "/" + packages[i], "-d", dirs[i]}, log, &ru) != 0)
      throw std::runtime_error("unzip failed, see " + log);
    account(ru);
  }
  r.Unzip = Since(t1);
  const auto t2 = std::chrono::steady_clock::now();
  if (RunCommand({"sqlite3", "-bail", ":memory:", ".read " + script}, log, &ru) != 0)
    throw std::runtime_error("sqlite3 failed, see " + log);
  account(ru);
  r.Merge = Since(t2);
  r.Seconds = Since(t0);
  r.Syncs = SyncsIn(SyncLog);
  SyncLog.clear();
  return r;
}

// ---- the rounds ----

// A copy of the head office that runs from its own directories.
void FreshHeadOffice(const std::string& pristine, const std::string& home, int port) {
  fs::remove_all(home);
  fs::copy(pristine, home, fs::copy_options::recursive);
  fs::remove(home + "/.complete");
  TIniFile ini(home + "/Sorvel.ini");
  ini.WriteString("Directory", "Log", home + "/Log/");
  ini.WriteString("Internet", "Dir", home + "/INet/");
  ini.WriteString("Internet", "BackupDir", home + "/Backup/");
  ini.WriteString("Internet", "FtpSiirtoDir", home + "/FtpSiirto/");
  ini.WriteString("Internet", "FtpPort", std::to_string(port));
}

void FreshReference(const std::string& pristine, const std::string& work) {
  fs::remove_all(work);
  fs::create_directories(work);
  fs::copy(pristine + "/Data", work + "/Data", fs::copy_options::recursive);
}

void Upload(const std::string& packages, const std::string& serverDir, const std::vector<std::string>& names) {
  for (const auto& e : fs::directory_iterator(serverDir)) fs::remove_all(e.path());
  for (const std::string& n : names) fs::copy_file(packages + "/" + n, serverDir + "/" + n);
}


long long CountRows(const std::string& file, const std::string& table) {
  TConn c;
  c.Attach(file, "a");
  TStmt st(c, "SELECT count(*) FROM a." + Q(table));
  st.Step();
  return st.Int(0);
}

double LoadAverage() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

void PrintBreakdown(const TOurs& o) {
  // A package's kinds are merged two at a time and their run-log lines
  // written when both halves are done, so the lines split the merge from
  // the unpacking no more.
  auto row = [&](const char* name, double seconds) {
    std::printf("   %-48s %8.2f  %4.1f %%\n", name, seconds, 100.0 * seconds / o.Seconds);
  };
  row(kPhaseNames[phFtp], o.Phases[phFtp]);
  row("unpack, AppendExchangeRows, UpdData", o.Phases[phUnpack] + o.Phases[phAppend] + o.Phases[phMerge]);
  for (int p : {phCopies, phOther}) row(kPhaseNames[p], o.Phases[p]);
  std::printf("   (%lld run-log lines)\n", o.Lines);
}

void CheckRun(const TOurs& o, int packages, const std::string& home) {
  if (!o.Succeeded || o.Processed != packages || o.Errors != 0)
    throw std::runtime_error("the receive run did not process every package cleanly (" + std::to_string(o.Processed) +
                             " of " + std::to_string(packages) + ", " + std::to_string(o.Errors) + " error lines; " +
                             o.FirstError + "); see " + home + "/Backup/Haku_*.Log");
}

int BenchMain(int argc, char** argv) {
  TSizes s;
  std::string dataDir, admin;
  bool oursOnly = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--ours-only") {
      oursOnly = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "bench_exchange: " << flag << " needs a value\n";
      return 2;
    }
    const std::string value = argv[i + 1];
    if (flag == "--data") dataDir = value;
    else if (flag == "--admin") admin = value;
    else if (flag == "--sites") s.Sites = std::atoi(value.c_str());
    else if (flag == "--rows") s.Rows = std::atoi(value.c_str());
    else if (flag == "--main") s.Main = std::atoi(value.c_str());
    else if (flag == "--reps") s.Reps = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--small") s.Small = std::atoi(value.c_str());
    else {
      std::cerr << "bench_exchange: unknown option " << flag << "\n";
      return 2;
    }
  }
  if (dataDir.empty() || admin.empty()) {
    std::cerr << "usage: bench_exchange --data DIR --admin TRELVO_ADMIN [--sites N] [--rows N] [--main N] [--reps N] "
                 "[--small N] [--ours-only]\n";
    return 2;
  }
  if (s.Small <= 0) s.Small = std::max(1, s.Sites / 4);
  s.Small = std::min(s.Small, s.Sites);
  if (s.Sites < 1 || s.Sites > 999 || s.Rows < 16 || s.Pool() + static_cast<long long>(s.Sites) * s.OwnExisting() > s.Main) {
    std::cerr << "bench_exchange: 1 to 999 sites, at least 16 rows a package, and --main large enough for the sites' keys\n";
    return 2;
  }
  if (geteuid() != 0 || !fs::exists("/usr/sbin/vsftpd")) {
    std::cerr << "bench_exchange: needs root and /usr/sbin/vsftpd for the FTP server\n";
    return 2;
  }
  dataDir = fs::absolute(dataDir).lexically_normal().string();
  admin = fs::absolute(admin).string();
  fs::create_directories(dataDir);
  chmod(dataDir.c_str(), 0755);

  // One cache per size, so a quick check does not throw away the default data.
  const std::string pristine = dataDir + "/headoffice-" + std::to_string(s.Main),
                    packages = dataDir + "/packages-" + std::to_string(s.Main) + "-" + std::to_string(s.Sites) + "-" +
                               std::to_string(s.Rows);
  if (FirstLine(pristine + "/.complete") != std::string(kDataVersion) + " " + std::to_string(s.Main)) {
    std::cout << "Making the head office's tables (" << s.Main << " rows each) in " << pristine << " ..." << std::endl;
    MakeHeadOffice(pristine, admin, s);
  }
  if (FirstLine(packages + "/.complete") != std::string(kDataVersion) + " " + std::to_string(s.Main) + " " +
                                                std::to_string(s.Sites) + " " + std::to_string(s.Rows)) {
    std::cout << "Making " << s.Sites << " packages of " << s.Rows << " rows in " << packages << " ..." << std::endl;
    MakePackages(packages, s);
  }
  std::vector<std::string> names;
  long long packageBytes = 0;
  for (int site = 0; site < s.Sites; ++site) {
    names.push_back(PackageName(site));
    packageBytes += static_cast<long long>(fs::file_size(packages + "/" + names.back()));
  }

  TFtpServer ftp(dataDir + "/ftp");
  Upload(packages, ftp.Root + "/Pkg", names);
  const std::string oursHome = dataDir + "/ours", refWork = dataDir + "/reference";

  if (oursOnly) {
    // For profiling: one receive of every package, no reference.
    FreshHeadOffice(pristine, oursHome, ftp.Port);
    Upload(packages, ftp.Root + "/Sorvel", names);
    sync();
    const TOurs o = RunOurs(oursHome);
    CheckRun(o, s.Sites, oursHome);
    std::printf(" Trelvo MasterReceive of %d packages: %.2f s, CPU %.2f s user + %.2f s system, peak RSS %.1f MB\n",
                s.Sites, o.Seconds, o.User, o.System,
                static_cast<double>(o.PeakKb) / 1024.0);
    PrintBreakdown(o);
    return 0;
  }

  // The machine is shared: the best of Reps rounds counts, and the two sides
  // take turns, each starting first in every other round.
  TOurs ours;
  TReference ref;
  long oursPeakKb = 0;
  for (int rep = 0; rep < s.Reps; ++rep) {
    FreshHeadOffice(pristine, oursHome, ftp.Port);
    FreshReference(pristine, refWork);
    Upload(packages, ftp.Root + "/Sorvel", names);
    sync();  // the copies' writeback must not fall into a timed run
    TOurs o;
    TReference r;
    if (rep % 2 == 0) {
      o = RunOurs(oursHome);
      r = RunReference(refWork, names, ftp.Port);
    } else {
      r = RunReference(refWork, names, ftp.Port);
      o = RunOurs(oursHome);
    }
    CheckRun(o, s.Sites, oursHome);
    oursPeakKb = std::max(oursPeakKb, o.PeakKb);
    if (rep == 0 || o.Seconds < ours.Seconds) ours = o;
    if (rep == 0 || r.Seconds < ref.Seconds) ref = r;
    std::printf("  round %d: Trelvo %.2f s, reference %.2f s\n", rep + 1, o.Seconds, r.Seconds);
    std::fflush(stdout);
  }

  // Both sides' main tables after the last round, and what the run left.
  bool same = true;
  for (const TKind& k : kKinds) {
    const bool eq = SameTable(oursHome + "/Data/" + k.Main + ".Nx1", refWork + "/Data/" + k.Main + ".Nx1", k.Main);
    if (!eq) std::cout << "  results differ in " << k.Main << "\n";
    same = same && eq;
  }
  long long leftover = 0;
  for (const TKind& k : kKinds) leftover += CountRows(oursHome + "/Data/" + std::string(k.Exchange) + ".Nx1", k.Exchange);
  long long backups = 0, okLines = 0;
  for (const auto& e : fs::directory_iterator(oursHome + "/Backup"))
    if (EndsWith(e.path().string(), ".Zip")) ++backups;
  for (const auto& e : fs::directory_iterator(oursHome + "/INet/Log")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) okLines += EndsWith(line, "  Ok");
  }
  const bool clean = leftover == 0 && backups == s.Sites && okLines == s.Sites;

  // Memory with a quarter of the packages, for the growth with their number.
  FreshHeadOffice(pristine, oursHome, ftp.Port);
  Upload(packages, ftp.Root + "/Sorvel", std::vector<std::string>(names.begin(), names.begin() + s.Small));
  sync();
  const TOurs small = RunOurs(oursHome);
  CheckRun(small, s.Small, oursHome);

  // Another program of the suite at the same tables during a whole receive:
  // a batch holds them until its commit, which may keep it waiting no longer
  // than half a second.
  FreshHeadOffice(pristine, oursHome, ftp.Port);
  Upload(packages, ftp.Root + "/Sorvel", names);
  sync();
  TBlocking blocking;
  {
    TProber prober(oursHome);
    const TOurs probed = RunOurs(oursHome);
    blocking = prober.Stop();
    CheckRun(probed, s.Sites, oursHome);
  }

  const double ratio = ours.Seconds / ref.Seconds;
  const double mb = 1024.0 * 1024.0;
  const double peakMb = static_cast<double>(oursPeakKb) / 1024.0, smallMb = static_cast<double>(small.PeakKb) / 1024.0;
  // The run log goes to its file as it grows and the window keeps a bounded
  // tail, so nothing may grow with the packages.
  const double logGrowthMb = (ours.LogBytes - small.LogBytes) / mb;
  const double otherGrowthMb = peakMb - smallMb - logGrowthMb;
  const bool flat = peakMb - smallMb <= 8.0;
  const bool timeOk = ratio <= 1.5, memOk = peakMb < 64.0 && flat;
  // The time a package takes, with the same main tables, may not grow with
  // the packages of an evening. A few dozen packages hide it under the run's
  // fixed costs, so it is a target from 250 packages on.
  const double msSmall = 1000.0 * small.Seconds / s.Small, msAll = 1000.0 * ours.Seconds / s.Sites;
  const bool perPackageTarget = s.Small >= 250;
  const bool perPackageOk = !perPackageTarget || (msAll <= 1.25 * msSmall && msAll >= msSmall / 1.25);

  std::printf("Exchange benchmark: a head office's receive of %d packages (SQLite %s, %ld cores, load %.2f)\n", s.Sites,
              sqlite3_libversion(), sysconf(_SC_NPROCESSORS_ONLN), LoadAverage());
  std::printf("  head office: KORTTI, KORTTIPA, Asiakas, TILASTO of %d rows each\n", s.Main);
  std::printf("  each package: %d cards, %d card places, %d customers (a quarter of the keys changed by several\n"
              "  sites with stamps of their own, the rest half existing keys newer or older, half new keys) and\n"
              "  %d visits (a quarter already held); %.1f KB a package on average\n",
              s.PerKind(), s.PerKind(), s.PerKind(), s.Statistics(), static_cast<double>(packageBytes) / 1024.0 / s.Sites);
  std::printf("  best of %d rounds, Trelvo and the reference taking turns\n", s.Reps);
  std::printf("                                                     seconds  CPU: user  system\n");
  std::printf(" Trelvo MasterReceive (TTrelvoCore + TTransfer)     %8.2f %10.2f %7.2f\n", ours.Seconds, ours.User,
              ours.System);
  PrintBreakdown(ours);
  std::printf(" reference                                          %8.2f %10.2f %7.2f\n", ref.Seconds, ref.User,
              ref.System);
  std::printf("   curl, one session, %3d URLs                       %8.2f\n", s.Sites, ref.Curl);
  std::printf("   unzip -P, %3d runs                                %8.2f\n", s.Sites, ref.Unzip);
  std::printf("   sqlite3, set-based merge of all rows              %8.2f\n", ref.Merge);
  std::printf(" ratio Trelvo / reference: %.2f (target <= 1.5) %s\n", ratio, timeOk ? "ok" : "MISSED");
  std::printf(" syncs: Trelvo %lld (%.1f a package), reference %lld\n", ours.Syncs,
              static_cast<double>(ours.Syncs) / s.Sites, ref.Syncs);
  std::printf(" time a package: %.1f ms with %d packages, %.1f ms with %d (%+.0f %%; target within 25 %% from 250 "
              "packages) %s\n",
              msSmall, s.Small, msAll, s.Sites, 100.0 * (msAll / msSmall - 1.0),
              perPackageTarget ? (perPackageOk ? "ok" : "MISSED") : "(reported only)");
  std::printf(" peak RSS of the receive run: %.1f MB with %d packages, %.1f MB with %d (target < 64 MB, within 8 MB) %s\n",
              smallMb, s.Small, peakMb, s.Sites, memOk ? "ok" : "MISSED");
  std::printf("   growth %+.1f MB: the run log's lines %+.1f MB (%lld against %lld lines), the rest %+.1f MB\n",
              peakMb - smallMb, logGrowthMb, ours.Lines, small.Lines, otherGrowthMb);
  std::printf("   (reference tools: largest peak RSS %.1f MB)\n", static_cast<double>(ref.PeakKb) / 1024.0);
  std::printf(" another program during a receive (%d probes of the main and exchange tables): longest time to open\n"
              "  and read a table %.0f ms, to post a row %.0f ms (target: never over 500 ms) %s\n",
              blocking.Probes, blocking.ReadMs, blocking.WriteMs, blocking.Ok() ? "ok" : "MISSED");
  std::printf(" main tables after Trelvo equal those after the reference: %s\n", same ? "yes" : "NO");
  std::printf(" exchange tables emptied, %lld of %d packages backed up, %lld \"Ok\" result lines: %s\n", backups, s.Sites,
              okLines, clean ? "yes" : "NO");
  return timeOk && memOk && perPackageOk && same && clean && blocking.Ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::string(argv[1]) == "--receive") return ReceiveMain(argv[2], argv[3]);
    return BenchMain(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "bench_exchange: " << e.what() << "\n";
    return 1;
  }
}
