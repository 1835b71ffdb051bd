// Copies of the live databases into the backup folders, on real files.
#include "service/stores/database_backup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "common/datetime.h"
#include "model/service_settings.h"
#include "service/stores/history_store.h"
#include "service/stores/pg_dump.h"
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
    db.Exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(aRows) + ") INSERT INTO t SELECT i, printf('row %d', i) FROM n;");
  }

  std::set<std::string> FilesIn(const fs::path& aFolder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(aFolder)) names.insert(entry.path().filename());
    return names;
  }

  static std::string ReadText(const fs::path& aFile) {
    std::ifstream in(aFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
  // The hook is copied for every file: the flag lives outside it.
  std::atomic<bool> firstFile{true};
  TDatabaseBackup::SetBeforeFileHook([&](const std::string&) {
    if (!firstFile.exchange(false)) return;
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

  std::ofstream(copies / "history.db") << "last week's copy";

  TDatabaseBackup backup;
  backup.SetSourcePath(FFolder.string() + "/");
  backup.SetBackupPath(copies.string() + "/");
  backup.SetDBNames({"history.db", "missing.db", "users.db"});
  EXPECT_NE(backup.Backup(), 0);
  EXPECT_EQ(backup.SourceFile(), File("users.db").string());
  EXPECT_EQ(backup.FailedNames(), (std::vector<std::string>{"history.db", "missing.db"}));
  EXPECT_EQ(DebugLogCount("Database backup failed (26): "), 1);
  EXPECT_EQ(DebugLogCount("Database backup failed (14): "), 1);
  // The failed copy left nothing of its own; the previous copy is untouched.
  EXPECT_EQ(FilesIn(copies), (std::set<std::string>{"history.db", "users.db"}));
  EXPECT_EQ(ReadText(copies / "history.db"), "last week's copy");
  test::TOtherConnection copy(copies / "users.db");
  EXPECT_EQ(copy.Scalar("SELECT count(*) FROM t"), 3);

  // The backup of the service answers false and says why in the status log.
  EXPECT_FALSE(TDatabaseBackup::BackupDatabases(Wednesday()));
  EXPECT_EQ(DebugLogCount("Database backup incomplete: not copied: history.db; their previous copies in " +
                          (FFolder / "Backup4").string() + "/ are kept"),
            1);
}

// A stop request in the middle of a long copy ends it at the next step: the copy in
// progress goes, the previous copy stays whole, and the files after it are not begun.
TEST_F(DatabaseBackupTest, AStopEndsTheCopyAndKeepsThePreviousOne) {
  MakeDatabase("history.db", 20000);
  MakeDatabase("users.db", 3);
  ASSERT_TRUE(TDatabaseBackup::BackupDatabases(Wednesday()));
  const fs::path folder = FFolder / "Backup4";
  const std::string previous = ReadText(folder / "history.db");
  test::TOtherConnection(File("history.db")).Exec("DELETE FROM t WHERE id > 10;");

  // One page a step with a pause: the whole copy would take minutes.
  TDatabaseBackup backup;
  backup.SetPace(1, 200);
  backup.SetSourcePath(FFolder.string() + "/");
  backup.SetBackupPath(folder.string() + "/");
  backup.SetDBNames({"history.db", "users.db"});
  std::future<int> run = std::async(std::launch::async, [&] { return backup.Backup(); });
  const fs::path partial = folder / "history.db.partial";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (std::error_code ec; !fs::exists(partial, ec);) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the copy never began";
    std::this_thread::yield();
  }

  TDatabaseBackup::RequestStop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop did not end the copy";
  EXPECT_NE(run.get(), 0);
  EXPECT_EQ(backup.FailedNames(), (std::vector<std::string>{"history.db", "users.db"}));
  EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"history.db", "users.db"}));
  EXPECT_EQ(ReadText(folder / "history.db"), previous);
  EXPECT_EQ(DebugLogCount("Database backup stopped: " + File("history.db").string() + " was not copied"), 1);

  // The stop concerned that backup only.
  EXPECT_TRUE(TDatabaseBackup::BackupDatabases(Wednesday()));
  test::TOtherConnection copy(folder / "history.db");
  EXPECT_EQ(copy.Scalar("SELECT count(*) FROM t"), 10);
}

