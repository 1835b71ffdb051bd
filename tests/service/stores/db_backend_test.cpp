// The layer below the stores on each back end: the setting that chooses it, the SQL
// turned into PostgreSQL's form, and the same values, failures and transactions on both.
#include "service/stores/db_backend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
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
