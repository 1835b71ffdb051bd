// The room kept back for deletes on a full disk: made only when the disk has room for it
// twice over, given up when a delete finds the disk full, and made again once there is
// room; on a real small filesystem where one can be mounted.
#include "service/stores/disk_reserve.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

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

EDBError Full() { return EDBError::FromCode(SQLITE_FULL, "database or disk is full"); }

TEST_F(DiskReserveTest, ADeleteThatFindsTheDiskFullIsTriedOnceMoreWithTheReserve) {
  struct Case {
    const char* what;
    int fullRuns;          // runs that fail with a full disk before the work succeeds
    bool otherFailure;     // the work fails otherwise
    bool reserve;          // the reserve is there at the start
    int runs;              // how often the work runs
    const char* raised;    // the failure the caller gets, or nullptr
    bool reserveAfter;
  };
  const Case cases[] = {
      {"room enough", 0, false, true, 1, nullptr, true},
      {"full, then room from the reserve", 1, false, true, 2, nullptr, false},
      {"still full with the reserve", 9, false, true, 2, "This disk is full on the server: ", false},
      {"full and no reserve left", 9, false, false, 1, "This disk is full on the server: ", false},
      {"another failure", 0, true, true, 1, "bad SQL", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TDiskReserve::Release();
    if (c.reserve) ASSERT_TRUE(TDiskReserve::Ensure());
    int runs = 0;
    const auto work = [&] {
      ++runs;
      if (c.otherFailure) throw std::runtime_error("bad SQL");
      if (runs <= c.fullRuns) throw Full();
    };
    try {
      TDiskReserve::WithRoom("Test.Delete", work);
      EXPECT_EQ(c.raised, nullptr);
    } catch (const std::exception& e) {
      ASSERT_NE(c.raised, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.raised, 0), 0u) << e.what();
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(fs::exists(Reserve()), c.reserveAfter);
  }
  EXPECT_EQ(DebugLogCount("Test.Delete: the disk is full; the space kept back for deletes is used"), 2);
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
