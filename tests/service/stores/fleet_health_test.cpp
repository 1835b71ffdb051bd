// The fleet health tracker: the learned interval, the states and their order, the
// comparison of a run with its own past, runs reported late, and the rebuild from the
// history file while runs keep arriving.
#include "service/stores/fleet_health.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/datetime.h"
#include "model/run_results.h"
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

}  // namespace
}  // namespace vlm
