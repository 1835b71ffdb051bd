// The fleet health tracker: the learned interval, the states and their order, the
// comparison of a run with its own past, runs reported late, and the rebuild from the
// history file while runs keep arriving; on a PostgreSQL database of several nodes, the
// runs of every node followed on each (inserts committed out of the order of their row
// numbers, rolled back, in flight during a rebuild; deletes by another node) and the
// alerts recorded once among the nodes.
#include "service/stores/fleet_health.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <fstream>

#include "common/datetime.h"
#include "model/run_results.h"
#include "model/service_settings.h"
#include "service/stores/history_store.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

constexpr double kDay = 1.0;
constexpr double kMinute = 1.0 / 1440;
constexpr TDateTime kStart = 46000.0;  // a fixed UTC day
constexpr int kSuccess = 14;
constexpr int kFailure = 13;

THealthRun MakeRun(double aTime, int aResult = kSuccess, std::int64_t aBytes = 1000000000, std::int64_t aFiles = 5000,
                   const std::string& aComputer = "PC-1", const std::string& aProfile = "Daily") {
  return {aComputer, aProfile, aTime, aResult, aBytes, aFiles};
}

// aCount successful runs every aGap days from kStart, bytes and files varying a little.
void AddSeries(TFleetHealth& aTracker, int aCount, double aGap) {
  for (int i = 0; i < aCount; ++i)
    aTracker.Add(MakeRun(kStart + i * aGap, kSuccess, 1000000000 + (i % 3) * 20000000, 5000 + (i % 4) * 30));
}

FleetHealthStructRecord Only(const TFleetHealth& aTracker, TDateTime aNow) {
  const auto records = aTracker.Evaluate(aNow);
  EXPECT_EQ(records.size(), 1u);
  return records.empty() ? FleetHealthStructRecord{} : records.front();
}

TEST(FleetHealth, IntervalIsTheMedianGapWithinItsBounds) {
  struct TCase {
    double Gap;
    int ExpectedMins;
  } cases[] = {{kDay, 1440}, {6 * 60 * kMinute, 360}, {10 * kMinute, 60}, {30 * kDay, 7 * 24 * 60}};
  for (const auto& c : cases) {
    TFleetHealth tracker;
    AddSeries(tracker, 10, c.Gap);
    const TDateTime last = kStart + 9 * c.Gap;
    EXPECT_EQ(Only(tracker, last).ExpectedIntervalMins, c.ExpectedMins) << c.Gap;
    // Overdue only once twice the interval has passed since the last success.
    const double interval = c.ExpectedMins * kMinute;
    EXPECT_EQ(Only(tracker, last + 1.9 * interval).State, "ok") << c.Gap;
    const auto late = Only(tracker, last + 2.1 * interval);
    EXPECT_EQ(late.State, "overdue") << c.Gap;
    EXPECT_NE(late.Reason.find("no successful run for"), std::string::npos) << late.Reason;
  }
}

TEST(FleetHealth, FailuresInARowMakeItFailingUntilASuccess) {
  TFleetHealth tracker;
  AddSeries(tracker, 5, kDay);
  double t = kStart + 5 * kDay;
  tracker.Add(MakeRun(t, kFailure));
  tracker.Add(MakeRun(t += kDay, 0));  // unknown codes count as failed
  EXPECT_EQ(Only(tracker, t).State, "ok");
  tracker.Add(MakeRun(t += kMinute, kRunResultRunning));  // neither
  EXPECT_EQ(Only(tracker, t).RunsSeen, 7);
  tracker.Add(MakeRun(t += kDay, 32));
  auto record = Only(tracker, t);
  EXPECT_EQ(record.State, "failing");
  EXPECT_EQ(record.FailedInARow, 3);
  EXPECT_EQ(record.LastRunResult, 32);
  EXPECT_EQ(record.LastSuccessTime, kStart + 4 * kDay);
  // Failing wins over overdue.
  EXPECT_EQ(Only(tracker, t + 30 * kDay).State, "failing");

  tracker.Add(MakeRun(t += kDay));
  record = Only(tracker, t);
  EXPECT_EQ(record.State, "ok");
  EXPECT_EQ(record.FailedInARow, 0);
  EXPECT_EQ(record.LastSuccessTime, t);
}