// The password of the URI reaches pg_dump through its environment, never its arguments.
TEST_F(DatabaseBackupTest, PgDumpGetsTheConnectionWithoutThePasswordOnItsCommandLine) {
  const TProgramRun run = PgDumpRun(
      "/usr/bin/pg_dump", "postgresql://vlm:s3cr%27t@db.example.org:5433/vlm?sslmode=require", "/b/postgresql.dump");
  ASSERT_EQ(run.Arguments.size(), 5u);
  EXPECT_EQ(run.Arguments[0], "/usr/bin/pg_dump");
  EXPECT_EQ(run.Arguments[1], "--format=custom");
  EXPECT_EQ(run.Arguments[3], "--file=/b/postgresql.dump");
  for (const std::string& argument : run.Arguments) EXPECT_EQ(argument.find("s3cr"), std::string::npos) << argument;
  for (const char* part : {"host='db.example.org'", "port='5433'", "dbname='vlm'", "user='vlm'", "sslmode='require'"})
    EXPECT_NE(run.Arguments[4].find(part), std::string::npos) << part;
  EXPECT_EQ(run.Environment, std::vector<std::string>{"PGPASSWORD=s3cr't"});
  EXPECT_TRUE(PgDumpRun("pg_dump", "postgresql://db.example.org/vlm", "f").Environment.empty());
}

// With the stores in PostgreSQL the full backup dumps that database beside the copies of
// the files that remain.
class PgDumpBackupTest : public test::TBackendStoreTest {
 protected:
  void SetUp() override {
    TBackendStoreTest::SetUp();
    if (IsSkipped()) return;
    std::string error = "not called";
    DBHistory::DBConnect(error);
    ASSERT_EQ(error, "");
    HistoryStruct run;
    run.Item.LoginUsername = "bob";
    run.Item.ProfileName = "Daily";
    run.Item.ThreadStartTime = NowUTC();
    ASSERT_EQ(TDBHistory2::AddHistory(run), "");
  }
  void TearDown() override {
    DBHistory::DBDisconnect();
    TBackendStoreTest::TearDown();
  }

  // What pg_restore lists of a dump; empty when it cannot read it.
  std::string Listing(const fs::path& aDump) const {
    const fs::path out = File("listing.txt");
    if (std::system(("pg_restore --list '" + aDump.string() + "' > '" + out.string() + "' 2>&1").c_str()) != 0)
      return {};
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, PgDumpBackupTest, ::testing::Values(EDBBackend::PostgreSQL), test::BackendName);

TEST_P(PgDumpBackupTest, FullBackupDumpsTheDatabaseInGenerations) {
  if (FindProgramOnPath("pg_dump").empty() || FindProgramOnPath("pg_restore").empty())
    GTEST_SKIP() << "pg_dump is not installed";
  // A store still kept in its file (the users store here).
  test::TOtherConnection(File("users.db")).Exec("CREATE TABLE t (x)");
  ASSERT_TRUE(TDatabaseBackup::BackupDatabases(EncodeDateTime(2024, 1, 3, 12, 0, 0)));
  const fs::path dump = FFolder / "Backup4" / kPgDumpFileName;
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(FFolder / "Backup4")) files.insert(entry.path().filename());
  EXPECT_EQ(files, (std::set<std::string>{"users.db", kPgDumpFileName}));
  EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string listing = Listing(dump);
  EXPECT_NE(listing.find("TABLE DATA"), std::string::npos) << listing;
  EXPECT_NE(listing.find("vlmhistory"), std::string::npos) << listing;

  TServiceSettings::WriteInt(kBackupGenerationsSetting, 2);
  for (int minute = 0; minute < 3; ++minute)
    ASSERT_TRUE(TDatabaseBackup::BackupDatabases(EncodeDateTime(2024, 1, 3, 13, minute, 0)));
  for (const char* folder : {"Backup-2024-01-03-130100", "Backup-2024-01-03-130200"})
    EXPECT_FALSE(Listing(FFolder / folder / kPgDumpFileName).empty()) << folder;
  EXPECT_FALSE(fs::exists(FFolder / "Backup-2024-01-03-130000"));
}

