// The layer below the stores on each back end: the setting that chooses it, the SQL
// turned into PostgreSQL's form, and the same values, failures and transactions on both.
#include "service/stores/db_backend.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "model/errors.h"
#include "model/service_settings.h"
#include "service/stores/db_base.h"
#include "service/stores/guarded_call.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

TEST(DatabaseSettingTest, ChoosesTheBackEndOrRefusesClearly) {
  struct Case {
    const char* value;
    EDBBackend backend;
  };
  for (const Case& c :
       {Case{"", EDBBackend::SQLite}, Case{"  ", EDBBackend::SQLite}, Case{"sqlite", EDBBackend::SQLite},
        Case{"SQLite", EDBBackend::SQLite}, Case{"postgresql://h/db", EDBBackend::PostgreSQL},
        Case{"postgres://u:p@h:5433/db?sslmode=require", EDBBackend::PostgreSQL}}) {
    const TDatabaseChoice choice = ParseDatabaseSetting(c.value);
    EXPECT_EQ(choice.Backend, c.backend) << c.value;
    if (c.backend == EDBBackend::PostgreSQL) {
      EXPECT_EQ(choice.ConnectionURI, c.value);
    }
  }
  for (const char* wrong : {"mysql://u:secret@h/db", "postgresql:/h", "host=h dbname=x", "sqlite3"}) {
    try {
      ParseDatabaseSetting(wrong);
      ADD_FAILURE() << wrong;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "The setting Database of [VLMServiceV2] must be empty, \"sqlite\" or a PostgreSQL connection URI "
                   "(postgresql://...)");
    }
  }
}

TEST(DatabaseSettingTest, StatementsTakePostgreSqlParameters) {
  struct Case {
    const char* sqlite;
    const char* postgreSql;
    int parameters;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE b=? AND c=?;", "SELECT a FROM t WHERE b=$1 AND c=$2;", 2},
      {"INSERT INTO t (a, b) VALUES ('?', \"x?\"); -- ?\nSELECT ? /* ? */",
       "INSERT INTO t (a, b) VALUES ('?', "
       "\"x?\"); -- ?\nSELECT $1 /* ? */",
       1},
      {"UPDATE t SET a='it''s ?' WHERE b=?", "UPDATE t SET a='it''s ?' WHERE b=$1", 1},
      {" begin immediate; ", "BEGIN", 0},
      {"BEGIN;", "BEGIN;", 0},
  };
  for (const Case& c : cases) {
    const TPostgreSqlText text = PostgreSqlStatementText(c.sqlite);
    EXPECT_EQ(text.Text, c.postgreSql);
    EXPECT_EQ(text.Parameters, c.parameters) << c.sqlite;
  }
  EXPECT_EQ(PostgreSqlColumnDefinition("TEXT COLLATE NOCASE PRIMARY KEY NOT NULL"), "CITEXT PRIMARY KEY NOT NULL");
  EXPECT_EQ(PostgreSqlColumnDefinition("INTEGER NOT NULL"), "BIGINT NOT NULL");
  EXPECT_EQ(PostgreSqlColumnDefinition("DOUBLE"), "DOUBLE PRECISION");
  EXPECT_EQ(PostgreSqlColumnDefinition("BLOB"), "BYTEA");
  EXPECT_EQ(PostgreSqlColumnDefinition("TEXT UNIQUE"), "TEXT UNIQUE");
}

class TScratchStore : public TDBBase {
 public:
  TScratchStore() : TDBBase("scratch.db") { AllowPostgreSQL(); }
  using TDBBase::InTransaction;
};

