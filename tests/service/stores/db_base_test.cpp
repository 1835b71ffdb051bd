#include "service/stores/db_base.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <iterator>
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
  // Runs before the time moves and gets the number of the reading, counted from 1, so a test can
  // act at a chosen retry.
  std::function<void(int)> onReading;
  // The function returned works on this object through its pointer, so the test can still read the
  // count after handing the function to a store.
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
  // Creates the file when needed, then the table. IF NOT EXISTS keeps the call valid on a file
  // that already has it.
  void Open(TScratchStore& aStore) {
    ASSERT_EQ(aStore.Connect(true), "");
    aStore.Execute("CREATE TABLE IF NOT EXISTS t (id INTEGER, name TEXT, data BLOB)");
  }
};

TEST_F(DBBaseTest, ConnectCreatesAMissingFileOnlyWhenAskedTo) {
  {
    TScratchStore store;
    // A refused connect has to leave nothing behind: no open handle and no empty file, which the
    // next block would take for an existing database.
    EXPECT_NE(store.Connect(false), "");
    EXPECT_FALSE(store.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(File("scratch.db")));
  }
  {
    TScratchStore store;
    EXPECT_EQ(store.Connect(true), "");
    // The flag tells a new file from an old one: true here, and false in the next block, where the
    // same file is found again.
    EXPECT_TRUE(store.CreateTablesFlag());
    EXPECT_TRUE(std::filesystem::exists(File("scratch.db")));
    // SQLite keeps this setting per connection, so each connect has to make it. The deferred
    // foreign key in the test of GroupedWriteThen fails at commit only because of it.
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
  // Three stores were built, the one that failed to connect included. The blocks end each store's
  // life before its lines are counted.
  EXPECT_EQ(DebugLogCount("TDBBase.Create, scratch.db"), 3);
  EXPECT_EQ(DebugLogCount("TDBBase.Destroy"), 3);
}

// Mode bits of a file, e.g. 0600.
unsigned ModeOf(const std::filesystem::path& aPath) {
  struct stat st {};
  // A file that cannot be read gives 07777, which can never equal the 0600 asked for, so a missing
  // journal file fails the check as well.
  if (::stat(aPath.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST_F(DBBaseTest, FileAndJournalFilesAreTheServiceUsersAlone) {
  struct TMask {  // as in a process that set no mask of its own
    // Under 022 a file created as 0666 ends up as 0644 (0666 & ~022), so a mode of 0600 can only
    // come from the store's own doing.
    mode_t old = ::umask(022);
    // The mask belongs to the whole process, so it is put back even when an assertion leaves the
    // test early.
    ~TMask() { ::umask(old); }
  } mask;
  const auto expectNarrow = [&] {
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(ModeOf(File(std::string("scratch.db") + suffix)), 0600u) << "scratch.db" << suffix;
  };
  auto store = std::make_unique<TScratchStore>();
  Open(*store);
  store->Execute("INSERT INTO t VALUES (1, 'a', NULL)");
  expectNarrow();

  // Widened while the store is closed (another connection keeps the journal files):
  // the next connect narrows them again.
  test::TOtherConnection other(File("scratch.db"));
  // SQLite opens its files lazily, so a connection holds the journal files only after a first
  // read. Without it, closing the store would be the last close and would remove -wal and -shm.
  EXPECT_EQ(other.Scalar("SELECT count(*) FROM t"), 1);
  store.reset();
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::permissions(File(std::string("scratch.db") + suffix), std::filesystem::perms(0644));
  store = std::make_unique<TScratchStore>();
  ASSERT_EQ(store->Connect(false), "");
  expectNarrow();
}

TEST_F(DBBaseTest, DamagedPageRefusesTheConnectAndLeavesTheFileAsItWas) {
  {
    TScratchStore store;
    Open(store);
    // 400 blobs of 300 bytes are 120000 bytes, more than 29 pages of 4096, which satisfies the
    // check for 20 pages further down.
    const std::vector<std::uint8_t> chunk(300, 7);
    store.Transaction([&] {
      for (int i = 0; i < 400; ++i) store.Execute("INSERT INTO t VALUES (?, ?, ?)", {i, "row", TDBValue::Blob(chunk)});
    });
  }  // closing checkpoints the journal into the file
  const auto file = File("scratch.db");
  // With no journal left, the rows are in the main file alone. Otherwise a good copy of the
  // damaged page could still be read from the journal.
  ASSERT_FALSE(std::filesystem::exists(File("scratch.db-wal")));
  {
    // The same file connects before the damage, so the later refusal can only be due to the
    // overwritten page.
    TScratchStore intact;
    EXPECT_EQ(intact.Connect(false), "");
  }
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t pageSize = 4096;
  const std::size_t pages = bytes.size() / pageSize;
  // With at least 20 pages the middle one lies far from page 1, whose header must stay whole for
  // the file to be recognised as a database. For 32 pages the bytes from 65536 to 69631 are
  // overwritten.
  ASSERT_GE(pages, 20u);
  // A page in the middle of the table, overwritten: nothing reads it while connecting.
  for (std::size_t i = 0; i < pageSize; ++i) bytes[(pages / 2) * pageSize + i] = static_cast<char>(0xA5 ^ (i * 31));
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }

  TScratchStore store;
  const std::string error = store.Connect(false);
  // Only the beginning is compared, since details may follow it; the next check holds the whole
  // text to 500 bytes.
  EXPECT_TRUE(error.starts_with("database disk image is malformed (11) (11)")) << error;
  EXPECT_LE(error.size(), 500u) << error;
  EXPECT_FALSE(store.IsOpen());
  std::ifstream in(file, std::ios::binary);
  // A connect that is refused must not have written to the file, so its bytes are compared with
  // those the test wrote.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << "the damaged file was changed";
}

TEST_F(DBBaseTest, ValuesRoundTripThroughExecuteAndQuery) {
  TScratchStore store;
  Open(store);
  const std::vector<std::uint8_t> bytes{0, 1, 2, 255};
  EXPECT_EQ(store.Execute("INSERT INTO t VALUES (?, ?, ?)", {7, "seven", TDBValue::Blob(bytes)}), 1);
  // Two ways to a NULL: an empty text passed through TextOrNull, and nullptr for the blob.
  EXPECT_EQ(store.Execute("INSERT INTO t VALUES (?, ?, ?)", {8LL, TDBValue::TextOrNull(""), nullptr}), 1);
  // A column declared INTEGER still keeps 2.5 as a floating-point value, because turning it into
  // an integer would lose the fraction. That is why the type of row 2 is SQLITE_FLOAT below.
  EXPECT_EQ(store.Execute("INSERT INTO t VALUES (?, ?, ?)", {2.5, std::string("h\xC3\xA9llo"), true}), 1);
  struct Row {
    int type;
    std::string name;
    bool nameNull;
    std::vector<std::uint8_t> data;
  };
  std::vector<Row> rows;
  store.Query("SELECT id, name, data FROM t ORDER BY rowid", {}, [&](const TStatement& r) {
    // Values are copied out within the callback, since SQLite keeps a row's data only until the
    // statement steps on.
    rows.push_back({r.ColumnType(0), r.ColumnText(1), r.IsNull(1), r.ColumnBlob(2)});
  });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "seven");
  EXPECT_EQ(rows[0].data, bytes);
  // ColumnText gives an empty string for NULL, so only IsNull can tell NULL from an empty text.
  EXPECT_TRUE(rows[1].nameNull);
  EXPECT_EQ(rows[1].name, "");
  EXPECT_TRUE(rows[1].data.empty());
  EXPECT_EQ(rows[2].type, SQLITE_FLOAT);
  EXPECT_EQ(rows[2].name, "h\xC3\xA9llo");
  // The ids are 7, 8 and 2.5, so two rows are above 5.
  EXPECT_EQ(store.Execute("UPDATE t SET name = ? WHERE id > ?", {"x", 5}), 2);
  EXPECT_EQ(store.QueryInt64("SELECT count(*) FROM t WHERE name = ?", {"x"}), 2);
  // No row matches, so the last argument comes back as the default.
  EXPECT_EQ(store.QueryInt64("SELECT id FROM t WHERE id = 99", {}, -1), -1);
}

TEST_F(DBBaseTest, SyntaxErrorIsLoggedOnceAndNotRetried) {
  TScratchStore store;
  Open(store);
  TSteppingClock clock;
  store.SetRetryPolicy({std::chrono::milliseconds(0), std::chrono::seconds(60), clock.Fn()});
  EXPECT_THROW(store.Execute("SELEC 1"), EDBError);
  // The clock is read only once a failure is worth a retry. No reading means that the error went
  // straight to the caller.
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
  // The limit of 60 seconds is measured on the stepping clock, so it runs out after a fixed number
  // of retries and not after real time.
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
  // Giving up on a lock has its own log line, and the general failure line must not appear beside
  // it.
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
  // The lock is released from within the clock, on the retrying thread itself, so the moment is
  // exact and needs no second thread. Readings 1 and 2 follow failed tries; at reading 3 the other
  // connection commits, and the next try succeeds without another reading.
  clock.onReading = [&](int aReading) {
    if (aReading == 3) other.Exec("COMMIT;");
  };
  store.SetRetryPolicy({std::chrono::milliseconds(0), std::chrono::seconds(60), clock.Fn()});
  EXPECT_EQ(store.Execute("INSERT INTO t (id) VALUES (42)"), 1);
  EXPECT_EQ(clock.readings, 3);
  // Both rows are there: 41 from the other connection and 42 from the store that waited for it.
  EXPECT_EQ(other.Scalar("SELECT count(*) FROM t"), 2);
  EXPECT_EQ(DebugLogCount("took too long"), 0);
  EXPECT_EQ(DebugLogCount("failed on SQL"), 0);
}

TEST_F(DBBaseTest, SchemaQuestions) {
  // A store that was never connected answers false and does not throw, though the question is
  // still logged.
  TScratchStore closed;
  EXPECT_FALSE(closed.ColumnExists("t", "id"));
  EXPECT_FALSE(closed.IndexExists("tIndex"));
  EXPECT_EQ(DebugLogCount("TDBBase.ColumnExists, t, id"), 1);
  EXPECT_EQ(DebugLogCount("TDBBase.IndexExists, tIndex"), 1);

  TScratchStore store;
  Open(store);
  store.Execute("CREATE INDEX tIndex ON t(id)");
  EXPECT_TRUE(store.ColumnExists("t", "name"));
  // SQLite compares table and column names without regard to case, and the answer has to follow
  // that.
  EXPECT_TRUE(store.ColumnExists("T", "NAME"));
  EXPECT_FALSE(store.ColumnExists("t", "nam"));
  EXPECT_FALSE(store.ColumnExists("missing", "name"));
  EXPECT_TRUE(store.IndexExists("tIndex"));
  EXPECT_FALSE(store.IndexExists("otherIndex"));
  // A quote inside the name must not end the quoted name early and turn a plain no into a syntax
  // error.
  EXPECT_FALSE(store.IndexExists("odd\"name"));
  // None of these is a failure.
  EXPECT_EQ(DebugLogCount("TDBBase.ColumnExists: "), 0);
  // A question is logged with a comma after the method's name, so the colon keeps the two lines of
  // the closed store out of this count.
  EXPECT_EQ(DebugLogCount("TDBBase.IndexExists: "), 0);
  EXPECT_EQ(DebugLogCount("failed on SQL"), 0);
}

TEST_F(DBBaseTest, FullDatabaseIsReportedAsDiskFull) {
  TScratchStore store;
  Open(store);
  // At 4096 bytes a page, 8 pages are 32768 bytes, so at most 16 blobs of 2000 bytes could fit,
  // far fewer than the 100 tries below.
  store.Execute("PRAGMA max_page_count = 8;");
  const std::vector<std::uint8_t> chunk(2000, 7);
  try {
    for (int i = 0; i < 100; ++i) store.Execute("INSERT INTO t VALUES (?, ?, ?)", {i, "x", TDBValue::Blob(chunk)});
    FAIL() << "the database never filled up";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsDBFailure(e, SQLITE_FULL)) << e.what();
    EXPECT_FALSE(IsDBFailure(e, SQLITE_CONSTRAINT));
    try {
      // Turns SQLITE_FULL into EVLMDiskFull and returns quietly for other failures, as the last
      // check of this test shows, so a catch block can call it first and go on.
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
  // Asked on the store's own connection, which would still see row 3 if the transaction were open.
  // A count of 2 therefore proves the rollback.
  EXPECT_EQ(store.QueryInt64("SELECT count(*) FROM t"), 2);
  // The connection is out of the failed transaction again.
  EXPECT_EQ(store.Execute("INSERT INTO t (id) VALUES (4)"), 1);
  test::TOtherConnection other(File("scratch.db"));
  // Rows 1, 2 and 4, seen from outside and so committed.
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
          // Each thread counts the rows under its own name only, so the number after insert i is i
          // + 1 whatever the others do.
          if (seen != i + 1) ++failures;
        }
      } catch (...) {
        // An exception that leaves a thread's function ends the whole process, so it is counted
        // here instead.
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store.QueryInt64("SELECT count(*) FROM t"), kThreads * kRows);
}

// A write of a thread that holds the store's lock cannot wait for a group: it runs at
// once, inside the thread's own transaction when it has one.
TEST_F(DBBaseTest, GroupedWriteUnderTheStoresLockJoinsTheCallersTransaction) {
  TScratchStore store;
  Open(store);
  {
    auto lock = store.Lock();
    store.GroupedWrite([&] { store.Execute("INSERT INTO t (id) VALUES (1)"); });
  }
  EXPECT_THROW(store.Transaction([&] {
    store.GroupedWrite([&] { store.Execute("INSERT INTO t (id) VALUES (2)"); });
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(store.QueryInt64("SELECT group_concat(id) FROM t"), 1);
}

// Writes that do not wait: the caller is free at once, each completion comes after the
// commit holding its write (its row is on file then, for any other connection), a commit
// that fails as a whole leaves each write its own outcome, and the store commits what is
// still queued before it closes.
TEST_F(DBBaseTest, GroupedWriteThenCompletesEachWriteAfterItsCommit) {
  struct TOutcome {
    bool done = false;
    bool failed = false;
    // Starts at -1, which no count can give, so a completion that never ran is not mistaken for
    // one that saw no rows.
    long long visible = -1;  // the write's rows other connections saw at its completion
  };
  constexpr int kWrites = 24, kBad = 13;
  std::vector<TOutcome> outcomes(kWrites);
  std::mutex lock;
  std::condition_variable changed;
  bool firstWriteMayEnd = false;
  std::optional<test::TOtherConnection> other;  // outlives the store, which completes writes as it goes
  {
    TScratchStore store;
    Open(store);
    // A missing parent fails only at COMMIT: the group's shared transaction cannot be kept.
    store.Execute("CREATE TABLE p (id INTEGER PRIMARY KEY)");
    store.Execute("CREATE TABLE c (id INTEGER, pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
    store.Execute("INSERT INTO p (id) VALUES (1)");
    // Opened only now because the file has to exist first; the optional itself stands outside the
    // block so that it outlives the store.
    other.emplace(File("scratch.db"));
    for (int i = 0; i < kWrites; ++i) {
      // The write runs after this turn of the loop has ended, so i is captured by value.
      auto write = [&store, &lock, &changed, &firstWriteMayEnd, i] {
        if (i == 0) {
          // Holds the first commit until every other write is queued behind it.
          std::unique_lock wait(lock);
          changed.wait(wait, [&] { return firstWriteMayEnd; });
        }
        store.Execute("INSERT INTO c (id, pid) VALUES (?, ?)", {i, i == kBad ? 2 : 1});
      };
      // The completion gets a null pointer for success and the write's own exception otherwise. It
      // runs on another thread than the loop, hence the mutex around the outcomes.
      store.GroupedWriteThen(write, [&, i](std::exception_ptr aFailure) {
        // Counted before the outcome is published, so it is what another connection sees at the
        // moment of completion.
        const long long visible = other->Scalar(fmt::format("SELECT count(*) FROM c WHERE id = {}", i));
        std::lock_guard guard(lock);
        outcomes[i] = {true, aFailure != nullptr, visible};
        changed.notify_all();
      });
    }
    {
      // The flag is set under the mutex, so the waiting write cannot miss the change between
      // testing it and going to sleep. This thread gets here only if no call above waited for its
      // write, because write 0 needs the flag set below.
      std::lock_guard guard(lock);
      for (const auto& outcome : outcomes) EXPECT_FALSE(outcome.done);  // every caller went on at once
      firstWriteMayEnd = true;
      changed.notify_all();
    }
    // Declared after the store and so released before it closes. The completions still to come
    // need this mutex, and the closing store waits for them.
    std::unique_lock wait(lock);
    changed.wait(wait, [&] { return outcomes[0].done; });
  }  // the store goes with most writes still queued or running
  // The outcomes are read without the mutex because the store is gone, and its completions with
  // it.
  for (int i = 0; i < kWrites; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(outcomes[i].done);
    EXPECT_EQ(outcomes[i].failed, i == kBad);
    // Write 13 names parent 2, which does not exist, so its row must not be on file. The others
    // keep theirs even if they first shared a transaction with it.
    EXPECT_EQ(outcomes[i].visible, i == kBad ? 0 : 1);
  }
}

// A completion that takes its time does not hold up the commits after it, and the
// completions still run in the order of the writes.
TEST_F(DBBaseTest, NextGroupCommitsWhileTheLastOnesCompletionRuns) {
  std::mutex lock;
  std::condition_variable changed;
  bool firstCompleting = false;
  bool secondSeen = false;
  std::vector<int> order;
  std::optional<test::TOtherConnection> other;
  {
    TScratchStore store;
    Open(store);
    other.emplace(File("scratch.db"));
    store.GroupedWriteThen([&] { store.Execute("INSERT INTO t (id) VALUES (1)"); },
                           [&](std::exception_ptr) {
                             {
                               std::lock_guard guard(lock);
                               firstCompleting = true;
                               changed.notify_all();
                             }
                             // The second write, queued now, commits meanwhile: another
                             // connection sees it (bounded, so that a fault fails the test).
                             const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                             while (other->Scalar("SELECT count(*) FROM t WHERE id = 2") == 0 &&
                                    std::chrono::steady_clock::now() < deadline)
                               std::this_thread::yield();
                             std::lock_guard guard(lock);
                             secondSeen = other->Scalar("SELECT count(*) FROM t WHERE id = 2") == 1;
                             order.push_back(1);
                           });
    {
      std::unique_lock wait(lock);
      changed.wait(wait, [&] { return firstCompleting; });
    }
    store.GroupedWriteThen([&] { store.Execute("INSERT INTO t (id) VALUES (2)"); },
                           [&](std::exception_ptr) {
                             std::lock_guard guard(lock);
                             order.push_back(2);
                           });
  }  // the store goes once both are complete
  EXPECT_TRUE(secondSeen);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A store whose listings read through up to aMost reading connections of its own.
class TReadingStore : public TDBBase {
 public:
  explicit TReadingStore(std::size_t aMost) : TDBBase("scratch.db") { KeepReadingConnection(aMost); }
};

// Listings that overlap read through connections of their own, each of which shows every
// row committed before its query starts, whatever it read before and while the store's
// connection holds a write transaction open; listings one after the other read through
// the same connection, and only the first connection (made by the connect) writes trace
// lines, so that a call's trace does not depend on the calls beside it.
TEST_F(DBBaseTest, OverlappingListingsReadTheLastCommitThroughConnectionsOfTheirOwn) {
  {
    TReadingStore store(3);
    ASSERT_EQ(store.Connect(true), "");
    store.Execute("CREATE TABLE t (id INTEGER)");
    store.Execute("INSERT INTO t VALUES (1)");
    const TDBBase* sequential = &*store.Reading();
    EXPECT_NE(sequential, &store);
    EXPECT_EQ(&*store.Reading(), sequential);
    {
      std::vector<TDBBase::TReading> held;
      for (int i = 0; i < 3; ++i) held.push_back(store.Reading());
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < i; ++j) EXPECT_NE(&*held[i], &*held[j]) << i << " and " << j;
      for (auto& reading : held) EXPECT_EQ(reading.QueryInt64("SELECT count(*) FROM t"), 1);
      store.Execute("INSERT INTO t VALUES (2)");
      for (auto& reading : held) EXPECT_EQ(reading.QueryInt64("SELECT count(*) FROM t"), 2);
      store.Transaction([&] {
        store.Execute("INSERT INTO t VALUES (3)");
        for (auto& reading : held) EXPECT_EQ(reading.QueryInt64("SELECT count(*) FROM t"), 2);
      });
      std::vector<std::int64_t> ids;
      held[1].Query("SELECT id FROM t ORDER BY id", {},
                    [&](const TStatement& aRow) { ids.push_back(aRow.ColumnInt64(0)); });
      EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
    }
    EXPECT_EQ(store.Reading().QueryInt64("SELECT count(*) FROM t"), 3);
  }
  EXPECT_EQ(DebugLogCount("TDBBase.Create, scratch.db"), 2);
  EXPECT_EQ(DebugLogCount("TDBBase.Destroy"), 2);
}

// Past its limit a listing waits for a connection given back and reads through that one.
// (Run a few times: a listing that opened one more would be seen when it asks before the
// connection is given back.)
TEST_F(DBBaseTest, ListingPastTheLimitWaitsForAConnectionGivenBack) {
  TReadingStore store(2);
  ASSERT_EQ(store.Connect(true), "");
  store.Execute("CREATE TABLE t (id INTEGER)");
  for (int round = 0; round < 20; ++round) {
    std::optional<TDBBase::TReading> first(store.Reading());
    std::optional<TDBBase::TReading> second(store.Reading());
    const TDBBase* given = &**second;
    const TDBBase* got = nullptr;
    std::int64_t rows = -1;
    std::thread late([&] {
      auto reading = store.Reading();
      got = &*reading;
      rows = reading.QueryInt64("SELECT count(*) FROM t");
    });
    store.Execute("INSERT INTO t VALUES (?)", {round});
    second.reset();
    late.join();
    EXPECT_EQ(got, given) << "round " << round;
    EXPECT_EQ(rows, round + 1) << "round " << round;
  }
}

// Where the store keeps no reading connection, its listings read through the store.
TEST_F(DBBaseTest, StoreWithoutReadingConnectionsReadsItself) {
  TScratchStore store;
  Open(store);
  store.Execute("INSERT INTO t (id) VALUES (1)");
  auto reading = store.Reading();
  EXPECT_EQ(&*reading, &store);
  EXPECT_EQ(reading.QueryInt64("SELECT count(*) FROM t"), 1);
}

TEST(FailureKindNameTest, NamesTheClassWithoutItsNamespace) {
  EXPECT_EQ(FailureKindName(EDBError::FromCode(SQLITE_BUSY)), "EDBError");
  EXPECT_EQ(FailureKindName(EVLMDiskFull("x")), "EVLMDiskFull");
  // A class of the standard library loses its prefix just as the project's own classes do.
  EXPECT_EQ(FailureKindName(std::runtime_error("x")), "runtime_error");
}

}  // namespace
}  // namespace vlm