TEST_P(PgDumpBackupTest, WithoutPgDumpTheBackupSaysItIsTheDatabasesJob) {
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  const fs::path empty = FFolder / "no-programs";
  fs::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  const bool done = TDatabaseBackup::BackupDatabases(EncodeDateTime(2024, 1, 3, 12, 0, 0));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(done);
  EXPECT_EQ(DebugLogCount(std::string(kPgDumpMissingText)), 1);
  EXPECT_FALSE(fs::exists(FFolder / "Backup4" / kPgDumpFileName));
}

}  // namespace
}  // namespace vlm

namespace vlm {
namespace {

class BackupVerificationTest : public DatabaseBackupTest {
 protected:
  void SetUp() override {
    DatabaseBackupTest::SetUp();
    SetSettingsFile(File("settings.ini"));
  }
  void TearDown() override {
    SetSettingsFile(File("settings.ini"));  // removed with the folder: reads as empty
    DatabaseBackupTest::TearDown();
  }
};

TEST_F(BackupVerificationTest, ACopyCountsOnlyWhenWholeAndHoldingTheSourcesRows) {
  MakeDatabase("history.db", 3000);
  const std::string copy = File("history.db").string();
  EXPECT_EQ(TDatabaseBackup::VerifyCopy(copy, TBackupRowCounts{{"t", 3000}}), "");
  EXPECT_EQ(TDatabaseBackup::VerifyCopy(copy, TBackupRowCounts{{"t", 3001}}),
            "table t holds 3000 rows where the source held 3001");
  EXPECT_NE(TDatabaseBackup::VerifyCopy(copy, TBackupRowCounts{{"gone", 1}}), "");
  // Pages of the table overwritten in the middle of the file.
  {
    std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(fs::file_size(copy) / 2));
    const std::string junk(8192, '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  EXPECT_NE(TDatabaseBackup::VerifyCopy(copy, std::nullopt), "");
  EXPECT_NE(TDatabaseBackup::VerifyCopy(File("missing.db").string(), std::nullopt), "");
}

TEST_F(BackupVerificationTest, DatedGenerationsKeepTheNewestAndRestorePutsACopyInPlace) {
  TServiceSettings::WriteInt(kBackupGenerationsSetting, 2);
  MakeDatabase("history.db", 10);
  MakeDatabase("users.db", 1);
  for (int day = 0; day < 3; ++day) {
    test::TOtherConnection(File("history.db")).Exec("INSERT INTO t (v) VALUES ('more')");
    ASSERT_TRUE(TDatabaseBackup::BackupDatabases(Wednesday() + day));
  }
  const std::set<std::string> kept = {"Backup-2024-01-04-120000", "Backup-2024-01-05-120000"};
  std::set<std::string> folders;
  for (const auto& name : FilesIn(FFolder))
    if (name.starts_with("Backup")) folders.insert(name);
  EXPECT_EQ(folders, kept);
  EXPECT_EQ(
      test::TOtherConnection(FFolder / "Backup-2024-01-05-120000" / "history.db").Scalar("SELECT count(*) FROM t"), 13);

  // A damaged copy is refused and nothing changes.
  fs::create_directories(File("bad"));
  std::ofstream(File("bad") / "users.db") << std::string(4096, 'x');
  EXPECT_THROW(TDatabaseBackup::Restore(File("bad"), Wednesday()), std::runtime_error);
  EXPECT_EQ(test::TOtherConnection(File("history.db")).Scalar("SELECT count(*) FROM t"), 13);

  // The older generation back in place; the live files kept aside.
  fs::remove(File("users.db"));
  const auto outcome = TDatabaseBackup::Restore(FFolder / "Backup-2024-01-04-120000", Wednesday() + 9);
  EXPECT_EQ(outcome.Restored, (std::vector<std::string>{"history.db", "users.db"}));
  EXPECT_EQ(outcome.SetAside, FFolder / "Replaced-2024-01-12-120000");
  EXPECT_EQ(test::TOtherConnection(File("history.db")).Scalar("SELECT count(*) FROM t"), 12);
  EXPECT_EQ(test::TOtherConnection(outcome.SetAside / "history.db").Scalar("SELECT count(*) FROM t"), 13);
  EXPECT_EQ(test::TOtherConnection(File("users.db")).Scalar("SELECT count(*) FROM t"), 1);
}

}  // namespace
}  // namespace vlm
