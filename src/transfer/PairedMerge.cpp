// A head office merges a site package's four kinds of rows two at a time:
// cards and customers on the window's thread, statistics and card places on
// a second thread over connections of their own (so split, the two halves
// take about as long, the window's thread having the package's other work
// besides). A kind's rows touch only its own three table files (the
// package's, the exchange table, the main table), so the halves share no
// file, no connection and no lock, and on a machine of two cores the package
// takes about the time of its larger half.
//
// Both halves write their run-log lines, meter positions and chances for
// the window to breathe into a record of each kind; the records are handed
// to the window afterwards in the order the kinds go one by one, and an
// error ends the package where it would have ended it one by one: the
// records after it are dropped, and the package's savepoint on both
// connections undoes whatever the other half did meanwhile.
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "data/Merge.h"
#include "transfer/SecondHalf.h"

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
  return {&s.TblZNetTi, &s.TblTilasto, &t.TblZNetKo, &t.TblKortti,
          &s.TblZNetKoPa, &s.TblKorttiPa, &t.TblZNetAsi, &t.TblAsiakas};
}

std::array<TDbTable*, 4> TTransfer::BatchExchangeTables() {
  TTables& t = Core.Tables;
  TTables& s = SecondHalf().Tables;
  return {&s.TblZNetTi, &t.TblZNetKo, &s.TblZNetKoPa, &t.TblZNetAsi};
}

std::array<TDbDatabase*, 2> TTransfer::BatchDatabases() {
  return {&Core.Tables.TblKortti.Database(), &SecondHalf().Main};
}

void TTransfer::BothHalves(const std::function<void(int)>& work) {
  TSecondHalf& second = SecondHalf();
  const std::uint64_t given = second.Give([&work] { work(1); });
  work(0);
  if (given)
    second.WaitFor(given);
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
  auto secondHalf = [&] { half(second.Tables, {TMergeKind::Statistics, TMergeKind::CardPlace}); };
  const std::uint64_t given = second.Give(secondHalf);
  // The next package is unpacked on the second thread once its half is
  // done, not beside both halves on two cores.
  if (given) UnpackAheadAfter(second);
  half(c.Tables, {TMergeKind::Card, TMergeKind::Customer});
  if (given)
    second.WaitFor(given);
  else
    secondHalf();
  for (int step = 0; step < 2; ++step) {
    if (step == 1) LogUpdDataStart(c);
    for (TKindRun& run : runs[step]) {
      run.Report.ReplayTo(c);
      if (run.Error) std::rethrow_exception(run.Error);
    }
  }
}

}  // namespace trelvo
