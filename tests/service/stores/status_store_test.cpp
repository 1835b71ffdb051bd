/*
 * Checks the status log, which keeps messages with a time and a level in VLMStatus2 and reads them
 * back by time window, level range and row cap. The tests reach one connected store in two ways,
 * through the instance in FStore and through the static calls of TDBStatus2. AddStatus stamps the
 * current time, so tests that need older messages insert their rows by SQL. LogServerStatus sits
 * on top: it writes to the debug log as well and has to keep working when the store is full or
 * gone.
 */
#include "service/stores/status_store.h"

#include <gtest/gtest.h>

#include "common/datetime.h"
#include "model/errors.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

// Connects the store shared through DBStatus and holds a reference to it for the test. That
// reference has to be dropped before DBDisconnect, since a shared_ptr still held here would keep
// the store alive past the disconnect.
class StatusStoreTest : public test::TBackendStoreTest {
 protected:
  void SetUp() override {
    TBackendStoreTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before connecting.
    if (IsSkipped()) return;
    // Starts non-empty so that the check below proves DBConnect cleared it.
    std::string error = "not called";
    DBStatus::DBConnect(error);
    ASSERT_EQ(error, "");
    FStore = DBStatus::Instance();
    ASSERT_TRUE(FStore);
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped SetUp too; FStore is then already empty and the
    // reset does nothing.
    FStore.reset();
    DBStatus::DBDisconnect();
    TBackendStoreTest::TearDown();
  }

  // Adds a message stamped aAgeDays before now.
  void AddAged(double aAgeDays, const std::string& aMessage, EStatusLevels aLevel = ESL_Info) {
    // A TDateTime counts days, so fractions give shorter ages: 0.5 is twelve hours ago. The column
    // holds Julian dates, hence the conversion.
    FStore->Execute("INSERT INTO VLMStatus2 (StatusDate, StatusMessage, StatusLevel) VALUES (?, ?, ?)",
                    {DateTimeToJulian(NowUTC() - aAgeDays), aMessage, static_cast<int>(aLevel)});
  }

  static std::vector<std::string> Messages(const StatusArray& aList) {
    std::vector<std::string> messages;
    for (const auto& item : aList) messages.push_back(item.StatusMessage);
    return messages;
  }

  std::shared_ptr<TDBStatus> FStore;
};

VLM_ON_BOTH_BACKENDS(StatusStoreTest);

// One minute as a fraction of a day, which has 1440 of them.
constexpr double kMinute = 1.0 / 1440;

TEST_P(StatusStoreTest, ConnectCreatesTheTableAndRestoresAMissingIndex) {
  EXPECT_TRUE(FStore->ColumnExists("VLMStatus2", "StatusDate"));
  EXPECT_TRUE(FStore->ColumnExists("VLMStatus2", "StatusMessage"));
  EXPECT_TRUE(FStore->ColumnExists("VLMStatus2", "StatusLevel"));
  EXPECT_TRUE(FStore->IndexExists("VLMStatusStatusDateIndex"));
  FStore->Execute("DROP INDEX VLMStatusStatusDateIndex");
  // A second store on the same database: its Connect finds the table in place and has to put back
  // just the index dropped above.
  TDBStatus again;
  EXPECT_EQ(again.Connect(false), "");
  EXPECT_TRUE(again.IndexExists("VLMStatusStatusDateIndex"));
}

TEST_P(StatusStoreTest, AddedMessagesComeBackWithTimeAndLevel) {
  const TDateTime before = NowUTC();
  EXPECT_EQ(TDBStatus2::AddStatus(ESL_Warning, "plain"), "");
  EXPECT_EQ(TDBStatus2::AddStatus("S1D", ESL_Info, "with session"), "");
  const TDateTime after = NowUTC();
  // A cap of 0 means no cap; the window is the last hour and the range covers all levels.
  const StatusArray list = TDBStatus2::Get(0, 1, ETL_Hours, ESL_Debug, ESL_Critical);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0].StatusMessage, "plain");
  EXPECT_EQ(list[0].StatusLevel, ESL_Warning);
  EXPECT_EQ(list[1].StatusMessage, "[S1D] with session");
  EXPECT_EQ(list[1].StatusLevel, ESL_Info);
  for (const auto& item : list) {
    // 1e-6 of a day is about 0.09 seconds, which leaves room for rounding on the way to a Julian
    // date and back.
    EXPECT_GE(item.StatusTime, before - 1e-6);
    EXPECT_LE(item.StatusTime, after + 1e-6);
  }
  // AddStatus reports a level out of range as returned text, whereas Get throws for one.
  EXPECT_NE(TDBStatus2::AddStatus(static_cast<EStatusLevels>(7), "bad level"), "");
}