class BackendTest : public test::TBackendStoreTest {
 protected:
  void SetUp() override {
    TBackendStoreTest::SetUp();
    if (IsSkipped()) return;
    FStore = std::make_unique<TScratchStore>();  // in the test's data folder
    ASSERT_EQ(FStore->Connect(true), "");
    ASSERT_EQ(FStore->Backend(), GetParam());
    FStore->Execute(
        FStore->SQLFor("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER, d DOUBLE, b BLOB)",
                       "CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT UNIQUE, n BIGINT, d DOUBLE "
                       "PRECISION, b BYTEA)"),
        {}, false);
  }
  void TearDown() override {
    FStore.reset();
    TBackendStoreTest::TearDown();
  }
  std::unique_ptr<TScratchStore> FStore;
};

VLM_ON_BOTH_BACKENDS(BackendTest);

TEST_P(BackendTest, ValuesReadBackAlike) {
  const std::vector<std::uint8_t> bytes{0, 1, 0x7f, 0x80, 0xff, '\\', 'x'};
  const std::int64_t big = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(FStore->Execute("INSERT INTO t (id, name, n, d, b) VALUES (?, ?, ?, ?, ?)",
                            {1, "Grüße, 'quoted' \"text\"", TDBValue(static_cast<long long>(big)), 2459000.123456789,
                             TDBValue::Blob(bytes)}),
            1);
  EXPECT_EQ(FStore->Execute("INSERT INTO t (id, name, n, d, b) VALUES (?, ?, ?, ?, ?)",
                            {2, nullptr, nullptr, nullptr, nullptr}),
            1);
  // A parameter left unbound is NULL.
  EXPECT_EQ(FStore->Execute("INSERT INTO t (id, name) VALUES (?, ?)", {3}), 1);
  struct Row {
    std::string name;
    bool nameNull;
    std::int64_t n;
    double d;
    std::vector<std::uint8_t> b;
    int nType;
  };
  std::vector<Row> rows;
  FStore->Query("SELECT name, n, d, b FROM t ORDER BY id", {}, [&](const TStatement& r) {
    rows.push_back(
        {r.ColumnText(0), r.IsNull(0), r.ColumnInt64(1), r.ColumnDouble(2), r.ColumnBlob(3), r.ColumnType(1)});
  });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "Grüße, 'quoted' \"text\"");
  EXPECT_EQ(rows[0].n, big);
  EXPECT_EQ(rows[0].d, 2459000.123456789);
  EXPECT_EQ(rows[0].b, bytes);
  EXPECT_EQ(rows[0].nType, SQLITE_INTEGER);
  for (const Row& row : {rows[1], rows[2]}) {
    EXPECT_EQ(row.name, "");
    EXPECT_TRUE(row.nameNull);
    EXPECT_EQ(row.n, 0);
    EXPECT_EQ(row.d, 0.0);
    EXPECT_TRUE(row.b.empty());
    EXPECT_EQ(row.nType, SQLITE_NULL);
  }
  EXPECT_EQ(FStore->Execute("UPDATE t SET n = n WHERE id >= ?", {2}), 2);
  EXPECT_EQ(FStore->QueryInt64("SELECT n FROM t WHERE id = ?", {99}, -7), -7);
}

TEST_P(BackendTest, FailuresKeepTheirKindAndText) {
  FStore->Execute("INSERT INTO t (id, name) VALUES (?, ?)", {1, "one"});
  try {
    FStore->Execute("INSERT INTO t (id, name) VALUES (?, ?)", {2, "one"});
    FAIL() << "a duplicate was stored";
  } catch (const EDBError& e) {
    EXPECT_TRUE(IsConstraintFailure(e));
    EXPECT_STREQ(e.what(), "constraint failed (19) (2067)");
  }
  EXPECT_THROW(FStore->Execute("SELECT nothing FROM nowhere", {}, false), EDBError);
  EXPECT_THROW(FStore->Execute("INSERT INTO t (id) VALUES (?)", {1, 2}), EDBError);  // one parameter too many
  // The failures ended nothing: the connection goes on.
  EXPECT_EQ(FStore->QueryInt64("SELECT count(*) FROM t"), 1);
}

