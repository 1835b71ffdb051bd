// A stop of the real service while a backup of a large history copies: the stop ends the
// copy at once instead of waiting for it, and the previous backup stays whole.
#include "tests/service/e2e/hardening_support.h"

#include "model/service_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one backup folder ("Backup1" .. "Backup7") of the data folder; empty when none.
fs::path BackupFolder(const fs::path& dataFolder) {
  for (const auto& entry : fs::directory_iterator(dataFolder))
    if (entry.is_directory() && entry.path().filename().string().starts_with("Backup")) return entry.path();
  return {};
}

TEST(BackupStopTest, SigtermDuringABackupEndsTheCopyAndKeepsThePreviousBackup) {
  VLM_SKIP_ON_POSTGRESQL("the backup copies the SQLite files page by page (on PostgreSQL pg_dump writes the copy)");
  ServiceProcess service(LoopbackOnly());
  auto admin = service.Client();
  LoginAs(admin);
  ASSERT_EQ(admin.Result(fn::AddHistory, {P::Details(HistoryJSON("first"))}), rpc::Value(""));
  // 16384 runs, copied beside the running service as a second writer would.
  const auto history = service.DataFolder() / "history.db";
  for (int i = 0; i < 14; ++i)
    ASSERT_EQ(QueryColumn(history, "INSERT INTO VLMHistory SELECT * FROM VLMHistory;"), std::vector<std::string>{});
  ASSERT_EQ(admin.Result(fn::Backup), rpc::Value(true));
  const fs::path folder = BackupFolder(service.DataFolder());
  ASSERT_FALSE(folder.empty());
  const auto rowsBefore = QueryColumn(folder / "history.db", "SELECT count(*) FROM VLMHistory;");
  ASSERT_EQ(rowsBefore, std::vector<std::string>{"16384"});

  // From now on a copy goes one page a second: the whole file would take many minutes.
  SetSettingsFile(service.SettingsFile());
  TServiceSettings::WriteInt("TestBackupPagesPerStep", 1);
  TServiceSettings::WriteInt("TestBackupStepDelayMs", 1000);
  ASSERT_EQ(admin.Result(fn::AddHistory, {P::Details(HistoryJSON("second"))}), rpc::Value(""));
  std::future<void> backup = std::async(std::launch::async, [&] {
    auto caller = service.Client();
    LoginAs(caller);
    try {
      caller.Call(fn::Backup);  // answered or cut off by the stop
    } catch (const std::runtime_error&) {}
  });
  const fs::path partial = folder / "history.db.partial";
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (!fs::exists(partial)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second backup never began";
    std::this_thread::yield();
  }

  // The stop returns by itself (no kill after the bound) long before the copy could end.
  EXPECT_EQ(service.Stop(kTestPatience), 0) << service.Output();
  backup.get();
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(QueryColumn(folder / "history.db", "SELECT count(*) FROM VLMHistory;"), rowsBefore);
  EXPECT_EQ(QueryColumn(folder / "history.db", "PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
  EXPECT_NE(service.DebugLog().find("Database backup stopped: " + history.string() + " was not copied"),
            std::string::npos);
}

}  // namespace
}  // namespace vlm::test