TEST(FleetHealth, ARunFarFromItsOwnPastIsAnomalous) {
  struct TCase {
    std::int64_t Bytes;
    std::int64_t Files;
    const char* State;
  } cases[] = {
      {1010000000, 5040, "ok"},
      {90000000000, 5040, "anomalous"},
      {1010000000, 200, "anomalous"},
      {0, 5040, "anomalous"},
  };
  for (const auto& c : cases) {
    TFleetHealth tracker;
    AddSeries(tracker, 10, kDay);
    const double t = kStart + 10 * kDay;
    tracker.Add(MakeRun(t, kSuccess, c.Bytes, c.Files));
    const auto record = Only(tracker, t);
    EXPECT_EQ(record.State, c.State) << c.Bytes << " " << c.Files << ": " << record.Reason;
    // The next ordinary run ends it.
    tracker.Add(MakeRun(t + kDay));
    EXPECT_EQ(Only(tracker, t + kDay).State, "ok");
  }
}

TEST(FleetHealth, SteadyRunsToleranceAndTooFewRuns) {
  // Identical runs (no deviation at all) still allow a small change.
  TFleetHealth steady;
  for (int i = 0; i < 8; ++i) steady.Add(MakeRun(kStart + i, kSuccess, 0, 1000));
  steady.Add(MakeRun(kStart + 8, kSuccess, 1000, 1030));
  EXPECT_EQ(Only(steady, kStart + 8).State, "ok");
  steady.Add(MakeRun(kStart + 9, kSuccess, 0, 2000));
  EXPECT_EQ(Only(steady, kStart + 9).State, "anomalous");

  // Fewer than five runs before it: nothing to compare with; fewer than three: learning.
  TFleetHealth young;
  young.Add(MakeRun(kStart));
  EXPECT_EQ(Only(young, kStart).State, "learning");
  EXPECT_EQ(Only(young, kStart).ExpectedIntervalMins, 7 * 24 * 60);
  young.Add(MakeRun(kStart + 1));
  young.Add(MakeRun(kStart + 2, kSuccess, 1, 1));
  EXPECT_EQ(Only(young, kStart + 2).State, "ok");
}

TEST(FleetHealth, PairsIgnoreCaseAndAreListedInOrderWithACap) {
  TFleetHealth tracker;
  tracker.Add(MakeRun(kStart, kSuccess, 1, 1, "pc-2", "Daily"));
  tracker.Add(MakeRun(kStart, kSuccess, 1, 1, "PC-1", "daily"));
  tracker.Add(MakeRun(kStart + 1, kSuccess, 1, 1, "pc-1", "DAILY"));
  tracker.Add(MakeRun(kStart + 1, kSuccess, 1, 1, "pc-1", "Weekly"));
  const auto all = tracker.Listing(kStart + 1, 0);
  ASSERT_EQ(all.Count(), 3);
  EXPECT_EQ(all.Items()[0].ComputerName, "pc-1");  // as the newest run names it
  EXPECT_EQ(all.Items()[0].RunsSeen, 2);
  EXPECT_EQ(all.Items()[1].ProfileName, "Weekly");
  EXPECT_EQ(all.Items()[2].ComputerName, "pc-2");

  const auto capped = tracker.Listing(kStart + 1, 2);
  ASSERT_EQ(capped.Count(), 3);
  EXPECT_EQ(capped.Items()[2].Reason, kLimitMarker);
  EXPECT_EQ(tracker.Listing(kStart + 1, 3).Count(), 3);
  EXPECT_EQ(tracker.Listing(kStart + 1, 3).Items()[0].Reason, "2 successful runs so far");
  // The same report twice counts once.
  tracker.Add(MakeRun(kStart + 1, kSuccess, 1, 1, "pc-1", "Weekly"));
  EXPECT_EQ(tracker.Listing(kStart + 1, 0).Items()[1].RunsSeen, 1);

  const THealthCounts counts = tracker.CountsByState(kStart + 1);
  EXPECT_EQ(counts[static_cast<size_t>(EHealthState::Learning)], 3);
  EXPECT_EQ(counts[static_cast<size_t>(EHealthState::Ok)], 0);
}