TEST_P(BackendTest, TransactionsCommitOrLeaveNothing) {
  FStore->Transaction([&] {
    EXPECT_TRUE(FStore->InTransaction());
    FStore->Execute("INSERT INTO t (id, name) VALUES (?, ?)", {1, "kept"});
  });
  EXPECT_FALSE(FStore->InTransaction());
  EXPECT_THROW(FStore->Transaction([&] {
    FStore->Execute("INSERT INTO t (id, name) VALUES (?, ?)", {2, "undone"});
    FStore->Execute("INSERT INTO t (id, name) VALUES (?, ?)", {3, "kept"});  // a duplicate
  }),
               EDBError);
  EXPECT_FALSE(FStore->InTransaction());
  EXPECT_EQ(FStore->QueryInt64("SELECT count(*) FROM t"), 1);
}

// Writes that share a group commit: RunGroup holds the commit thread with a write of its
// own while it queues every write of aWrites, so that they are committed as one group,
// and returns each write's outcome once all are complete.
std::vector<std::exception_ptr> RunGroup(TDBBase& aStore, const std::vector<std::function<void()>>& aWrites) {
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false, queued = false;
  std::size_t done = 0;
  std::vector<std::exception_ptr> outcomes(aWrites.size());
  aStore.GroupedWriteThen(
      [&] {
        std::unique_lock wait(lock);
        holding = true;
        changed.notify_all();
        changed.wait(wait, [&] { return queued; });
      },
      [](std::exception_ptr) {});
  {
    std::unique_lock wait(lock);
    changed.wait(wait, [&] { return holding; });
  }
  for (std::size_t i = 0; i < aWrites.size(); ++i)
    aStore.GroupedWriteThen(aWrites[i], [&, i](std::exception_ptr aFailure) {
      std::lock_guard guard(lock);
      outcomes[i] = aFailure;
      ++done;
      changed.notify_all();
    });
  std::unique_lock wait(lock);
  queued = true;
  changed.notify_all();
  changed.wait(wait, [&] { return done == aWrites.size(); });
  return outcomes;
}

// The failure's text and SQLite's message, or empty texts for none.
std::pair<std::string, std::string> Texts(const std::exception_ptr& aFailure) {
  if (!aFailure) return {};
  try {
    std::rethrow_exception(aFailure);
  } catch (const EDBError& e) {
    return {e.what(), e.SQLiteMessage()};
  } catch (const std::exception& e) {
    return {e.what(), ""};
  }
}

