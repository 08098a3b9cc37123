/*
 * Tests UpdData and MergePercent: UpdData merges rows from the exchange tables ZNetTila, ZNetKo,
 * ZNetKoPa and ZNetAsi into TILASTO, KORTTI, KORTTIPA and Asiakas, and MergePercent turns progress
 * into a meter value. Each test seeds tables through MergeFixture's Add or RawExec, runs one
 * merge, then reads the result back with Rows and Count and compares the Report's Lines, Meters
 * and ProcessCalls. The expected Lines show the order the merge keeps: the heading, then
 * statistics when asked for, then KORTTI, KORTTIPA and Asiakas, each with its count line followed
 * by that kind's own per-row lines. Statistics rows are added only when no equal event is held,
 * while keyed rows replace a main row only on a strictly later stamp; AllClosed checks that every
 * run leaves the tables closed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "MergeFixture.h"
#include "data/Merge.h"
#include "db/DbError.h"

using namespace trelvo;
using namespace trelvo::test;

namespace {

// First entry of every run's Report.Lines; tests that compare whole line lists start with it.
const std::string kHeading = "Päivitetään tiedot Master-kantaan (UpdData)...";

// A full card row; KorttiLyh is the key the merge matches on, AikaLeima the stamp it compares, and
// nro lets a test tell which side's KorttiNro ended in KORTTI.
TRowValues Card(const std::string& lyh, const std::string& asNo, const TValue& stamp, const std::string& nro = "N") {
  return {{"KorttiNro", Txt(nro)}, {"KorttiLyh", Txt(lyh)}, {"AsNo", Txt(asNo)},       {"YrNo", Int(7)},
          {"AikaLeima", stamp},    {"PinKoodi", Txt("1234")}, {"NaytaSaldoLCD", TValue::Boolean(true)}};
}

// One event on 1.2.2004 at 10:minute:00; minute and card are what tell two events apart in these
// tests.
TRowValues Statistic(int minute, const std::string& card) {
  return {{"TapPvm", Stamp(2004, 2, 1)}, {"TapAika", TValue::DateTime(EncodeTime(10, minute, 0))},
          {"TapPaikka", Txt("P1")},      {"TapKortti", Txt(card)},
          {"TapAsiNro", Int(5)},         {"TapAsiSum", TValue::Real(12.5)}};
}

// Rounding traced from the cases: 1/8 is 12.5 and goes to 12, 3/8 is 37.5 and goes to 38, 1/200 is
// 0.5 and goes to 0, 199/200 is 99.5 and goes to 100. A zero total gives 0 with nothing done and
// 100 otherwise, and done above total is capped at 100.
TEST(MergePercent, RoundsHalvesToEvenAndStopsAt100) {
  struct {
    long long Done, Total;
    int Percent;
  } cases[] = {{1, 3, 33}, {2, 3, 67}, {3, 3, 100}, {1, 8, 12},  {3, 8, 38},   {5, 8, 62},
               {0, 0, 0},  {1, 0, 100}, {5, 4, 100}, {1, 200, 0}, {3, 200, 2}, {199, 200, 100}};
  // The streamed pair names the failing case, as one loop checks all of them.
  for (const auto& c : cases) EXPECT_EQ(c.Percent, MergePercent(c.Done, c.Total)) << c.Done << " of " << c.Total;
}

using UpdData = MergeFixture;

TEST_F(UpdData, ASiteWithoutMasterStatisticsSkipsStatisticsWithoutALine) {
  Add("ZNetTila", {Statistic(15, "C1")});
  // With the statistics flag false and an empty third argument, ZNetTila is not read and no
  // statistics count line appears at all.
  trelvo::UpdData(Tables, false, "", Report);
  EXPECT_EQ((Lines{kHeading, "Kortti-tiedot: 0 kpl...", "Kortin paikka-tiedot: 0 kpl...", "Asiakastiedot-tiedot: 0 kpl..."}),
            Report.Lines);
  // Each kind that runs pushes a starting 0; with no rows nothing follows it.
  EXPECT_EQ((std::vector<int>{0, 0, 0}), Report.Meters);
  EXPECT_EQ(0, Count("TILASTO"));
  EXPECT_TRUE(AllClosed());

  // Cleared so the second run's lines are indexed from zero.
  Report.Lines.clear();
  Report.Meters.clear();
  // Naming the kind in the third argument runs statistics even with the flag false; its count line
  // then comes right after the heading.
  trelvo::UpdData(Tables, false, "Tilasto", Report);
  EXPECT_EQ("Tilasto-tiedot: 1 kpl...", Report.Lines.at(1));
  EXPECT_EQ(1, Count("TILASTO"));
}

// A package merged but never confirmed to its site comes again; its events
// must not be counted twice. The count line still counts the rows read.
TEST_F(UpdData, StatisticsMergedAgainAddNothing) {
  // Besides two full events, three rows lack the time, the date or both; they are still merged, as
  // the first merged list shows.
  Add("ZNetTila", {Statistic(16, "C2"), Statistic(15, "C1"),
                   {{"TapPvm", Stamp(2004, 2, 1)}, {"TapKortti", Txt("NOTIME")}},
                   {{"TapAika", TValue::DateTime(EncodeTime(9, 0, 0))}, {"TapKortti", Txt("NODATE")}},
                   {{"TapKortti", Txt("NOKEY")}}});
  // Rows sorts by TapPvm;TapAika, so the rows with missing parts come first; a null reads back as
  // empty text.
  const Lines merged{"||NOKEY|", "|09:00:00|NODATE|", "01.02.2004||NOTIME|", "01.02.2004|10:15:00|C1|5",
                     "01.02.2004|10:16:00|C2|5"};
  const std::vector<std::string> fields{"TapPvm", "TapAika", "TapKortti", "TapAsiNro"};
  trelvo::UpdData(Tables, true, "", Report);
  ASSERT_EQ(merged, Rows("TILASTO", "TapPvm;TapAika", fields));
  EXPECT_EQ((Lines{kHeading, "Tilasto-tiedot: 5 kpl...", "Kortti-tiedot: 0 kpl...", "Kortin paikka-tiedot: 0 kpl...",
                   "Asiakastiedot-tiedot: 0 kpl..."}),
            Report.Lines);

  Report.Lines.clear();
  Report.Meters.clear();
  // The second run finds all five held, including those with empty key parts, and adds one line
  // saying so after the count line.
  trelvo::UpdData(Tables, true, "", Report);
  EXPECT_EQ(merged, Rows("TILASTO", "TapPvm;TapAika", fields));
  EXPECT_EQ((Lines{kHeading, "Tilasto-tiedot: 5 kpl...", "Tilasto-tiedot: 5 kpl oli jo kannassa, ei lisätty uudelleen",
                   "Kortti-tiedot: 0 kpl...", "Kortin paikka-tiedot: 0 kpl...", "Asiakastiedot-tiedot: 0 kpl..."}),
            Report.Lines);
  // Statistics meter: 0, then 20 per row of five; then a starting 0 for each of the other three
  // kinds.
  EXPECT_EQ((std::vector<int>{0, 20, 40, 60, 80, 100, 0, 0, 0}), Report.Meters);
  EXPECT_EQ(5, Count("ZNetTila")) << "the exchange rows are left for the caller";
  EXPECT_TRUE(AllClosed());
}

// Sets every field the merge copies into TILASTO, so each case below changes exactly one of them.
TRowValues FullStatistic() {
  return {{"TapPvm", Stamp(2004, 2, 1)},      {"TapAika", TValue::DateTime(EncodeTime(10, 15, 0))},
          {"TapPaikka", Txt("P1")},           {"TapKortti", Txt("C1")},
          {"TapAsiNro", Int(5)},              {"TapYriNro", Int(6)},
          {"TapTyyppi", Int(1)},              {"TapNode", Int(2)},
          {"TapLaskuPvm", Stamp(2004, 3, 1)}, {"TapLaskuAika", TValue::DateTime(EncodeTime(8, 0, 0))},
          {"TapVara", Txt("")},               {"TapAsiSum", TValue::Real(12.5)},
          {"TapYriSum", TValue::Real(0.25)}};
}

// TILASTO holds one event; the exchange row is that event with one field
// changed. Only a change that shows in the field's text is another event.
TEST_F(UpdData, AStatisticsRowDifferingInAnyCopiedFieldIsAnotherEvent) {
  // EncodeTime here also takes milliseconds, so cases can sit just below or above a whole second.
  auto time = [](int h, int n, int sec, int ms = 0) { return TValue::DateTime(EncodeTime(h, n, sec, ms)); };
  struct {
    const char* Field;
    TValue Value;
    bool Added;
  } cases[] = {
      {"TapPvm", Stamp(2004, 2, 2), true},
      {"TapAika", time(10, 15, 1), true},
      {"TapAika", time(10, 14, 59, 999), true},
      {"TapAika", time(10, 15, 0, 400), false},
      {"TapAika", time(10, 15, 0, 999), false},
      {"TapPaikka", Txt("P2"), true},
      {"TapPaikka", Txt("p1"), true},
      {"TapKortti", Txt("C1 "), true},
      {"TapAsiNro", Int(50), true},
      {"TapAsiNro", Null(), true},
      {"TapYriNro", Int(7), true},
      {"TapTyyppi", Int(0), true},
      {"TapNode", Int(3), true},
      {"TapLaskuPvm", Stamp(2004, 3, 2), true},
      {"TapLaskuAika", time(8, 0, 1), true},
      {"TapLaskuAika", time(8, 0, 0, 300), false},
      {"TapVara", Txt("v"), true},
      {"TapVara", Null(), false},  // an empty text and none read alike
      {"TapAsiSum", TValue::Real(12.51), true},
      {"TapYriSum", Null(), true},
      {"TapYriSum", TValue::Real(-0.25), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Field) + " " + c.Value.Describe());
    // Both tables are rebuilt per case, so each run starts with one held event and one exchange
    // row.
    Recreate(Data, Def("TILASTO"));
    Recreate(Data, Def("ZNetTila"));
    Add("TILASTO", {FullStatistic()});
    TRowValues row = FullStatistic();
    // FullStatistic names each field once, so only the case's field is replaced.
    for (auto& [name, value] : row)
      if (name == c.Field) value = c.Value;
    Add("ZNetTila", {row});
    Report.Lines.clear();
    // Report.Lines is cleared first, so at(1) and at(2) are this run's statistics lines.
    trelvo::UpdData(Tables, true, "", Report);
    EXPECT_EQ(c.Added ? 2 : 1, Count("TILASTO"));
    // The count line counts rows read, the same whether the row was added or not.
    EXPECT_EQ("Tilasto-tiedot: 1 kpl...", Report.Lines.at(1));
    // The "already held" line appears exactly when the row was not added.
    EXPECT_EQ(!c.Added, Report.Lines.at(2) == "Tilasto-tiedot: 1 kpl oli jo kannassa, ei lisätty uudelleen");
  }
}

// Values another program wrote below the millisecond, on both sides, read
// as the second they show (to the nearest millisecond, then cut).
TEST_F(UpdData, StatisticsTimesCountToTheSecondTheyShow) {
  // Two held events and four exchange rows, all at first equal; set then rewrites card and time in
  // each.
  Add("TILASTO", {FullStatistic(), FullStatistic()});
  Add("ZNetTila", {FullStatistic(), FullStatistic(), FullStatistic(), FullStatistic()});
  // Writes TapAika as a raw day fraction through SQL: seconds/86400 turns an offset in seconds
  // into days, and %.17g prints the double in full, so sub-millisecond parts reach the file.
  auto set = [](const std::string& file, const std::string& table, int rowid, const std::string& card, double seconds) {
    char time[40];
    std::snprintf(time, sizeof time, "%.17g", EncodeTime(10, 15, 0) + seconds / 86400);
    RawExec(file, "UPDATE " + table + " SET TapKortti = '" + card + "', TapAika = " + time +
                      " WHERE rowid = " + std::to_string(rowid));
  };
  set(Data + "TILASTO.Nx1", "TILASTO", 1, "C1", -0.0003);
  set(Data + "TILASTO.Nx1", "TILASTO", 2, "C2", 0.9993);
  set(Data + "ZNetTila.Nx1", "ZNetTila", 1, "C1", 0.5);
  set(Data + "ZNetTila.Nx1", "ZNetTila", 2, "C2", 0);
  set(Data + "ZNetTila.Nx1", "ZNetTila", 3, "C1", 0.9996);
  set(Data + "ZNetTila.Nx1", "ZNetTila", 4, "C2", -0.0006);
  trelvo::UpdData(Tables, true, "", Report);
  EXPECT_EQ((Lines{"10:14:59|C2", "10:15:00|C1", "10:15:00|C2", "10:15:01|C1"}),
            Rows("TILASTO", "TapPvm;TapAika", {"TapAika", "TapKortti"}));
  EXPECT_EQ("Tilasto-tiedot: 2 kpl oli jo kannassa, ei lisätty uudelleen", Report.Lines.at(2));
}

// Rows of one package that repeat each other are one event; events of other
// cards in the same second stay apart, however many there are.
TEST_F(UpdData, RepeatedRowsOfOnePackageAreOneEventAmongManyInTheSameSecond) {
  // Twelve held events C0 to C11, all at 10:15.
  std::vector<TRowValues> held, package;
  for (int i = 0; i < 12; ++i) held.push_back(Statistic(15, "C" + std::to_string(i)));
  Add("TILASTO", held);
  // Eight rows: C11, C0 and C7 are held, NEW comes three times, C12 is new and C11 at 10:16 is
  // another second; so five are not added and three are.
  for (const char* card : {"C11", "NEW", "C0", "NEW", "C7", "NEW", "C12"}) package.push_back(Statistic(15, card));
  package.push_back(Statistic(16, "C11"));
  Add("ZNetTila", package);
  trelvo::UpdData(Tables, true, "", Report);
  Lines cards = Rows("TILASTO", "TapPvm;TapAika", {"TapAika", "TapKortti"});
  // Rows orders only by date and time, so events in one second are compared as sorted sets.
  std::sort(cards.begin(), cards.end());
  Lines expected;
  for (int i = 0; i < 13; ++i) expected.push_back("10:15:00|C" + std::to_string(i));
  expected.push_back("10:15:00|NEW");
  expected.push_back("10:16:00|C11");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, cards);
  EXPECT_EQ("Tilasto-tiedot: 8 kpl...", Report.Lines.at(1));
  EXPECT_EQ("Tilasto-tiedot: 5 kpl oli jo kannassa, ei lisätty uudelleen", Report.Lines.at(2));
}

// Row wins only on a strictly later stamp; a null main stamp loses to any row stamp, and a null
// row stamp never wins, not even against an equal null.
TEST_F(UpdData, AnExistingCardIsOverwrittenOnlyByAStrictlyLaterStamp) {
  struct {
    const char* Key;
    TValue MainStamp, RowStamp;
    bool RowWins;
  } cases[] = {
      {"LATER", Stamp(2004, 2, 1, 10), Stamp(2004, 2, 1, 10, 0, 1), true},
      {"EQUAL", Stamp(2004, 2, 1, 10), Stamp(2004, 2, 1, 10), false},
      {"EARLIER", Stamp(2004, 2, 1, 10), Stamp(2004, 1, 31, 23), false},
      {"MAINNULL", Null(), Stamp(1999, 1, 1), true},
      {"BOTHNULL", Null(), Null(), false},
      {"ROWNULL", Stamp(1899, 12, 30), Null(), false},
  };
  for (const auto& c : cases) {
    // All six keys are seeded before one merge, so one run checks every case.
    Add("KORTTI", {Card(c.Key, "OLD", c.MainStamp)});
    Add("ZNetKo", {Card(c.Key, "NEW", c.RowStamp, "N2")});
  }
  trelvo::UpdData(Tables, false, "", Report);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    TDbTable t(Main(), "KORTTI", "KorttiLyh");
    t.Open();
    ASSERT_TRUE(t.FindKey({c.Key}));
    EXPECT_EQ(c.RowWins ? "NEW" : "OLD", t.FieldByName("AsNo").AsString());
    EXPECT_EQ(c.RowWins ? "N2" : "N", t.FieldByName("KorttiNro").AsString());
    // The stamp too comes from the winning side.
    EXPECT_TRUE(t.FieldByName("AikaLeima").Value() == (c.RowWins ? c.RowStamp : c.MainStamp));
    t.Close();
    const std::string line = std::string("Kortti: ") + c.Key + " päivitetty myöhemmin!";
    // The losing row is logged once under its key; the winning row writes no such line.
    EXPECT_EQ(c.RowWins ? 0 : 1, std::count(Report.Lines.begin(), Report.Lines.end(), line));
  }
  EXPECT_EQ(6, Count("KORTTI"));
  EXPECT_EQ("Kortti-tiedot: 6 kpl...", Report.Lines.at(1));
}

TEST_F(UpdData, ANewKeyIsInsertedEvenWithANullStampAndNullsStayNull) {
  // Only key and AsNo are given; the inserted row keeps every other field null, with no defaults
  // filled in.
  Add("ZNetKo", {{{"KorttiLyh", Txt("K1")}, {"AsNo", Txt("A1")}}});
  trelvo::UpdData(Tables, false, "", Report);
  EXPECT_EQ((Lines{"|K1|A1||||"}), Rows("KORTTI", "KorttiLyh",
                                         {"KorttiNro", "KorttiLyh", "AsNo", "YrNo", "AikaLeima", "PinKoodi", "NaytaSaldoLCD"}));
  TDbTable t(Main(), "KORTTI", "KorttiLyh");
  t.Open();
  EXPECT_TRUE(t.FieldByName("AikaLeima").IsNull());
  EXPECT_TRUE(t.FieldByName("YrNo").IsNull());
}

TEST_F(UpdData, CardRowsWithoutAKeyMeetTheSameMainRow) {
  // An empty key and two rows with no key all meet one main row: A1 is inserted, A2 with the later
  // stamp updates it, and A3 with an equal stamp is kept out.
  Add("ZNetKo", {Card("", "A1", Stamp(2004, 3, 1)), {{"AsNo", Txt("A2")}, {"AikaLeima", Stamp(2004, 3, 2)}},
                 {{"AsNo", Txt("A3")}, {"AikaLeima", Stamp(2004, 3, 2)}}});
  trelvo::UpdData(Tables, false, "", Report);
  // One keyless main row: inserted, then updated by the later stamp, then kept.
  EXPECT_EQ((Lines{"|A2"}), Rows("KORTTI", "KorttiLyh", {"KorttiLyh", "AsNo"}));
  // The key is empty, hence the two spaces in the logged line.
  EXPECT_NE(std::find(Report.Lines.begin(), Report.Lines.end(), "Kortti:  päivitetty myöhemmin!"), Report.Lines.end());
}

TEST_F(UpdData, ThreeRowsForOneNewCardInsertThenUpdateThenKeepWithTheMeterPerRow) {
  // Entered as A3, A1, A2 but visited by stamp, so A1 at 11:00 comes first.
  Add("ZNetKo", {Card("K9", "A3", Stamp(2004, 3, 1, 12)), Card("K9", "A1", Stamp(2004, 3, 1, 11)),
                 Card("K9", "A2", Stamp(2004, 3, 1, 12))});
  trelvo::UpdData(Tables, false, "", Report);
  // Visited in stamp order (then as entered): A1 inserted, A3 updates it, A2
  // has the same stamp as A3 and is kept out.
  EXPECT_EQ((Lines{"K9|A3"}), Rows("KORTTI", "KorttiLyh", {"KorttiLyh", "AsNo"}));
  EXPECT_EQ((Lines{kHeading, "Kortti-tiedot: 3 kpl...", "Kortti: K9 päivitetty myöhemmin!", "Kortin paikka-tiedot: 0 kpl...",
                   "Asiakastiedot-tiedot: 0 kpl..."}),
            Report.Lines);
  // Three rows: 1/3 is 33.3 and shows 33, 2/3 is 66.7 and shows 67; then the starting 0 of
  // KORTTIPA and of Asiakas, as statistics did not run.
  EXPECT_EQ((std::vector<int>{0, 33, 67, 100, 0, 0}), Report.Meters);
  // The window is processed once per card row here.
  EXPECT_EQ(3, Report.ProcessCalls);
}

TEST_F(UpdData, OneOfEightRowsMovesTheMeterTo12) {
  std::vector<TRowValues> rows;
  for (int i = 0; i < 8; ++i) rows.push_back(Card("K" + std::to_string(i), "A", Stamp(2004, 1, 1 + i)));
  Add("ZNetKo", rows);
  trelvo::UpdData(Tables, false, "", Report);
  // Eighths: 12.5, 37.5, 62.5 and 87.5 round to the even 12, 38, 62 and 88.
  EXPECT_EQ((std::vector<int>{0, 12, 25, 38, 50, 62, 75, 88, 100, 0, 0}), Report.Meters);
}

TEST_F(UpdData, ACardPlaceStampIsMuutettuPlusMuutettuAika) {
  // A KORTTIPA row is keyed by KorttiLyh and Paikka; the main side's stamp is Muutettu plus
  // MuutettuAika.
  auto place = [](const std::string& lyh, const std::string& paikka, const TValue& muutettu, const TValue& aika) {
    return TRowValues{{"KorttiLyh", Txt(lyh)}, {"Paikka", Txt(paikka)}, {"Tyyppi", Int(1)},
                      {"Muutettu", muutettu},   {"MuutettuAika", aika},   {"KayntiLkm", Int(10)}};
  };
  const TValue noon = TValue::DateTime(EncodeTime(12, 0, 0));
  Add("KORTTIPA", {place("P1", "A", Stamp(2004, 2, 1), noon),  // 1.2.2004 12:00
                   place("P2", "A", Null(), noon),             // no date: compared as 0
                   place("P3", "A", Stamp(2004, 2, 1), noon),
                   place("P4", "A", Stamp(2004, 2, 1), Null())});  // the date alone
  auto row = [&](const std::string& lyh, const std::string& paikka, const TValue& stamp) {
    // Exchange rows carry their own Muutettu and MuutettuAika and add AikaLeima for the compare,
    // with KayntiLkm 99 after place's 10.
    TRowValues r = place(lyh, paikka, Stamp(2004, 2, 2), TValue::DateTime(EncodeTime(8, 30, 0)));
    r.push_back({"AikaLeima", stamp});
    r.push_back({"KayntiLkm", Int(99)});
    return r;
  };
  Add("ZNetKoPa", {row("P1", "A", Stamp(2004, 2, 1, 11)),            // before noon of the main row: kept
                   row("P2", "A", Stamp(2000, 1, 1)),                // any positive stamp wins over 0
                   row("P3", "A", Stamp(2004, 2, 1, 12, 30)),        // after noon: wins
                   row("P4", "A", Stamp(2004, 2, 1, 0, 0, 1)),       // a second after the date: wins
                   row("P3", "B", Stamp(2004, 2, 3))});              // new second key part: inserted
  trelvo::UpdData(Tables, false, "", Report);
  // KayntiLkm 99 marks a row that came from the exchange table; AikaLeima is
  // not copied, the row's own Muutettu and MuutettuAika are.
  EXPECT_EQ((Lines{"P1|A|01.02.2004|12:00:00|10", "P2|A|02.02.2004|08:30:00|99", "P3|A|02.02.2004|08:30:00|99",
                   "P3|B|02.02.2004|08:30:00|99", "P4|A|02.02.2004|08:30:00|99"}),
            Rows("KORTTIPA", "KorttiLyh;Paikka", {"KorttiLyh", "Paikka", "Muutettu", "MuutettuAika", "KayntiLkm"}));
  // The two key parts are logged joined by a dash.
  EXPECT_EQ(1, std::count(Report.Lines.begin(), Report.Lines.end(), "Kortti: P1-A päivitetty myöhemmin!"));
}

TEST_F(UpdData, CustomersAreMergedByAsNoWithTheirOwnLines) {
  // Customers are keyed by AsNo; the last three fields check that date, real and text fields are
  // copied unchanged.
  auto customer = [](const std::string& asNo, const std::string& name, const TValue& stamp) {
    return TRowValues{{"AsNo", Txt(asNo)},     {"AsNimi", Txt(name)},           {"AikaLeima", stamp},
                      {"AsRyhma", Int(3)},     {"Laskutettu", TValue::Real(1.25)}, {"SyntymaAika", Stamp(1970, 5, 6)},
                      {"Email1", Txt("a@b.fi")}};
  };
  Add("Asiakas", {customer("100", "Vanha", Stamp(2004, 2, 1)), customer("200", "Vanha", Stamp(2004, 2, 1))});
  // Customer 100's row is older and is kept out, 200's is later and updates, and 300 is new.
  Add("ZNetAsi", {customer("100", "Uusi ", Stamp(2004, 1, 1)), customer("200", "Uusi", Stamp(2004, 3, 1)),
                  customer("300", "Uusi", Stamp(2004, 3, 1))});
  trelvo::UpdData(Tables, false, "", Report);
  EXPECT_EQ((Lines{"100|Vanha|01.02.2004 00:00:00|3|1.25|06.05.1970|a@b.fi",
                   "200|Uusi|01.03.2004 00:00:00|3|1.25|06.05.1970|a@b.fi",
                   "300|Uusi|01.03.2004 00:00:00|3|1.25|06.05.1970|a@b.fi"}),
            Rows("Asiakas", "AsNo", {"AsNo", "AsNimi", "AikaLeima", "AsRyhma", "Laskutettu", "SyntymaAika", "Email1"}));
  // The later-stamp line keeps the trailing space of "Uusi ", hence the double space before the
  // rest.
  EXPECT_EQ((Lines{kHeading, "Kortti-tiedot: 0 kpl...", "Kortin paikka-tiedot: 0 kpl...", "Asiakastiedot-tiedot: 3 kpl...",
                   "Asiakas: 100-Uusi  päivitetty myöhemmin!"}),
            Report.Lines);
}

// A key violation on one row: logged once under that row's key, and the rows
// around it are merged as if it had not been there.
TEST_F(UpdData, AFailingPostIsLoggedOnceAndTheFollowingRowsStillMerge) {
  // A unique KorttiNro index makes B, which brings N1 that X already holds, fail on post.
  TDbTableDef kortti = Def("KORTTI");
  kortti.Indexes.push_back({"KorttiNro", "KorttiNro", true});
  Recreate(Data, kortti);
  Add("KORTTI", {Card("X", "AX", Stamp(2004, 1, 1), "N1")});
  // Visited by stamp: A inserted, B refused, C inserted, and X, with the latest stamp, moved from
  // N1 to N4.
  Add("ZNetKo", {Card("A", "AA", Stamp(2004, 2, 1), "N2"), Card("B", " \tAB  ", Stamp(2004, 2, 2), "N1"),
                 Card("C", "AC", Stamp(2004, 2, 3), "N3"), Card("X", "AX2", Stamp(2004, 2, 4), "N4")});
  trelvo::UpdData(Tables, false, "", Report);
  EXPECT_EQ((Lines{"A|N2|AA", "C|N3|AC", "X|N4|AX2"}), Rows("KORTTI", "KorttiLyh", {"KorttiLyh", "KorttiNro", "AsNo"}));
  ASSERT_EQ(5u, Report.Lines.size());
  EXPECT_EQ("Kortti-tiedot: 4 kpl...", Report.Lines[1]);
  const std::string& error = Report.Lines[2];
  // The error line starts with the table's own error text.
  EXPECT_EQ(0u, error.find("Virhe : Table KORTTI: post: key violation")) << error;
  // B's AsNo " \tAB  " is logged trimmed, as "AB".
  EXPECT_TRUE(error.ends_with(" (B-AB)")) << error;
  // The failed row still moves the meter: four rows at 25 each.
  EXPECT_EQ((std::vector<int>{0, 25, 50, 75, 100, 0, 0}), Report.Meters);
  EXPECT_TRUE(AllClosed());
}

// A statistics row fails half-way through its copy: nothing of it is left in
// TILASTO, not even as a half-filled row posted by the next row's append.
TEST_F(UpdData, AStatisticsRowThatFailsMidCopyLeavesNothing) {
  Add("ZNetTila", {Statistic(15, "C1"), Statistic(16, "BAD"), Statistic(17, "C3")});
  // BAD's TapYriSum becomes text, so its copy fails part-way; BAD2 gets a text TapPvm, and its
  // TapAika of 0.5 days shows as 12:00:00 in its logged key.
  RawExec(Data + "ZNetTila.Nx1", "UPDATE ZNetTila SET TapYriSum = 'paljon' WHERE TapKortti = 'BAD'");
  RawExec(Data + "ZNetTila.Nx1", "INSERT INTO ZNetTila (TapPvm, TapAika, TapKortti) VALUES ('eilen', 0.5, 'BAD2')");
  trelvo::UpdData(Tables, true, "", Report);
  // Neither failing row is left in TILASTO, and C3 after them still merges.
  EXPECT_EQ((Lines{"10:15:00|C1", "10:17:00|C3"}), Rows("TILASTO", "TapPvm;TapAika", {"TapAika", "TapKortti"}));
  EXPECT_EQ((Lines{kHeading, "Tilasto-tiedot: 4 kpl...",
                   "Virhe : Field TapYriSum of table ZNetTila: holds text 'paljon', not a real value (01.02.2004 10:16:00)",
                   "Virhe : Field TapPvm of table ZNetTila: holds text 'eilen', not a date value (eilen 12:00:00)",
                   "Kortti-tiedot: 0 kpl...", "Kortin paikka-tiedot: 0 kpl...", "Asiakastiedot-tiedot: 0 kpl..."}),
            Report.Lines);
}

TEST_F(UpdData, BadRowsAndAFieldMissingFromAMainTableAreLoggedPerRowAndTheLaterKindsRun) {
  // KORTTI has no PinKoodi, so every card row fails on that field, each logged with its own key.
  Recreate(Data, Without(Def("KORTTI"), "PinKoodi"));
  Add("ZNetKo", {Card("K1", "A1", Stamp(2004, 1, 1)), Card("K2", "A2 ", Stamp(2004, 1, 2))});
  Add("KORTTIPA", {{{"KorttiLyh", Txt("P1")}, {"Paikka", Txt("A")}, {"Muutettu", Stamp(2004, 1, 1)}}});
  Add("ZNetKoPa", {{{"KorttiLyh", Txt("P1")}, {"Paikka", Txt("A ")}, {"AikaLeima", Stamp(2004, 1, 2)}},
                   {{"KorttiLyh", Txt("P1")}, {"Paikka", Txt("A")}, {"AikaLeima", Stamp(2004, 1, 3)}},
                   {{"Paikka", Txt("Q")}, {"AikaLeima", Stamp(2004, 1, 4)}}});
  // Only the row whose Paikka is exactly "A" gets the bad stamp; "A " does not match it.
  RawExec(Data + "ZNetKoPa.Nx1", "UPDATE ZNetKoPa SET AikaLeima = 'huomenna' WHERE Paikka = 'A'");
  Add("ZNetAsi", {{{"AsNo", Txt("9")}, {"AsNimi", Txt("Nimi")}}});
  trelvo::UpdData(Tables, false, "", Report);
  // Each kind's errors follow its count line, and the later kinds still run after failures.
  EXPECT_EQ((Lines{kHeading, "Kortti-tiedot: 2 kpl...", "Virhe : Table KORTTI: field PinKoodi not found (K1-A1)",
                   "Virhe : Table KORTTI: field PinKoodi not found (K2-A2)", "Kortin paikka-tiedot: 3 kpl...",
                   "Virhe : Field AikaLeima of table ZNetKoPa: 'huomenna' is not a valid date-time value (P1-A)",
                   "Asiakastiedot-tiedot: 1 kpl..."}),
            Report.Lines);
  // Both card rows failed, so KORTTI stays empty.
  EXPECT_EQ(0, Count("KORTTI"));
  // "A " is its own key; the row with no KorttiLyh is a new key as well.
  EXPECT_EQ((Lines{"|Q", "P1|A", "P1|A "}), Rows("KORTTIPA", "KorttiLyh;Paikka", {"KorttiLyh", "Paikka"}));
  // A customer row with only AsNo and AsNimi is inserted.
  EXPECT_EQ(1, Count("Asiakas"));
  EXPECT_TRUE(AllClosed());
}

TEST_F(UpdData, AnErrorOutsideTheRowsEndsTheMergeWithTheDoneRowsKeptAndTablesClosed) {
  Add("ZNetKo", {Card("K1", "A1", Stamp(2004, 1, 1))});
  Add("ZNetAsi", {{{"AsNo", Txt("9")}}});
  // With KORTTIPA's file removed, opening that table fails, an error outside any row.
  ASSERT_EQ(0, std::remove((Data + "KORTTIPA.Nx1").c_str()));
  EXPECT_THROW(trelvo::UpdData(Tables, true, "", Report), EDatabaseError);
  // Lines end at the card kind; statistics ran with zero rows, as the flag is true.
  EXPECT_EQ((Lines{kHeading, "Tilasto-tiedot: 0 kpl...", "Kortti-tiedot: 1 kpl..."}), Report.Lines);
  // The card row written before the failure stays in KORTTI.
  EXPECT_EQ(1, Count("KORTTI"));
  EXPECT_EQ(0, Count("Asiakas"));
  // Tables are closed even though the merge ended by throwing.
  EXPECT_TRUE(AllClosed());
}

TEST_F(UpdData, AnErrorBetweenRowsCommitsTheRowsBeforeIt) {
  Add("ZNetKo", {Card("K1", "A1", Stamp(2004, 1, 1)), Card("K2", "A2", Stamp(2004, 1, 2)), Card("K3", "A3", Stamp(2004, 1, 3))});
  Report.OnProcessMessages = [&] {
    // The exception comes out of the window callback on its second call, between rows.
    if (Report.ProcessCalls == 2) throw std::runtime_error("window gone");
  };
  // Row by row, the window runs after each row; set-based, after the rows
  // written together, and then those are the rows done.
  TMergeOptions rowByRow;
  rowByRow.SetBased = false;
  // Row by row, the throw after K2 leaves K1 and K2 committed and K3 unwritten.
  EXPECT_THROW(trelvo::UpdData(Tables, false, "", Report, rowByRow), std::runtime_error);
  EXPECT_EQ((Lines{"K1", "K2"}), Rows("KORTTI", "KorttiLyh", {"KorttiLyh"}));
  EXPECT_TRUE(AllClosed());

  // The counter is reset so the second run throws on its own second call.
  Report.ProcessCalls = 0;
  TMergeOptions setBased;
  // SetBasedKeyed on and SetBasedFromRows at 0 take the set-based way here; all three rows are
  // written before the throw and all are kept.
  setBased.SetBasedKeyed = true;
  setBased.SetBasedFromRows = 0;
  EXPECT_THROW(trelvo::UpdData(Tables, false, "", Report, setBased), std::runtime_error);
  EXPECT_EQ((Lines{"K1", "K2", "K3"}), Rows("KORTTI", "KorttiLyh", {"KorttiLyh"}));
  EXPECT_TRUE(AllClosed());
}

// Between batches another program can read and write the table files at once.
TEST_F(UpdData, RowsAreCommittedInBatchesBeforeTheWindowRuns) {
  // Five card rows, committed two at a time.
  std::vector<TRowValues> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(Card("K" + std::to_string(i), "A", Stamp(2004, 1, 1 + i)));
  Add("ZNetKo", rows);
  std::vector<int> seen;
  std::vector<bool> writable;
  Report.OnProcessMessages = [&] {
    sqlite3* db = nullptr;
    // A second connection to the same file, with no busy wait, so a lock held by the merge shows
    // at once as a failure.
    ASSERT_EQ(SQLITE_OK, sqlite3_open((Data + "KORTTI.Nx1").c_str(), &db));
    sqlite3_busy_timeout(db, 0);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT count(*) FROM KORTTI", -1, &st, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st)) << "a reader was locked out";
    seen.push_back(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    // BEGIN IMMEDIATE asks for the write lock at once; success means no batch was open.
    writable.push_back(sqlite3_exec(db, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK);
    sqlite3_close(db);
  };
  TMergeOptions options;
  options.CommitRows = 2;
  trelvo::UpdData(Tables, false, "", Report, options);
  // Readers are never kept out; writers wait only while a batch is open, and
  // every second row commits before the window runs.
  EXPECT_EQ((std::vector<int>{0, 2, 2, 4, 4}), seen);
  EXPECT_EQ((std::vector<bool>{false, true, false, true, false}), writable);
  // The last row's open batch is committed at the end, so all five are in.
  EXPECT_EQ(5, Count("KORTTI"));
}

// Another program saving a row when a batch begins is waited for, as any
// lock is. A batch that had read the table before asking for its write lock
// could not wait (SQLite refuses at once, as both might wait for ever), and
// the merge failed for a lock held a moment.
TEST_F(UpdData, ABatchWaitsForAnotherProgramsWriteInsteadOfFailing) {
  Add("KORTTI", {Card("K1", "A1", Stamp(2004, 1, 1))});
  Add("ZNetKo", {Card("K1", "A2", Stamp(2004, 1, 2)), Card("K2", "A3", Stamp(2004, 1, 3))});
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((Data + "KORTTI.Nx1").c_str(), &other));
  // The other connection takes the write lock before the merge starts.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  // Releases the lock after 300 ms, while the merge is waiting for it.
  std::thread saver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  std::string error;
  try {
    trelvo::UpdData(Tables, false, "", Report);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Joined before closing, so the connection is not closed while the thread still uses it.
  saver.join();
  sqlite3_close(other);
  // The merge waited and did not fail on the lock.
  EXPECT_EQ("", error);
  // K1 is updated by its later stamp and K2 inserted.
  EXPECT_EQ((Lines{"K1|A2", "K2|A3"}), Rows("KORTTI", "KorttiLyh", {"KorttiLyh", "AsNo"}));
}

}  // namespace

namespace {

// Rows written together: when the table refuses one of them, none of the
// others is lost or written twice, and the refused one is logged as a row of
// its own, as row by row.
class UpdDataRefusal : public MergeFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdDataRefusal, ARowTheTableRefusesFailsAlone) {
  // K1 is held; the exchange brings K2, a later K1 that the trigger will refuse, and K3.
  Add("KORTTI", {Card("K1", "A1", Stamp(2004, 1, 1))});
  Add("ZNetKo", {Card("K2", "A2", Stamp(2004, 1, 2)), Card("K1", "A1", Stamp(2004, 1, 3), "REFUSED"),
                 Card("K3", "A3", Stamp(2004, 1, 4))});
  // The trigger aborts any update setting KorttiNro to 'REFUSED', so only the K1 row is refused.
  RawExec(Data + "KORTTI.Nx1",
          "CREATE TRIGGER refuse BEFORE UPDATE ON KORTTI WHEN NEW.KorttiNro = 'REFUSED' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  TMergeOptions options;
  // The parameter picks row by row (false) or set-based (true); SetBasedFromRows at 0 lets three
  // rows go set-based.
  options.SetBased = options.SetBasedKeyed = GetParam();
  options.SetBasedFromRows = 0;
  trelvo::UpdData(Tables, false, "", Report, options);
  // K1 keeps its old KorttiNro and stamp; K2 and K3 are inserted once each.
  EXPECT_EQ((Lines{"K1|N|01.01.2004 00:00:00", "K2|N|02.01.2004 00:00:00", "K3|N|04.01.2004 00:00:00"}),
            Rows("KORTTI", "KorttiLyh", {"KorttiLyh", "KorttiNro", "AikaLeima"}));
  ASSERT_EQ(5u, Report.Lines.size());
  EXPECT_EQ("Kortti-tiedot: 3 kpl...", Report.Lines[1]);
  // The refused row is logged with the trigger's message and its key.
  EXPECT_NE(std::string::npos, Report.Lines[2].find("refused")) << Report.Lines[2];
  EXPECT_NE(std::string::npos, Report.Lines[2].find("(K1-A1)")) << Report.Lines[2];
  // The refused row still moves the meter: 33, 67, 100 for three rows.
  EXPECT_EQ((std::vector<int>{0, 33, 67, 100, 0, 0}), Report.Meters);
}

// Names each instance by the way it merges.
INSTANTIATE_TEST_SUITE_P(Ways, UpdDataRefusal, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SetBased" : "RowByRow"; });

}  // namespace