TEST(FleetHealth, RunsReportedLateTakeTheirPlaceInTime) {
  TFleetHealth tracker;
  AddSeries(tracker, 5, kDay);
  const double t = kStart + 10 * kDay;
  for (int i = 0; i < 4; ++i) tracker.Add(MakeRun(t + i, kFailure));
  EXPECT_EQ(Only(tracker, t + 3).FailedInARow, 4);
  // A success between the second and third failure, reported last.
  tracker.Add(MakeRun(t + 1.5));
  auto record = Only(tracker, t + 3);
  EXPECT_EQ(record.FailedInARow, 2);
  EXPECT_EQ(record.State, "ok");
  EXPECT_EQ(record.LastRunTime, t + 3);
  EXPECT_EQ(record.LastSuccessTime, t + 1.5);
  // An old failure changes nothing.
  tracker.Add(MakeRun(kStart - 3, kFailure));
  EXPECT_EQ(Only(tracker, t + 3).FailedInARow, 2);
}

class FleetHealthHistoryTest : public test::TBackendStoreTest {};

VLM_ON_BOTH_BACKENDS(FleetHealthHistoryTest);

TEST_P(FleetHealthHistoryTest, RebuildReadsTheHistoryAndKeepsRunsAddedMeanwhile) {
  std::string error = "not called";
  DBHistory::DBConnect(error);
  ASSERT_EQ(error, "");
  auto store = [](const THealthRun& aRun) {
    HistoryStruct details;
    details.Item.ComputerName = aRun.ComputerName;
    details.Item.ProfileName = aRun.ProfileName;
    details.Item.ThreadStartTime = aRun.Time;
    details.Item.RunResult = aRun.RunResult;
    details.Item.BytesCopiedToDest = aRun.Bytes / 2;
    details.Item.BytesCopiedToSrc = aRun.Bytes - aRun.Bytes / 2;
    details.Item.FilesScannedCnt = static_cast<std::int32_t>(aRun.Files);
    ASSERT_EQ(TDBHistory2::AddHistory(details), "");
  };
  // Stored in an order other than their times.
  for (int i : {3, 0, 2, 1, 4}) store(MakeRun(kStart + i));
  store(MakeRun(kStart + 5, kFailure));

  TFleetHealth tracker;
  tracker.Add(MakeRun(kStart - 100));  // forgotten by the rebuild
  tracker.Rebuild([&](const auto& aSink) {
    // Arrives while the rebuild runs: one run the scan sees too (counted once), one it does not.
    store(MakeRun(kStart + 6, kFailure));
    FleetHealth::ScanHistory(aSink);
    tracker.Add(MakeRun(kStart + 6, kFailure));
    tracker.Add(MakeRun(kStart + 7, kFailure));
  });
  auto record = Only(tracker, kStart + 7);
  EXPECT_EQ(record.RunsSeen, 8);
  EXPECT_EQ(record.FailedInARow, 3);
  EXPECT_EQ(record.LastSuccessTime, kStart + 4);
  EXPECT_EQ(record.ExpectedIntervalMins, 1440);

  EXPECT_FALSE(tracker.RebuildIfMarked(FleetHealth::ScanHistory));
  TDBHistory2::DeleteHistory(0, ETL_Days, "", "", true);  // prunes everything before now
  tracker.MarkForRebuild();
  EXPECT_TRUE(tracker.RebuildIfMarked(FleetHealth::ScanHistory));
  EXPECT_TRUE(tracker.Evaluate(kStart).empty());
  DBHistory::DBDisconnect();
}

// Nodes of one database: the history store of the test is the store of a node, each
// follower (with a connection of its own) a node's tracker.
class FleetHealthNodesTest : public test::TBackendStoreTest {
 protected:
  void SetUp() override {
    TBackendStoreTest::SetUp();
    if (IsSkipped()) return;
    std::string error = "not called";
    DBHistory::DBConnect(error);
    ASSERT_EQ(error, "");
  }
  void TearDown() override {
    DBHistory::DBDisconnect();
    TBackendStoreTest::TearDown();
  }

  // Stores a run as a node does (the facade feeds the tracker of the running server).
  static void Store(const THealthRun& aRun) {
    HistoryStruct details;
    details.Item.ComputerName = aRun.ComputerName;
    details.Item.ProfileName = aRun.ProfileName;
    details.Item.ThreadStartTime = aRun.Time;
    details.Item.RunResult = aRun.RunResult;
    details.Item.BytesCopiedToDest = aRun.Bytes;
    details.Item.FilesScannedCnt = static_cast<std::int32_t>(aRun.Files);
    ASSERT_EQ(TDBHistory2::AddHistory(details), "");
  }

  static std::shared_ptr<TDBFleetHealth> ConnectedStore() {
    auto store = std::make_shared<TDBFleetHealth>();
    EXPECT_EQ(store->Connect(true), "");
    return store;
  }