// A group whose one write fails keeps the others, and the failure is the one that write
// gets alone, logged once; a group whose commit fails as a whole leaves each write its own
// outcome too. Both for writes that ask for their count of changed rows (Execute) and for
// writes that only step their statement (as the history's inserts do; on PostgreSQL their
// group's commit goes with them). On PostgreSQL a group without failures is sent in one
// transaction with no savepoints: its rows carry one transaction's id.
TEST_P(BackendTest, AGroupedWritesFailureStaysItsOwn) {
  struct TKind {
    const char* name;
    std::function<void(TScratchStore&, const char*, std::initializer_list<TDBValue>)> write;
  };
  const TKind kinds[] = {
      {"Execute", [](TScratchStore& aStore, const char* aSQL,
                     std::initializer_list<TDBValue> aValues) { aStore.Execute(aSQL, aValues); }},
      {"step",
       [](TScratchStore& aStore, const char* aSQL, std::initializer_list<TDBValue> aValues) {
         auto lock = aStore.Lock();
         TStatement& statement = aStore.Cached(aSQL);
         TStatementUse use(statement);
         statement.BindAll(std::span<const TDBValue>(aValues.begin(), aValues.size()));
         aStore.RetryStep(statement);
       }},
  };
  FStore->Execute(FStore->SQLFor("CREATE TABLE p (id INTEGER PRIMARY KEY)", "CREATE TABLE p (id BIGINT PRIMARY KEY)"),
                  {}, false);
  FStore->Execute(FStore->SQLFor("CREATE TABLE c (id INTEGER, pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY "
                                 "DEFERRED)",
                                 "CREATE TABLE c (id BIGINT, pid BIGINT REFERENCES p(id) DEFERRABLE INITIALLY "
                                 "DEFERRED)"),
                  {}, false);
  FStore->Execute("INSERT INTO p (id) VALUES (1)");
  constexpr const char* kInsert = "INSERT INTO t (id, name) VALUES (?, ?)";
  constexpr const char* kInsertChild = "INSERT INTO c (id, pid) VALUES (?, ?)";
  int logged = 0;  // the failures logged so far
  for (int k = 0; k < 2; ++k) {
    const TKind& kind = kinds[k];
    SCOPED_TRACE(kind.name);
    const int first = 100 * k;
    FStore->Execute("DELETE FROM t");
    FStore->Execute("DELETE FROM c");
    const auto insert = [&](int aId, std::string aName) {
      return [this, &kind, aId, aName] { kind.write(*FStore, kInsert, {aId, aName}); };
    };
    std::vector<std::function<void()>> writes;
    for (int i = 1; i <= 12; ++i) writes.push_back(insert(first + i, fmt::format("n{}", i == 7 ? 3 : i)));
    const auto outcomes = RunGroup(*FStore, writes);
    std::exception_ptr alone;
    try {
      insert(first + 7, "n3")();
    } catch (...) {
      alone = std::current_exception();
    }
    ASSERT_TRUE(alone);
    EXPECT_EQ(Texts(alone).second, "UNIQUE constraint failed: t.name");
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      SCOPED_TRACE(i);
      using TTexts = std::pair<std::string, std::string>;
      EXPECT_EQ(Texts(outcomes[i]), i + 1 == 7 ? Texts(alone) : TTexts());
    }
    EXPECT_EQ(FStore->QueryInt64("SELECT count(*) FROM t"), 11);
    EXPECT_EQ(FStore->QueryInt64("SELECT count(*) FROM t WHERE id = ?", {first + 7}), 0);
    // Once for the write in the group, once alone.
    logged += 2;
    EXPECT_EQ(DebugLogCount(fmt::format("RetryStep failed on SQL [{}]", kInsert)), logged);

    // A missing parent fails only at the commit: the group's transaction cannot be kept.
    writes.clear();
    for (int i = 0; i < 6; ++i)
      writes.push_back([this, &kind, i] { kind.write(*FStore, kInsertChild, {i, i == 4 ? 2 : 1}); });
    const auto children = RunGroup(*FStore, writes);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(children[static_cast<std::size_t>(i)] != nullptr, i == 4) << i;
    EXPECT_EQ(FStore->QueryInt64("SELECT count(*) FROM c"), 5);
    EXPECT_EQ(DebugLogCount("RetryStep failed on SQL [COMMIT;]"), k + 1);
    EXPECT_EQ(DebugLogCount(fmt::format("RetryStep failed on SQL [{}]", kInsertChild)), k + 1);

    writes.clear();
    for (int i = 20; i < 30; ++i) writes.push_back(insert(first + i, fmt::format("n{}", i)));
    for (const auto& outcome : RunGroup(*FStore, writes)) EXPECT_FALSE(outcome);
    if (OnPostgreSql()) {
      EXPECT_EQ(FStore->QueryInt64("SELECT count(DISTINCT xmin::text) FROM t WHERE id >= ?", {first + 20}), 1);
    }
  }
}

