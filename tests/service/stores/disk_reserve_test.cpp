// The room kept back for deletes on a full disk: made only when the disk has room for it
// twice over, given up when a delete finds the disk full, and made again once there is
// room; on a real small filesystem where one can be mounted.
#include "service/stores/disk_reserve.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model/errors.h"
#include "service/log/debug_log.h"
#include "service/log/service_paths.h"
#include "service/stores/db_base.h"
#include "tests/service/stores/store_fixture.h"
#include "tests/support/small_disk.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

class DiskReserveTest : public test::TStoreTest {
 protected:
  fs::path Reserve() const { return File(kDiskReserveFileName); }
};

// A table of about 3 MiB on a small filesystem that then fills up; its write-ahead log
// emptied first, so that any delete needs new room.
class FullDiskDeleteTest : public DiskReserveTest {
 protected:
  void SetUp() override {
    DiskReserveTest::SetUp();
    if (!FDisk.Mounted()) GTEST_SKIP() << "no small filesystem can be mounted here: " << FDisk.Failure();
    SetServiceDataFolder(FDisk.Path());
    FStore = std::make_unique<TDBBase>("full.db");
    ASSERT_EQ(FStore->Connect(true), "");
    FStore->Execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);");
    FStore->Execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO t SELECT i, hex(randomblob(500)) FROM n;");
    FStore->Execute("PRAGMA wal_checkpoint(TRUNCATE);");
    ASSERT_TRUE(TDiskReserve::Ensure());
    FDisk.Fill(FDisk.Path() / "filler");
  }
  void TearDown() override {
    FStore.reset();
    SetServiceDataFolder(FFolder);
    DiskReserveTest::TearDown();
  }

  test::SmallDisk FDisk{8 * kDiskReserveBytes};
  std::unique_ptr<TDBBase> FStore;
};

TEST_F(FullDiskDeleteTest, ADeleteGivesUpTheReserveAndDeletesInSteps) {
  // Today's single statement does not fit.
  try {
    FStore->Execute("DELETE FROM t;", {}, false);
    FAIL() << "the delete found room";
  } catch (const EDBError& e) {
    EXPECT_EQ(e.PrimaryCode(), SQLITE_FULL);
  }
  EXPECT_EQ(FStore->DeleteWhere("t", "id > ?", std::vector<TDBValue>{TDBValue(1000)}), 2000);
  EXPECT_FALSE(fs::exists(FDisk.Path() / kDiskReserveFileName));
  EXPECT_EQ(DebugLogCount("full.db: the disk is full; the space kept back for deletes is used"), 1);
  EXPECT_EQ(FStore->QueryInt64("SELECT count(*) FROM t;"), 1000);
  // The rows that went make room for new ones.
  EXPECT_NO_THROW(FStore->Execute("INSERT INTO t (v) VALUES (hex(randomblob(500)));"));
  std::string check;
  FStore->Query("PRAGMA integrity_check;", {}, [&](const TStatement& aRow) { check += aRow.ColumnText(0); });
  EXPECT_EQ(check, "ok");
}

TEST_F(FullDiskDeleteTest, WithoutTheReserveAFullDiskIsReportedAsSuch) {
  ASSERT_TRUE(TDiskReserve::Release());
  FDisk.Fill(FDisk.Path() / "more filler");
  try {
    FStore->DeleteWhere("t", "id > 10");
    FAIL() << "the delete found room";
  } catch (const EVLMDiskFull& e) {
    EXPECT_EQ(std::string(e.what()).rfind("This disk is full on the server: ", 0), 0u) << e.what();
  }
}

TEST_F(DiskReserveTest, TheReserveTakesRealBlocksAndComesBackWhenTheDiskHasRoom) {
  test::SmallDisk disk(8 * kDiskReserveBytes);
  if (!disk.Mounted()) GTEST_SKIP() << "no small filesystem can be mounted here: " << disk.Failure();
  SetServiceDataFolder(disk.Path());
  const fs::path reserve = disk.Path() / kDiskReserveFileName;

  ASSERT_TRUE(TDiskReserve::Ensure());
  struct stat info {};
  ASSERT_EQ(::stat(reserve.c_str(), &info), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), kDiskReserveBytes);
  EXPECT_GE(static_cast<std::uint64_t>(info.st_blocks) * 512, kDiskReserveBytes) << "a hole keeps no room";

  // The disk fills up; the reserve gives its room to a delete and does not come back
  // while there is no room for it twice over.
  disk.Fill(disk.Path() / "filler");
  ASSERT_TRUE(TDiskReserve::Release());
  EXPECT_FALSE(TDiskReserve::Ensure());
  EXPECT_FALSE(fs::exists(reserve));
  EXPECT_FALSE(fs::exists(fs::path(reserve) += ".partial"));

  fs::remove(disk.Path() / "filler");
  EXPECT_TRUE(TDiskReserve::Ensure());
  EXPECT_EQ(fs::file_size(reserve), kDiskReserveBytes);
  SetServiceDataFolder(FFolder);
}

}  // namespace
}  // namespace vlm