  static std::int64_t NewestRowNumber() {
    return DBHistory::Instance()->QueryInt64("SELECT coalesce(max(rowid), 0) FROM VLMHistory");
  }

  static std::string DatabaseURI() { return TServiceSettings::ReadText(kDatabaseSetting).value_or(""); }
};

VLM_ON_BOTH_BACKENDS(FleetHealthNodesTest);

// Another node's transaction on a connection of its own, held open as long as the test
// wants: its inserts copy a stored row with another start time and result.
class TOtherNodeInsert {
 public:
  explicit TOtherNodeInsert(const std::string& aURI) : FConn(PQconnectdb(aURI.c_str())) {
    if (PQstatus(FConn) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(FConn);
    Exec("CREATE TEMP TABLE model AS SELECT * FROM VLMHistory LIMIT 1");
    Exec("ALTER TABLE model DROP COLUMN rowid");
  }
  ~TOtherNodeInsert() { PQfinish(FConn); }
  TOtherNodeInsert(const TOtherNodeInsert&) = delete;
  TOtherNodeInsert& operator=(const TOtherNodeInsert&) = delete;

  void Exec(const std::string& aSQL) {
    PGresult* result = PQexec(FConn, aSQL.c_str());
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) ADD_FAILURE() << aSQL << ": " << PQerrorMessage(FConn);
    PQclear(result);
  }
  void Insert(TDateTime aTime, int aResult) {
    Exec(fmt::format("UPDATE model SET ThreadStartTime = {:.10f}, RunResult = {}", DateTimeToJulian(aTime), aResult));
    Exec("INSERT INTO VLMHistory SELECT * FROM model");
  }

 private:
  PGconn* FConn;
};

constexpr auto kNoPause = [](std::chrono::milliseconds) { return true; };

TEST_P(FleetHealthNodesTest, EachNodeCountsTheRunsOfEveryNodeOnce) {
  TFleetHealth& own = FleetHealth::Tracker();
  own.Rebuild([](const auto&) {});
  if (!OnPostgreSql()) {
    // One node: each stored run goes into the tracker as it is stored, and no table is made.
    for (int i = 0; i < 3; ++i) Store(MakeRun(kStart + i));
    EXPECT_EQ(Only(own, kStart + 2).RunsSeen, 3);
    EXPECT_NE(TDBFleetHealth().Connect(true), "");
    EXPECT_FALSE(std::filesystem::exists(File("fleet_health")));
    return;
  }
  // This node's tracker and another's, each following the database.
  THealthFollower here(own, ConnectedStore());
  TFleetHealth otherTracker;
  THealthFollower there(otherTracker, ConnectedStore());
  for (THealthFollower* follower : {&here, &there}) ASSERT_TRUE(follower->Rebuild(kNoPause).has_value());
  for (int i = 0; i < 5; ++i) Store(MakeRun(kStart + i));
  Store(MakeRun(kStart + 5, kFailure, 1, 1, "PC-2", "Weekly"));
  for (THealthFollower* follower : {&here, &there}) EXPECT_EQ(follower->Look(true), THealthFollower::ELook::CaughtUp);
  // Stored here, counted once: from the database, not also as it was stored.
  const auto expected = own.Evaluate(kStart + 5);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0].RunsSeen, 5);
  EXPECT_EQ(expected[1].RunsSeen, 1);
  EXPECT_EQ(otherTracker.Evaluate(kStart + 5), expected);
  // Looking again reads nothing twice.
  for (THealthFollower* follower : {&here, &there}) follower->Look(true);
  EXPECT_EQ(otherTracker.Evaluate(kStart + 5), expected);
  EXPECT_EQ(own.Evaluate(kStart + 5), expected);
}

