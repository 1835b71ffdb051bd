// Copies of the live databases into the backup folders, on real files.
#include "service/stores/database_backup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "common/datetime.h"
#include "service/stores/users_store.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

class DatabaseBackupTest : public test::TStoreTest {
protected:
  void TearDown() override {
    TDatabaseBackup::SetBeforeFileHook(nullptr);
    TStoreTest::TearDown();
  }

  // A database file with one table "t" of aRows rows.
  void MakeDatabase(const std::string& aName, int aRows) {
    test::TOtherConnection db(File(aName));
    db.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(aRows) + ") INSERT INTO t SELECT i, printf('row %d', i) FROM n;");
  }

  std::set<std::string> FilesIn(const fs::path& aFolder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(aFolder)) names.insert(entry.path().filename());
    return names;
  }

  static TDateTime Wednesday() { return EncodeDateTime(2024, 1, 3, 12, 0, 0); }
};

TEST_F(DatabaseBackupTest, WeekdayFolders) {
  struct Case {
    int day;
    const char* folder;
  };
  // 2024-01-07 is a Sunday.
  const Case cases[] = {{7, "Backup1"}, {8, "Backup2"}, {10, "Backup4"}, {13, "Backup7"}};
  for (const auto& c : cases) {
    EXPECT_EQ(TDatabaseBackup::WeekdayFolderName(EncodeDateTime(2024, 1, c.day, 0, 0, 1)), c.folder);
    EXPECT_EQ(TDatabaseBackup::WeekdayFolderName(EncodeDateTime(2024, 1, c.day, 23, 59, 59)), c.folder);
  }
}

TEST_F(DatabaseBackupTest, FullBackupCopiesTheStoreFilesThatExistIntoTheWeekdayFolder) {
  TDBUsers users;  // a live store, open and in use while it is copied
  ASSERT_EQ(users.Connect(true), "");
  ASSERT_EQ(users.AddGroup(GroupStruct{{"First", ""}}), "");
  MakeDatabase("history.db", 5000);
  MakeDatabase("status2.db", 3);
  MakeDatabase("uniqueLYNX.db", 2);
  MakeDatabase("unrelated.db", 1);

  ASSERT_TRUE(TDatabaseBackup::BackupDatabases(Wednesday()));
  const fs::path folder = FFolder / "Backup4";
  // One self-contained file per copy, nothing for files that do not exist; the agent
  // register is not copied.
  EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"history.db", "status2.db", "users.db"}));
  {
    test::TOtherConnection history(folder / "history.db");
    EXPECT_EQ(history.Scalar("SELECT count(*) FROM t"), 5000);
    EXPECT_EQ(history.Scalar("SELECT count(*) FROM t WHERE v = printf('row %d', id)"), 5000);
    test::TOtherConnection copy(folder / "users.db");
    EXPECT_EQ(copy.Scalar("SELECT count(*) FROM VLMGroups"), 1);
    EXPECT_EQ(copy.Scalar("SELECT count(*) FROM VLMUsers WHERE Username='admin'"), 1);
  }
  EXPECT_EQ(DebugLogCount("Database backup starting"), 1);
  EXPECT_EQ(DebugLogCount("Database backup completed"), 1);
  EXPECT_EQ(DebugLogCount("Database backup: " + File("history.db").string()), 1);
  EXPECT_EQ(DebugLogCount("Database backup: "), 3);
  EXPECT_EQ(DebugLogCount("Database backup failed"), 0);

  // The next week's run replaces the copy.
  ASSERT_EQ(users.AddGroup(GroupStruct{{"Second", ""}}), "");
  ASSERT_TRUE(TDatabaseBackup::BackupDatabases(Wednesday() + 7));
  test::TOtherConnection copy(folder / "users.db");
  EXPECT_EQ(copy.Scalar("SELECT count(*) FROM VLMGroups"), 2);
}

TEST_F(DatabaseBackupTest, UsersBackupCopiesOnlyTheUsersDatabase) {
  MakeDatabase("users.db", 4);
  MakeDatabase("history.db", 4);
  ASSERT_TRUE(TDatabaseBackup::BackupUsers());
  EXPECT_EQ(FilesIn(FFolder / "Users Backup"), std::set<std::string>{"users.db"});
}

TEST_F(DatabaseBackupTest, ASecondRequestWhileOneRunsIsRefusedAtOnce) {
  MakeDatabase("history.db", 10);
  std::promise<void> running, release;
  std::shared_future<void> released = release.get_future().share();
  TDatabaseBackup::SetBeforeFileHook([&, first = true](const std::string&) mutable {
    if (!std::exchange(first, false)) return;
    running.set_value();
    released.wait();
  });

  std::future<bool> first = std::async(std::launch::async, [] { return TDatabaseBackup::BackupDatabases(); });
  running.get_future().wait();
  EXPECT_FALSE(TDatabaseBackup::BackupDatabases());
  EXPECT_FALSE(TDatabaseBackup::BackupUsers());
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(DebugLogCount("Database backup starting"), 1);

  // Once it has ended the next request runs.
  EXPECT_TRUE(TDatabaseBackup::BackupDatabases());
}

TEST_F(DatabaseBackupTest, AFileThatCannotBeCopiedIsReportedAndTheRunGoesOn) {
  std::ofstream(File("history.db")) << std::string(8192, 'x');  // not a database
  MakeDatabase("users.db", 3);
  const fs::path copies = FFolder / "copies";
  fs::create_directories(copies);

  TDatabaseBackup backup;
  backup.SetSourcePath(FFolder.string() + "/");
  backup.SetBackupPath(copies.string() + "/");
  backup.SetDBNames({"history.db", "missing.db", "users.db"});
  EXPECT_NE(backup.Backup(), 0);
  EXPECT_EQ(backup.SourceFile(), File("users.db").string());
  EXPECT_EQ(DebugLogCount("Database backup failed (26): "), 1);
  EXPECT_EQ(DebugLogCount("Database backup failed (14): "), 1);
  test::TOtherConnection copy(copies / "users.db");
  EXPECT_EQ(copy.Scalar("SELECT count(*) FROM t"), 3);
}

}  // namespace
}  // namespace vlm