// Inside a group each write sees what it would see alone: the rows its statements
// changed (also none) and its reads of the rows written before it, the group's included.
TEST_P(BackendTest, AGroupedWriteSeesItsOwnCountsAndReads) {
  FStore->Execute("INSERT INTO t (id, name, n) VALUES (1, 'one', 0)");
  std::vector<std::int64_t> changed(6, -1), seen(6, -1);
  std::vector<std::function<void()>> writes;
  for (int i = 0; i < 6; ++i)
    writes.push_back([this, i, &changed, &seen] {
      if (i % 2 == 0) {
        // Even: an update of the first row, or (4) of a row that is not there.
        changed[static_cast<std::size_t>(i)] =
            FStore->Execute("UPDATE t SET n = n + 1 WHERE id = ?", {i == 4 ? 99 : 1});
      } else {
        changed[static_cast<std::size_t>(i)] =
            FStore->Execute("INSERT INTO t (id, name) VALUES (?, ?)", {10 + i, fmt::format("n{}", i)});
      }
      seen[static_cast<std::size_t>(i)] = FStore->QueryInt64("SELECT count(*) + max(n) * 100 FROM t");
    });
  for (const auto& outcome : RunGroup(*FStore, writes)) EXPECT_FALSE(outcome);
  EXPECT_EQ(changed, (std::vector<std::int64_t>{1, 1, 1, 1, 0, 1}));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{101, 102, 202, 203, 203, 204}));
  EXPECT_EQ(FStore->QueryInt64("SELECT n FROM t WHERE id = 1"), 2);
}

class PostgreSqlConnectionTest : public BackendTest {};
INSTANTIATE_TEST_SUITE_P(Backends, PostgreSqlConnectionTest, ::testing::Values(EDBBackend::PostgreSQL),
                         test::BackendName);

TEST_P(PostgreSqlConnectionTest, ALostConnectionIsMadeAgainOutsideTransactions) {
  FStore->Execute("INSERT INTO t (id, name) VALUES (?, ?)", {1, "before"});
  const std::int64_t pid = FStore->QueryInt64("SELECT pg_backend_pid()");
  TScratchStore other;
  ASSERT_EQ(other.Connect(true), "");
  EXPECT_EQ(other.QueryInt64("SELECT pg_terminate_backend(?, 600000)", {TDBValue(static_cast<long long>(pid))}), 1);
  // (The terminating waits until the connection is gone.) The cached statement is
  // prepared anew on the new connection.
  EXPECT_EQ(FStore->Execute("INSERT INTO t (id, name) VALUES (?, ?)", {2, "after"}), 1);
  EXPECT_NE(FStore->QueryInt64("SELECT pg_backend_pid()"), pid);

  // Inside a transaction the loss is the transaction's failure, not retried.
  EXPECT_THROW(FStore->Transaction([&] {
    FStore->Execute("INSERT INTO t (id, name) VALUES (?, ?)", {3, "lost"});
    other.QueryInt64("SELECT pg_terminate_backend(?, 600000)",
                     {TDBValue(static_cast<long long>(FStore->QueryInt64("SELECT pg_backend_pid()")))});
    FStore->Execute("INSERT INTO t (id, name) VALUES (?, ?)", {4, "lost"});
  }),
               EDBError);
  EXPECT_EQ(FStore->QueryInt64("SELECT count(*) FROM t"), 2);
}

// A connection lost while a group is on its way (some of its rows already written in the
// group's transaction, the others not yet sent) loses nothing and doubles nothing: the
// group is written again on a new connection and every write succeeds.
TEST_P(PostgreSqlConnectionTest, AGroupWhoseConnectionIsLostIsWrittenOnceOnANewOne) {
  const std::int64_t pid = FStore->QueryInt64("SELECT pg_backend_pid()");
  TScratchStore other;
  ASSERT_EQ(other.Connect(true), "");
  bool terminated = false;
  std::vector<std::function<void()>> writes;
  for (int i = 0; i < 8; ++i)
    writes.push_back([&, i] {
      FStore->Execute("INSERT INTO t (id, name) VALUES (?, ?)", {i, fmt::format("n{}", i)});
      if (i == 3) {
        // The rows so far reach the server before the connection goes.
        FStore->QueryInt64("SELECT count(*) FROM t");
        if (!std::exchange(terminated, true))
          other.QueryInt64("SELECT pg_terminate_backend(?, 600000)", {TDBValue(static_cast<long long>(pid))});
      }
    });
  for (const auto& outcome : RunGroup(*FStore, writes)) EXPECT_FALSE(outcome);
  EXPECT_TRUE(terminated);
  EXPECT_NE(FStore->QueryInt64("SELECT pg_backend_pid()"), pid);
  EXPECT_EQ(other.QueryInt64("SELECT count(*) FROM t"), 8);
  EXPECT_EQ(other.QueryInt64("SELECT count(DISTINCT id) FROM t"), 8);
}

