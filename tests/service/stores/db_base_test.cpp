#include "service/stores/db_base.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "model/errors.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

class TScratchStore : public TDBBase {
public:
  TScratchStore() : TDBBase("scratch.db") {}
};

// A clock that moves one second further at every reading.
struct TSteppingClock {
  std::chrono::steady_clock::time_point now{};
  int readings = 0;
  std::function<void(int)> onReading;
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] {
      ++readings;
      if (onReading) onReading(readings);
      now += std::chrono::seconds(1);
      return now;
    };
  }
};

class DBBaseTest : public test::TStoreTest {
protected:
  void Open(TScratchStore& aStore) {
    ASSERT_EQ(aStore.Connect(true), "");
    aStore.Execute("CREATE TABLE IF NOT EXISTS t (id INTEGER, name TEXT, data BLOB)");
  }
};

TEST_F(DBBaseTest, ConnectCreatesAMissingFileOnlyWhenAskedTo) {
  {
    TScratchStore store;
    EXPECT_NE(store.Connect(false), "");
    EXPECT_FALSE(store.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(File("scratch.db")));
  }
  {
    TScratchStore store;
    EXPECT_EQ(store.Connect(true), "");
    EXPECT_TRUE(store.CreateTablesFlag());
    EXPECT_TRUE(std::filesystem::exists(File("scratch.db")));
    EXPECT_EQ(store.QueryInt64("PRAGMA foreign_keys;"), 1);
    EXPECT_EQ(store.QueryInt64("PRAGMA synchronous;"), 2);  // FULL
    std::string mode;
    store.Query("PRAGMA journal_mode;", {}, [&](const TStatement& row) { mode = row.ColumnText(0); });
    EXPECT_EQ(mode, "wal");
  }
  {
    TScratchStore store;  // the file exists now
    EXPECT_EQ(store.Connect(true), "");
    EXPECT_FALSE(store.CreateTablesFlag());
  }
  EXPECT_EQ(DebugLogCount("TDBBase.Create, scratch.db"), 3);
  EXPECT_EQ(DebugLogCount("TDBBase.Destroy"), 3);
}

TEST_F(DBBaseTest, ValuesRoundTripThroughExecuteAndQuery) {
  TScratchStore store;
  Open(store);
  const std::vector<std::uint8_t> bytes{0, 1, 2, 255};
  EXPECT_EQ(store.Execute("INSERT INTO t VALUES (?, ?, ?)", {7, "seven", TDBValue::Blob(bytes)}), 1);
  EXPECT_EQ(store.Execute("INSERT INTO t VALUES (?, ?, ?)", {8LL, TDBValue::TextOrNull(""), nullptr}), 1);
  EXPECT_EQ(store.Execute("INSERT INTO t VALUES (?, ?, ?)", {2.5, std::string("h\xC3\xA9llo"), true}), 1);
  struct Row {
    int type;
    std::string name;
    bool nameNull;
    std::vector<std::uint8_t> data;
  };
  std::vector<Row> rows;
  store.Query("SELECT id, name, data FROM t ORDER BY rowid", {}, [&](const TStatement& r) {
    rows.push_back({r.ColumnType(0), r.ColumnText(1), r.IsNull(1), r.ColumnBlob(2)});
  });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "seven");
  EXPECT_EQ(rows[0].data, bytes);
  EXPECT_TRUE(rows[1].nameNull);
  EXPECT_EQ(rows[1].name, "");
  EXPECT_TRUE(rows[1].data.empty());
  EXPECT_EQ(rows[2].type, SQLITE_FLOAT);
  EXPECT_EQ(rows[2].name, "h\xC3\xA9llo");
  EXPECT_EQ(store.Execute("UPDATE t SET name = ? WHERE id > ?", {"x", 5}), 2);
  EXPECT_EQ(store.QueryInt64("SELECT count(*) FROM t WHERE name = ?", {"x"}), 2);
  EXPECT_EQ(store.QueryInt64("SELECT id FROM t WHERE id = 99", {}, -1), -1);
}

TEST_F(DBBaseTest, SyntaxErrorIsLoggedOnceAndNotRetried) {
  TScratchStore store;
  Open(store);
  TSteppingClock clock;
  store.SetRetryPolicy({std::chrono::milliseconds(0), std::chrono::seconds(60), clock.Fn()});
  EXPECT_THROW(store.Execute("SELEC 1"), EDBError);
  EXPECT_EQ(clock.readings, 0);
  EXPECT_EQ(DebugLogCount("LockPrepare failed on SQL [SELEC 1]: SQL logic error (1) (1)"), 1);
  EXPECT_EQ(DebugLogCount("TDBBase.LockPrepare, SELEC 1"), 1);
}

TEST_F(DBBaseTest, LockedDatabaseGivesUpAfterOneMinuteFromTheFirstFailure) {
  TScratchStore store;
  Open(store);
  test::TOtherConnection other(File("scratch.db"));
  other.Exec("BEGIN IMMEDIATE;");
  TSteppingClock clock;
  store.SetRetryPolicy({std::chrono::milliseconds(0), std::chrono::seconds(60), clock.Fn()});
  const std::string sql = "INSERT INTO t (id) VALUES (1)";
  try {
    store.Execute(sql);
    FAIL() << "the insert went through a locked database";
  } catch (const EDBError& e) {
    EXPECT_EQ(e.PrimaryCode(), SQLITE_BUSY);
    EXPECT_STREQ(e.what(), "database is locked (5) (5)");
  }
  // First failure at t, then one reading per retry until t + 60 s.
  EXPECT_EQ(clock.readings, 61);
  EXPECT_EQ(DebugLogCount("RetryStep took too long on SQL [" + sql + "]"), 1);
  EXPECT_EQ(DebugLogCount("failed on SQL"), 0);
  other.Exec("ROLLBACK;");
  EXPECT_EQ(store.Execute(sql), 1);  // the cached statement is usable again
}