TEST_P(StatusStoreTest, AHugeMessageIsCutWithAMark) {
  // 8 << 20 is 8388608, the size named in the mark. The mark comes on top of the kept characters,
  // so a cut message is longer than kStatusMessageMaxChars.
  const std::string huge(8 << 20, 'n');
  EXPECT_EQ(TDBStatus2::AddStatus(ESL_Warning, huge), "");
  const std::string exact(kStatusMessageMaxChars, 'e');  // the longest kept whole
  EXPECT_EQ(TDBStatus2::AddStatus(ESL_Warning, exact), "");
  const StatusArray list = TDBStatus2::Get(0, 1, ETL_Hours, ESL_Debug, ESL_Critical);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0].StatusMessage, std::string(kStatusMessageMaxChars, 'n') + "...[cut, 8388608 bytes]");
  EXPECT_EQ(list[1].StatusMessage, exact);
}

TEST_P(StatusStoreTest, LevelRangeFiltersMessages) {
  for (int level = ESL_Debug; level <= ESL_Critical; ++level)
    AddAged(kMinute, "level" + std::to_string(level), static_cast<EStatusLevels>(level));
  struct Case {
    EStatusLevels min, max;
    std::vector<std::string> expected;
  };
  // Both ends of the range are included: warning is 2 and critical 4, so levels 2 to 4 match. A
  // minimum above the maximum matches nothing and is not an error.
  const Case cases[] = {
      {ESL_Warning, ESL_Critical, {"level2", "level3", "level4"}},
      {ESL_Debug, ESL_Debug, {"level0"}},
      {ESL_Error, ESL_Info, {}},
  };
  for (const Case& c : cases) {
    auto messages = Messages(FStore->Get(0, 1, ETL_Hours, c.min, c.max));
    // The five rows are stamped almost at the same moment, so they are compared by text and not by
    // time.
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, c.expected) << c.min << ".." << c.max;
  }
  EXPECT_THROW(FStore->Get(0, 1, ETL_Hours, static_cast<EStatusLevels>(-1), ESL_Critical), std::invalid_argument);
}