// A volatile store's commits do not wait for the server's disk, on every connection it
// makes (a durable store's do).
TEST_P(PostgreSqlConnectionTest, AVolatileStoreCommitsWithoutWaitingForTheDisk) {
  class TVolatileStore : public TDBBase {
   public:
    TVolatileStore() : TDBBase("volatile.db", EDBDurability::Volatile) { AllowPostgreSQL(); }
  } store;
  ASSERT_EQ(store.Connect(true), "");
  // Set off by the connection itself, whatever the server's own setting (the tests'
  // cluster does not sync at all).
  constexpr const char* kSetOff =
      "SELECT count(*) FROM pg_settings WHERE name = 'synchronous_commit' AND setting = 'off' AND source = 'session'";
  EXPECT_EQ(store.QueryInt64(kSetOff), 1);
  EXPECT_EQ(FStore->QueryInt64(kSetOff), 0);
  const std::int64_t pid = store.QueryInt64("SELECT pg_backend_pid()");
  EXPECT_EQ(FStore->QueryInt64("SELECT pg_terminate_backend(?, 600000)", {TDBValue(static_cast<long long>(pid))}), 1);
  EXPECT_EQ(store.QueryInt64(kSetOff), 1);
  EXPECT_NE(store.QueryInt64("SELECT pg_backend_pid()"), pid);
}

TEST_P(PostgreSqlConnectionTest, ConnectTellsWhyAndHonoursTheTlsMode) {
  const std::string uri = TServiceSettings::ReadText(kDatabaseSetting).value_or("");
  // The private cluster offers no TLS: a URI that demands it is refused.
  TServiceSettings::WriteText(kDatabaseSetting, uri + "&sslmode=require");
  TScratchStore tls;
  const std::string error = tls.Connect(true);
  EXPECT_TRUE(error.starts_with("Cannot connect to the PostgreSQL database: ")) << error;
  EXPECT_NE(error.find("SSL"), std::string::npos) << error;
  EXPECT_FALSE(tls.IsOpen());

  TServiceSettings::WriteText(kDatabaseSetting, "mysql://somewhere");
  TScratchStore wrong;
  EXPECT_EQ(wrong.Connect(true),
            "The setting Database of [VLMServiceV2] must be empty, \"sqlite\" or a PostgreSQL connection URI "
            "(postgresql://...)");
}

TEST_P(PostgreSqlConnectionTest, SchemaStepsRunOnceInOrder) {
  std::vector<int> ran;
  const auto upgrade = [&](TDBBase& aStore) {
    aStore.UpgradePostgreSqlSchema({[&] { ran.push_back(1); }, [&] { ran.push_back(2); }});
  };
  EXPECT_EQ(FStore->PostgreSqlSchemaVersion(), 0);
  upgrade(*FStore);
  EXPECT_EQ(FStore->PostgreSqlSchemaVersion(), 2);
  TScratchStore again;
  ASSERT_EQ(again.Connect(true), "");
  upgrade(again);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // A step that fails leaves the version where it was.
  EXPECT_THROW(again.UpgradePostgreSqlSchema({[] {}, [] {}, [&] { again.Execute("SELECT nothing FROM nowhere"); }}),
               EDBError);
  EXPECT_EQ(again.PostgreSqlSchemaVersion(), 2);
}

}  // namespace
}  // namespace vlm