TEST_P(FleetHealthNodesTest, InsertsCommittedOutOfOrderOrRolledBackAreNeitherMissedNorCountedTwice) {
  if (!OnPostgreSql()) GTEST_SKIP() << "the nodes of a PostgreSQL database";
  Store(MakeRun(kStart));
  TFleetHealth tracker;
  THealthFollower follower(tracker, ConnectedStore());
  ASSERT_EQ(follower.Rebuild(kNoPause), 1);
  const std::int64_t first = NewestRowNumber();
  EXPECT_EQ(follower.Settled(), first);

  // An insert of another node draws the next number and commits after a later one.
  TOtherNodeInsert late(DatabaseURI());
  late.Exec("BEGIN");
  late.Insert(kStart + 1, kSuccess);
  Store(MakeRun(kStart + 2));
  const std::int64_t stored = NewestRowNumber();
  ASSERT_EQ(stored, first + 2);
  // A call's look reads what is committed; the monitor's looks settle nothing past the
  // insert in flight, however often they look.
  EXPECT_EQ(follower.Look(false), THealthFollower::ELook::CaughtUp);
  EXPECT_EQ(Only(tracker, kStart + 2).RunsSeen, 2);
  for (int look = 0; look < 3; ++look) follower.Look(true);
  EXPECT_EQ(follower.Settled(), first);
  EXPECT_EQ(Only(tracker, kStart + 2).RunsSeen, 2);
  late.Exec("COMMIT");
  follower.Look(true);
  EXPECT_EQ(follower.Settled(), stored);
  auto record = Only(tracker, kStart + 2);
  EXPECT_EQ(record.RunsSeen, 3);
  EXPECT_EQ(record.LastRunTime, kStart + 2);

  // A rolled-back insert leaves its number unused: the numbers after it settle.
  late.Exec("BEGIN");
  late.Insert(kStart + 3, kFailure);
  Store(MakeRun(kStart + 4));
  late.Exec("ROLLBACK");
  for (int look = 0; look < 3; ++look) follower.Look(true);
  EXPECT_EQ(follower.Settled(), first + 4);
  record = Only(tracker, kStart + 4);
  EXPECT_EQ(record.RunsSeen, 4);
  EXPECT_EQ(record.FailedInARow, 0);
}

TEST_P(FleetHealthNodesTest, ARebuildWaitsForTheInsertsInFlight) {
  if (!OnPostgreSql()) GTEST_SKIP() << "the nodes of a PostgreSQL database";
  Store(MakeRun(kStart));
  TOtherNodeInsert late(DatabaseURI());
  late.Exec("BEGIN");
  late.Insert(kStart + 1, kSuccess);
  Store(MakeRun(kStart + 2));
  // The insert in flight has drawn a number below the newest: the rebuild does not
  // settle past it before it has ended, here while the rebuild pauses.
  TFleetHealth tracker;
  THealthFollower follower(tracker, ConnectedStore());
  int pauses = 0;
  const auto runs = follower.Rebuild([&](std::chrono::milliseconds) {
    if (pauses++ == 0) late.Exec("COMMIT");
    return true;
  });
  EXPECT_GE(pauses, 1);
  EXPECT_EQ(runs, 3);
  follower.Look(true);
  EXPECT_EQ(Only(tracker, kStart + 2).RunsSeen, 3);

  // A rebuild told to stop while it waits leaves the tracker as it was.
  late.Exec("BEGIN");
  late.Insert(kStart + 3, kSuccess);
  tracker.MarkForRebuild();
  EXPECT_EQ(follower.Rebuild([](std::chrono::milliseconds) { return false; }), std::nullopt);
  EXPECT_EQ(Only(tracker, kStart + 3).RunsSeen, 3);
  late.Exec("ROLLBACK");
}

TEST_P(FleetHealthNodesTest, ADeleteOnAnyNodeMakesEveryNodeRebuild) {
  if (!OnPostgreSql()) GTEST_SKIP() << "the nodes of a PostgreSQL database";
  for (int i = 0; i < 3; ++i) Store(MakeRun(kStart + i));
  Store(MakeRun(NowUTC() - 0.01, kSuccess, 1, 1, "PC-2", "Weekly"));
  TFleetHealth tracker;
  THealthFollower follower(tracker, ConnectedStore());
  EXPECT_EQ(follower.Look(true), THealthFollower::ELook::RebuildDue) << "never built";
  ASSERT_EQ(follower.Rebuild(kNoPause), 4);
  ASSERT_EQ(tracker.Evaluate(kStart).size(), 2u);

  // Another node deletes (this follower's tracker is not marked): every look asks for
  // the rebuild, and reads nothing meanwhile.
  TDBHistory2::DeleteHistory(1, ETL_Days, "", "Weekly", false);
  Store(MakeRun(kStart + 3));
  for (bool settle : {false, true, true}) EXPECT_EQ(follower.Look(settle), THealthFollower::ELook::RebuildDue);
  EXPECT_EQ(tracker.Evaluate(kStart).size(), 2u) << "still the runs before the delete";
  ASSERT_EQ(follower.Rebuild(kNoPause), 4);
  EXPECT_EQ(Only(tracker, kStart + 3).RunsSeen, 4);
  EXPECT_EQ(follower.Look(true), THealthFollower::ELook::CaughtUp);
  Store(MakeRun(kStart + 4));
  EXPECT_EQ(follower.Look(true), THealthFollower::ELook::CaughtUp);
  EXPECT_EQ(Only(tracker, kStart + 4).RunsSeen, 5);

  // A mark of this node's tracker (a delete here that failed) asks for one too.
  tracker.MarkForRebuild();
  EXPECT_EQ(follower.Look(false), THealthFollower::ELook::RebuildDue);
  ASSERT_EQ(follower.Rebuild(kNoPause), 5);
  EXPECT_EQ(follower.Look(false), THealthFollower::ELook::CaughtUp);
}