TEST_F(DBBaseTest, LockReleasedWithinTheLimitSucceedsWithoutALogLine) {
  TScratchStore store;
  Open(store);
  test::TOtherConnection other(File("scratch.db"));
  other.Exec("BEGIN IMMEDIATE;");
  other.Exec("INSERT INTO t (id) VALUES (41)");
  TSteppingClock clock;
  clock.onReading = [&](int aReading) {
    if (aReading == 3) other.Exec("COMMIT;");
  };
  store.SetRetryPolicy({std::chrono::milliseconds(0), std::chrono::seconds(60), clock.Fn()});
  EXPECT_EQ(store.Execute("INSERT INTO t (id) VALUES (42)"), 1);
  EXPECT_EQ(clock.readings, 3);
  EXPECT_EQ(other.Scalar("SELECT count(*) FROM t"), 2);
  EXPECT_EQ(DebugLogCount("took too long"), 0);
  EXPECT_EQ(DebugLogCount("failed on SQL"), 0);
}

TEST_F(DBBaseTest, SchemaQuestions) {
  TScratchStore closed;
  EXPECT_FALSE(closed.ColumnExists("t", "id"));
  EXPECT_FALSE(closed.IndexExists("tIndex"));
  EXPECT_EQ(DebugLogCount("TDBBase.ColumnExists, t, id"), 1);
  EXPECT_EQ(DebugLogCount("TDBBase.IndexExists, tIndex"), 1);

  TScratchStore store;
  Open(store);
  store.Execute("CREATE INDEX tIndex ON t(id)");
  EXPECT_TRUE(store.ColumnExists("t", "name"));
  EXPECT_TRUE(store.ColumnExists("T", "NAME"));
  EXPECT_FALSE(store.ColumnExists("t", "nam"));
  EXPECT_FALSE(store.ColumnExists("missing", "name"));
  EXPECT_TRUE(store.IndexExists("tIndex"));
  EXPECT_FALSE(store.IndexExists("otherIndex"));
  EXPECT_FALSE(store.IndexExists("odd\"name"));
  // None of these is a failure.
  EXPECT_EQ(DebugLogCount("TDBBase.ColumnExists: "), 0);
  EXPECT_EQ(DebugLogCount("TDBBase.IndexExists: "), 0);
  EXPECT_EQ(DebugLogCount("failed on SQL"), 0);
}

TEST_F(DBBaseTest, FullDatabaseIsReportedAsDiskFull) {
  TScratchStore store;
  Open(store);
  store.Execute("PRAGMA max_page_count = 8;");
  const std::vector<std::uint8_t> chunk(2000, 7);
  try {
    for (int i = 0; i < 100; ++i) store.Execute("INSERT INTO t VALUES (?, ?, ?)", {i, "x", TDBValue::Blob(chunk)});
    FAIL() << "the database never filled up";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsDBFailure(e, SQLITE_FULL)) << e.what();
    EXPECT_FALSE(IsDBFailure(e, SQLITE_CONSTRAINT));
    try {
      RaiseIfDiskFull(e);
      FAIL() << "no disk-full failure";
    } catch (const EVLMDiskFull& full) {
      EXPECT_STREQ(full.what(), "This disk is full on the server: database or disk is full");
    }
  }
  EXPECT_NO_THROW(RaiseIfDiskFull(std::runtime_error("other")));
}

TEST_F(DBBaseTest, TransactionCommitsOrRollsBackAsAWhole) {
  TScratchStore store;
  Open(store);
  store.Transaction([&] {
    store.Execute("INSERT INTO t (id) VALUES (1)");
    store.Execute("INSERT INTO t (id) VALUES (2)");
  });
  EXPECT_THROW(store.Transaction([&] {
    store.Execute("INSERT INTO t (id) VALUES (3)");
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(store.QueryInt64("SELECT count(*) FROM t"), 2);
  // The connection is out of the failed transaction again.
  EXPECT_EQ(store.Execute("INSERT INTO t (id) VALUES (4)"), 1);
  test::TOtherConnection other(File("scratch.db"));
  EXPECT_EQ(other.Scalar("SELECT count(*) FROM t"), 3);
}

TEST_F(DBBaseTest, ConcurrentCallersShareOneConnection) {
  TScratchStore store;
  Open(store);
  constexpr int kThreads = 8, kRows = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kRows; ++i) {
          const std::string name = "thread" + std::to_string(t);
          store.Execute("INSERT INTO t (id, name) VALUES (?, ?)", {i, name});
          std::int64_t seen = 0;
          store.Query("SELECT id FROM t WHERE name = ?", {name}, [&](const TStatement&) { ++seen; });
          if (seen != i + 1) ++failures;
        }
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store.QueryInt64("SELECT count(*) FROM t"), kThreads * kRows);
}

TEST(FailureKindNameTest, NamesTheClassWithoutItsNamespace) {
  EXPECT_EQ(FailureKindName(EDBError::FromCode(SQLITE_BUSY)), "EDBError");
  EXPECT_EQ(FailureKindName(EVLMDiskFull("x")), "EVLMDiskFull");
  EXPECT_EQ(FailureKindName(std::runtime_error("x")), "runtime_error");
}

}  // namespace
}  // namespace vlm
