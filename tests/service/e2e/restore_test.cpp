// A backup of the real service brought back with "VLMService RESTORE" after the live
// databases were lost, and the restore refused while the service runs.
#include "tests/support/service_command.h"

#include "common/datetime.h"
#include "model/json.h"
#include "model/wrappers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vlm::test {
namespace {

namespace fs = std::filesystem;

// Used both while the service runs and after it has stopped; the exit status and the output tell
// the two outcomes apart.
ProgramRun Restore(const ServiceProcess& aService, const fs::path& aFolder) {
  return RunServiceCommand(aService, {"RESTORE", aFolder.string()});
}

// The client is passed by reference so that the caller's own session becomes the logged-in one. A
// failed assertion leaves only this helper, not the test that called it.
void LogIn(RpcClient& aClient) {
  const auto result = FromJSON<LoginResult>(aClient.Result("Login", {{"Username", "admin"}, {"Password", ""}}).Text());
  ASSERT_TRUE(result.Item.Success);
}

TEST(RestoreTest, ABackupComesBackAfterTheLiveFilesAreLost) {
  VLM_SKIP_ON_POSTGRESQL("RESTORE brings back the SQLite files of a backup folder");
  ServiceProcess service;
  {
    auto admin = service.Client();
    LogIn(admin);
    // An empty text as the result means the record was accepted. The group and the run must both
    // be stored before Backup is called.
    ASSERT_EQ(admin.Result("AddGroup", {{"Details", ToJSON(GroupStruct{{"Keepers", ""}})}}), rpc::Value(""));
    HistoryStruct run;
    run.Item.ComputerName = "pc-kept";
    run.Item.ProfileName = "Daily";
    run.Item.ThreadStartTime = NowUTC();
    run.Item.RunResult = 14;
    ASSERT_EQ(admin.Result("AddHistory", {{"Details", ToJSON(run)}}), rpc::Value(""));
    ASSERT_EQ(admin.Result("Backup"), rpc::Value(true));
  }
  fs::path backup;
  // The backup folder's name is not known in advance, so it is found by its prefix and its
  // users.db.
  for (const auto& entry : fs::directory_iterator(service.DataFolder()))
    if (entry.path().filename().string().starts_with("Backup") && fs::exists(entry.path() / "users.db"))
      backup = entry.path();
  ASSERT_FALSE(backup.empty());

  const ProgramRun refused = Restore(service, backup);
  // The refusal has to come while the live files are still intact, before the service is stopped.
  EXPECT_EQ(refused.Status, 1);
  EXPECT_NE(refused.Output.find("the service is running"), std::string::npos) << refused.Output;

  ASSERT_EQ(service.Stop(), 0);
  const fs::path data = service.DataFolder();
  // The side files go too: SQLite could otherwise apply an old "-wal" to the restored database.
  // Removing a file that does not exist is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(data / (std::string("history.db") + suffix));
  // The second kind of loss is a file that exists but is no database. The temporary stream closes
  // at the end of the statement, so the text is on disk before the restore.
  std::ofstream(data / "users.db", std::ios::trunc) << "damaged";

  const ProgramRun restored = Restore(service, backup);
  ASSERT_EQ(restored.Status, 0) << restored.Output;
  EXPECT_NE(restored.Output.find("Restored history.db"), std::string::npos) << restored.Output;

  service.Start();
  auto admin = service.Client();
  LogIn(admin);
  const auto groups = FromJSON<GroupArray>(admin.Result("GetGroups").Text());
  ASSERT_EQ(groups.Count(), 1);
  EXPECT_EQ(groups.Items()[0].Name, "Keepers");
  const auto history = FromJSON<HistoryArray>(
      admin.Result("GetHistory", {{"TimeOffSet", 1}, {"TimeType", ETL_Days}, {"Limit", 0}}).Text());
  ASSERT_EQ(history.Count(), 1);
  EXPECT_EQ(history.Items()[0].ComputerName, "pc-kept");
  const auto health = FromJSON<FleetHealthArray>(admin.Result("GetFleetHealth").Text());
  ASSERT_EQ(health.Count(), 1);
  EXPECT_EQ(health.Items()[0].ComputerName, "pc-kept");
}

}  // namespace
}  // namespace vlm::test
