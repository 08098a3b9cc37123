// A head office merges a site package's four kinds of rows two at a time:
// statistics and cards on the window's thread, card places and customers on
// a second thread over connections of their own. A kind's rows touch only
// its own three table files (the package's, the exchange table, the main
// table), so the halves share no file, no connection and no lock, and on a
// machine of two cores the package takes about the time of its larger half.
//
// Both halves write their run-log lines, meter positions and chances for
// the window to breathe into a record of each kind; the records are handed
// to the window afterwards in the order the kinds go one by one, and an
// error ends the package where it would have ended it one by one: the
// records after it are dropped, and the package's savepoint on both
// connections undoes whatever the other half did meanwhile.
#include <condition_variable>
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "data/Merge.h"
#include "transfer/Transfer.h"

namespace trelvo {

namespace {

// What a kind told its report, to be told to the window later.
class TRecordedReport : public TRunReport {
 public:
  void Log(const std::string& line) override { Events_.push_back({TEvent::Line, line, 0}); }
  void SetMeter(int percent) override { Events_.push_back({TEvent::Meter, {}, percent}); }
  void ProcessMessages() override { Events_.push_back({TEvent::Messages, {}, 0}); }

  void ReplayTo(TRunReport& report) const {
    for (const TEvent& e : Events_) {
      switch (e.Kind) {
        case TEvent::Line: report.Log(e.Text); break;
        case TEvent::Meter: report.SetMeter(e.Percent); break;
        case TEvent::Messages: report.ProcessMessages(); break;
      }
    }
  }

 private:
  struct TEvent {
    enum TKind { Line, Meter, Messages } Kind;
    std::string Text;
    int Percent;
  };
  std::vector<TEvent> Events_;
};

}  // namespace

class TTransfer::TSecondHalf {
 public:
  explicit TSecondHalf(TTrelvoCore& core)
      : Main(core.DbModule.DbSession, core.DbModule.MainDatabase.AliasName()),
        INet(core.DbModule.DbSession, core.DBINet.AliasName()),
        Tables(Main, INet) {
    Main.SetLockTimeoutMs(core.DbModule.MainDatabase.LockTimeoutMs());
    INet.SetLockTimeoutMs(core.DBINet.LockTimeoutMs());
  }
  ~TSecondHalf() {
    if (Thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(Mutex_);
        Quit_ = true;
      }
      Changed_.notify_all();
      Thread_.join();
    }
    Tables.CloseAll();
  }
  TSecondHalf(const TSecondHalf&) = delete;
  TSecondHalf& operator=(const TSecondHalf&) = delete;

  // The second connections to the main tables and to the package's.
  TDbDatabase Main, INet;
  TTables Tables;

  // Starts job on the thread; false when no thread can be had. The job must
  // not throw.
  bool Start(std::function<void()> job) {
    if (!Thread_.joinable()) {
      try {
        Thread_ = std::thread([this] { Serve(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    {
      std::lock_guard<std::mutex> lock(Mutex_);
      Job_ = std::move(job);
    }
    Changed_.notify_all();
    return true;
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(Mutex_);
    Changed_.wait(lock, [this] { return !Job_; });
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(Mutex_);
    for (;;) {
      Changed_.wait(lock, [this] { return Quit_ || Job_; });
      if (Quit_) return;
      lock.unlock();
      Job_();
      lock.lock();
      Job_ = nullptr;
      Changed_.notify_all();
    }
  }

  std::mutex Mutex_;
  std::condition_variable Changed_;
  std::function<void()> Job_;  // set while a job is given or running
  bool Quit_ = false;
  std::thread Thread_;  // last: started when the rest is ready
};

void TTransfer::TSecondHalfEnd::operator()(TSecondHalf* half) const { delete half; }

TTransfer::TSecondHalf& TTransfer::SecondHalf() {
  TTrelvoCore& c = Core;
  if (!c.DBINet.Connected()) c.DBINet.SetAliasName(c.Settings.INetAlias);
  if (!Second_) Second_.reset(new TSecondHalf(c));
  return *Second_;
}

void TTransfer::EndSecondHalf() { Second_.reset(); }

std::array<TDbTable*, 8> TTransfer::BatchTables() {
  TTables& t = Core.Tables;
  TTables& s = SecondHalf().Tables;
  return {&t.TblZNetTi, &t.TblTilasto, &t.TblZNetKo, &t.TblKortti,
          &s.TblZNetKoPa, &s.TblKorttiPa, &s.TblZNetAsi, &s.TblAsiakas};
}

std::array<TDbTable*, 4> TTransfer::BatchExchangeTables() {
  TTables& t = Core.Tables;
  TTables& s = SecondHalf().Tables;
  return {&t.TblZNetTi, &t.TblZNetKo, &s.TblZNetKoPa, &s.TblZNetAsi};
}

std::array<TDbDatabase*, 2> TTransfer::BatchDatabases() {
  return {&Core.Tables.TblKortti.Database(), &SecondHalf().Main};
}

void TTransfer::BothHalves(const std::function<void(int)>& work) {
  TSecondHalf& second = SecondHalf();
  const bool together = second.Start([&work] { work(1); });
  work(0);
  if (together)
    second.Wait();
  else
    work(1);
}

void TTransfer::MergeSitePackage() {
  TTrelvoCore& c = Core;
  TSecondHalf& second = SecondHalf();
  struct TKindRun {
    TRecordedReport Report;
    std::exception_ptr Error;
  };
  // [0]: AppendExchangeRows, [1]: UpdData; by kind.
  TKindRun runs[2][4];
  const bool statistics = UpdDataMergesStatistics(c.Settings.IsMaster, c.Settings.MasterStatistics);
  auto half = [&](TTables& tables, std::initializer_list<TMergeKind> kinds) {
    for (int step = 0; step < 2; ++step)
      for (TMergeKind kind : kinds) {
        if (step == 1 && kind == TMergeKind::Statistics && !statistics) continue;
        TKindRun& run = runs[step][static_cast<int>(kind)];
        try {
          if (step == 0)
            AppendExchangeKind(tables, kind, run.Report);
          else
            UpdDataKind(tables, kind, run.Report);
        } catch (...) {
          // One by one, the kinds after a failed one would not have run.
          run.Error = std::current_exception();
          return;
        }
      }
  };
  BothHalves([&](int which) {
    if (which == 0)
      half(c.Tables, {TMergeKind::Statistics, TMergeKind::Card});
    else
      half(second.Tables, {TMergeKind::CardPlace, TMergeKind::Customer});
  });
  for (int step = 0; step < 2; ++step) {
    if (step == 1) LogUpdDataStart(c);
    for (TKindRun& run : runs[step]) {
      run.Report.ReplayTo(c);
      if (run.Error) std::rethrow_exception(run.Error);
    }
  }
}

}  // namespace trelvo