TEST_P(FleetHealthNodesTest, AnAlertChangeIsRecordedByOneNodeOnly) {
  if (!OnPostgreSql()) GTEST_SKIP() << "the alerts table of a PostgreSQL database";
  // What the node reported while it kept its alerts in a file is taken over once.
  std::ofstream(File("health_alerts.json")) << R"([{"ComputerName":"pc-old","ProfileName":"daily","State":"failing"}])";
  auto first = ConnectedStore();
  const std::string old = FleetHealth::PairKey("PC-OLD", "Daily");
  const std::string fresh = FleetHealth::PairKey("pc-1", "Daily");
  EXPECT_EQ(first->Alerts(), (std::map<std::string, std::string>{{old, "failing"}}));
  std::ofstream(File("health_alerts.json")) << R"([{"ComputerName":"pc-2","ProfileName":"daily","State":"overdue"}])";
  auto second = ConnectedStore();
  EXPECT_EQ(second->Alerts().size(), 1u) << "taken over by the first node only";

  // Both nodes see the same changes: the one that records them first reports them.
  const std::vector<TDBFleetHealth::TAlertChange> changes{{fresh, "", "overdue"}, {old, "failing", ""}};
  EXPECT_EQ(first->RecordAlerts(changes), (std::vector<bool>{true, true}));
  EXPECT_EQ(second->RecordAlerts(changes), (std::vector<bool>{false, false}));
  // The next change goes on from the recorded state, whichever node sees it.
  const std::vector<TDBFleetHealth::TAlertChange> next{{fresh, "overdue", "failing"}};
  EXPECT_EQ(second->RecordAlerts(next), (std::vector<bool>{true}));
  EXPECT_EQ(first->RecordAlerts(next), (std::vector<bool>{false}));
  EXPECT_EQ(first->Alerts(), (std::map<std::string, std::string>{{fresh, "failing"}}));
}

// Runs staged under load and not moved yet are read by the scan too, each in the place it
// takes once moved: by time, and in the order they were stored among runs of the same time.
class FleetHealthStagingTest : public test::TStoreTest {};

TEST_F(FleetHealthStagingTest, TheScanReadsStagedRunsInTheirPlace) {
  SetSettingsFile(File("settings.ini"));
  const auto store = [](const std::string& aComputer, TDateTime aTime) {
    HistoryStruct details;
    details.Item.ComputerName = aComputer;
    details.Item.ProfileName = "Daily";
    details.Item.ThreadStartTime = aTime;
    details.Item.RunResult = kSuccess;
    ASSERT_EQ(TDBHistory2::AddHistory(details), "");
  };
  const auto scan = [] {
    std::string order;
    FleetHealth::ScanHistory([&](const THealthRun& aRun) { order += " " + aRun.ComputerName; });
    return order;
  };
  std::string error = "not called";
  DBHistory::DBConnect(error);
  ASSERT_EQ(error, "");
  for (int i : {2, 0, 1}) store("direct-" + std::to_string(i), kStart + i);
  DBHistory::DBDisconnect();
  TServiceSettings::WriteText(kTestHistoryStagingSetting, "always");
  DBHistory::DBConnect(error);
  ASSERT_EQ(error, "");
  for (int i : {1, 3, 0}) store("staged-" + std::to_string(i), kStart + i);
  const std::string staged = scan();
  EXPECT_EQ(staged, " direct-0 staged-0 direct-1 staged-1 direct-2 staged-3");
  ASSERT_TRUE(DBHistory::Instance()->MoveStagedRows());
  EXPECT_EQ(scan(), staged);
  DBHistory::DBDisconnect();
}

}  // namespace
}  // namespace vlm