TEST_P(StatusStoreTest, TimeWindowCountsInEachUnit) {
  AddAged(30.0 / 86400, "30 seconds ago");
  AddAged(10 * kMinute, "10 minutes ago");
  AddAged(3.0 / 24, "3 hours ago");
  AddAged(2.0, "2 days ago");
  struct Case {
    std::int64_t offset;
    ETimeLevel unit;
    size_t count;
  };
  // Each window also takes in the younger messages: 20 minutes reaches those of 30 seconds and 10
  // minutes ago, giving 2, and 3 days reaches all four. An offset of 0 leaves an empty window.
  const Case cases[] = {
      {60, ETL_Seconds, 1}, {20, ETL_Minutes, 2}, {4, ETL_Hours, 3}, {3, ETL_Days, 4}, {0, ETL_Days, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(FStore->Get(0, c.offset, c.unit, ESL_Debug, ESL_Critical).Count(), static_cast<int>(c.count))
        << c.offset << " units of " << c.unit;
}

TEST_P(StatusStoreTest, CappedListingCarriesTheLimitMarker) {
  // The ages run from 10 minutes for m0 down to 4 for m6. With a cap of 5 the six newest rows are
  // taken, so m0 drops out and the marker stands in place of the text of m6.
  for (int i = 0; i < 7; ++i) AddAged((10 - i) * kMinute, "m" + std::to_string(i));
  // More rows than the cap: cap + 1 rows, oldest first, the newest with the marker.
  EXPECT_EQ(Messages(FStore->Get(5, 1, ETL_Hours, ESL_Debug, ESL_Critical)),
            (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", kLimitMarker}));
  // Exactly the cap: no marker.
  EXPECT_EQ(Messages(FStore->Get(7, 1, ETL_Hours, ESL_Debug, ESL_Critical)),
            (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6"}));
  // No cap: everything.
  EXPECT_EQ(FStore->Get(0, 1, ETL_Hours, ESL_Debug, ESL_Critical).Count(), 7);
  // A negative cap counts as no cap, like 0.
  EXPECT_EQ(FStore->Get(-3, 1, ETL_Hours, ESL_Debug, ESL_Critical).Count(), 7);
}

TEST_P(StatusStoreTest, DeleteExpiredStatusRemovesOlderMessagesOnly) {
  AddAged(8, "eight days");
  AddAged(6, "six days");
  AddAged(kMinute, "now");
  TDBStatus2::DeleteExpiredStatus(7, ETL_Days);
  // The window of 30 days is wider than the limit of 7, so the message of eight days ago would
  // show up here had it not been deleted.
  auto messages = Messages(FStore->Get(0, 30, ETL_Days, ESL_Debug, ESL_Critical));
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"now", "six days"}));
}

TEST_P(StatusStoreTest, InvalidTimeUnitIsAClearErrorAndLogged) {
  AddAged(kMinute, "kept");
  EXPECT_THROW(FStore->Get(0, 1, static_cast<ETimeLevel>(9), ESL_Debug, ESL_Critical), std::invalid_argument);
  EXPECT_THROW(FStore->DeleteExpiredStatus(1, static_cast<ETimeLevel>(-1)), std::invalid_argument);
  EXPECT_EQ(DebugLogCount("TDBStatus.Get: Invalid time unit: 9 (invalid_argument)"), 1);
  EXPECT_EQ(DebugLogCount("TDBStatus.DeleteExpiredStatus: Invalid time unit: -1 (invalid_argument)"), 1);
  // Both failures also reached the status log.
  EXPECT_EQ(FStore->QueryInt64("SELECT count(*) FROM VLMStatus2 WHERE StatusLevel = 3"), 2);
  EXPECT_EQ(FStore->QueryInt64("SELECT count(*) FROM VLMStatus2 WHERE StatusMessage = 'kept'"), 1);
}

TEST_P(StatusStoreTest, LogServerStatusWritesWhereItShould) {
  LogServerStatus(ESL_Warning, "to both");
  LogServerStatus(ESL_Error, "debug only", true);
  EXPECT_EQ(Messages(FStore->Get(0, 1, ETL_Hours, ESL_Debug, ESL_Critical)), std::vector<std::string>{"to both"});
  // The pattern runs from the separator to the line end, so it matches the message as a whole and
  // not as part of a longer one.
  EXPECT_EQ(DebugLogCount(": to both\r\n"), 1);
  EXPECT_EQ(DebugLogCount(": debug only\r\n"), 1);

  // The test's own reference goes first, as in TearDown, which will later disconnect a second
  // time.
  FStore.reset();
  DBStatus::DBDisconnect();
  EXPECT_FALSE(DBStatus::DBActive());
  EXPECT_NO_THROW(LogServerStatus(ESL_Info, "store gone"));
  EXPECT_EQ(DebugLogCount(": store gone\r\n"), 1);
  // Logging without a store falls back on the debug log, but reading has nothing to answer from
  // and throws.
  EXPECT_THROW(TDBStatus2::Get(0, 1, ETL_Hours, ESL_Debug, ESL_Critical), std::runtime_error);
}

TEST_P(StatusStoreTest, FullDiskRaisesDiskFullAndLoggingCarriesOn) {
  if (OnPostgreSql()) GTEST_SKIP() << "a full disk is brought about with a page limit of SQLite";
  FStore->Execute("PRAGMA max_page_count = 12;");
  // 100 messages of 3000 bytes need 300000 bytes, while 12 pages of 4096 bytes hold 49152, so the
  // loop has to hit the limit.
  const std::string big(3000, 'x');
  try {
    // AddStatus returns an empty text while there is room; a full disk comes as an exception, not
    // as returned text.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(FStore->AddStatus(ESL_Info, big), "");
    FAIL() << "the status log never filled up";
  } catch (const EVLMDiskFull& e) {
    EXPECT_STREQ(e.what(), "This disk is full on the server: database or disk is full");
  }
  // The same message through LogServerStatus must not throw: the failure ends up as one line in
  // the debug log.
  EXPECT_NO_THROW(LogServerStatus(ESL_Info, big));
  EXPECT_EQ(DebugLogCount("LogServerStatus: This disk is full on the server"), 1);
}

}  // namespace
}  // namespace vlm
