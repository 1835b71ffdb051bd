// Fleet health of the real service: runs reported with past start times bring pairs into
// their states at once; the status log says each change once, also across a restart.
#include "tests/support/service_process.h"

#include "common/datetime.h"
#include "model/json.h"
#include "model/wrappers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {
namespace {

constexpr int kSuccess = 14;
constexpr int kFailure = 13;

void LogIn(RpcClient& aClient) {
  const auto result = FromJSON<LoginResult>(aClient.Result("Login", {{"Username", "admin"}, {"Password", ""}}).Text());
  ASSERT_TRUE(result.Item.Success);
}

void AddRun(RpcClient& aClient, const std::string& aComputer, TDateTime aStartUTC, int aResult = kSuccess,
            std::int64_t aBytes = 2000000000) {
  HistoryStruct run;
  run.Item.LoginUsername = "admin";
  run.Item.ProfileName = "Daily";
  run.Item.ComputerName = aComputer;
  run.Item.ThreadStartTime = aStartUTC;
  run.Item.RunResult = aResult;
  run.Item.BytesCopiedToDest = aBytes;
  run.Item.FilesScannedCnt = 40000;
  ASSERT_EQ(aClient.Result("AddHistory", {{"Details", ToJSON(run)}}), rpc::Value(""));
}

std::map<std::string, FleetHealthStructRecord> Health(RpcClient& aClient) {
  std::map<std::string, FleetHealthStructRecord> pairs;
  for (const auto& record : FromJSON<FleetHealthArray>(aClient.Result("GetFleetHealth").Text()))
    pairs[record.ComputerName] = record;
  return pairs;
}

std::vector<std::string> StatusLines(RpcClient& aClient) {
  std::vector<std::string> lines;
  const rpc::Record params = {{"TimeOffSet", 1}, {"TimeType", ETL_Days}, {"MinLevel", ESL_Info}, {"MaxLevel", 4}};
  for (const auto& row : FromJSON<StatusArray>(aClient.Result("GetStatus", params).Text()))
    if (row.StatusMessage.starts_with("Fleet health: ")) lines.push_back(row.StatusMessage);
  return lines;
}

// Waits until the status log holds every line of aWanted (as the start of a line).
std::vector<std::string> WaitForStatusLines(RpcClient& aClient, const std::vector<std::string>& aWanted) {
  const auto deadline = std::chrono::steady_clock::now() + kTestPatience;
  std::vector<std::string> lines;
  for (;;) {
    lines = StatusLines(aClient);
    bool all = true;
    for (const auto& wanted : aWanted) {
      bool found = false;
      for (const auto& line : lines) found = found || line.starts_with(wanted);
      all = all && found;
    }
    if (all || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // between two looks, not a wait for time
  }
}

int CountStarting(const std::vector<std::string>& aLines, const std::string& aStart) {
  int count = 0;
  for (const auto& line : aLines) count += line.starts_with(aStart) ? 1 : 0;
  return count;
}

TEST(FleetHealthTest, StatesAreReachedReportedOnceAndKeptAcrossARestart) {
  ServiceProcess service({.settings = {{"TestHealthCheckMs", "50"}}});
  auto admin = service.Client();
  LogIn(admin);
  const TDateTime now = NowUTC();
  // Newest first, so that no check sees a pair half reported as overdue (a pair whose
  // older runs come first is overdue until its newer ones arrive).
  for (int day = 10; day <= 15; ++day) AddRun(admin, "pc-late", now - day);  // daily, ending 10 days ago
  for (int day = 1; day <= 5; ++day) AddRun(admin, "pc-broken", now - day);
  for (int i = 3; i >= 1; --i) AddRun(admin, "pc-broken", now - i / 24.0, kFailure);
  for (int day = 1; day <= 8; ++day) AddRun(admin, "pc-odd", now - day);
  AddRun(admin, "pc-odd", now - 0.01, kSuccess, 900000000000);
  for (int day = 0; day <= 5; ++day) AddRun(admin, "pc-fine", now - day - 0.01);
  AddRun(admin, "pc-fine", now, 4);  // still running: no part of it

  auto pairs = Health(admin);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs["pc-late"].State, "overdue");
  EXPECT_EQ(pairs["pc-late"].ExpectedIntervalMins, 1440);
  EXPECT_EQ(pairs["pc-broken"].State, "failing");
  EXPECT_EQ(pairs["pc-broken"].FailedInARow, 3);
  EXPECT_EQ(pairs["pc-broken"].LastRunResult, kFailure);
  EXPECT_EQ(pairs["pc-odd"].State, "anomalous");
  EXPECT_NE(pairs["pc-odd"].Reason.find("bytes"), std::string::npos) << pairs["pc-odd"].Reason;
  EXPECT_EQ(pairs["pc-fine"].State, "ok");
  EXPECT_EQ(pairs["pc-fine"].RunsSeen, 6);

  // A check may see a pair before all its runs are in: its reason may name another age.
  const std::string lateWarning = "Fleet health: pc-late / Daily is overdue: no successful run";
  const std::string brokenWarning = "Fleet health: pc-broken / Daily is failing: 3 failed runs in a row";
  WaitForStatusLines(admin, {lateWarning, brokenWarning});

  // A capped listing ends in the marker entry.
  const auto capped = FromJSON<FleetHealthArray>(admin.Result("GetFleetHealth", {{"MaxRecords", 2}}).Text());
  ASSERT_EQ(capped.Count(), 3);
  EXPECT_EQ(capped.Items()[2].Reason, kLimitMarker);

  // The states come back from the history after a restart, and are not reported again.
  ASSERT_EQ(service.Stop(), 0);
  service.Start();
  admin = service.Client();
  LogIn(admin);
  const auto after = Health(admin);
  for (const auto& [computer, record] : pairs) {
    ASSERT_TRUE(after.contains(computer)) << computer;
    EXPECT_EQ(after.at(computer).State, record.State) << computer;
    EXPECT_EQ(after.at(computer).RunsSeen, record.RunsSeen) << computer;
  }

  AddRun(admin, "pc-late", NowUTC());
  AddRun(admin, "pc-broken", NowUTC());
  const auto lines = WaitForStatusLines(admin, {"Fleet health: pc-late / Daily has recovered (now ok)",
                                                "Fleet health: pc-broken / Daily has recovered (now ok)"});
  EXPECT_EQ(CountStarting(lines, lateWarning), 1) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(CountStarting(lines, brokenWarning), 1);
  EXPECT_EQ(CountStarting(lines, "Fleet health: pc-odd"), 0) << "anomalies are listed, not logged";
  EXPECT_EQ(Health(admin)["pc-late"].State, "ok");
}

}  // namespace
}  // namespace vlm::test
