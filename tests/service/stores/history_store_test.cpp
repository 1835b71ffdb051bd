#include "service/stores/history_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "common/datetime.h"
#include "model/errors.h"
#include "model/json.h"
#include "model/fields.h"
#include "model/rpc_value.h"
#include "model/service_settings.h"
#include "service/stores/status_store.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

// Times are counted in days, so an hour is 1/24 of one.
constexpr double kHour = 1.0 / 24;

// The age counts back from now in UTC: 2 * kHour gives a run two hours old, and 31 one of 31 days.
// Fields not set here keep their defaults, which the test of NULL columns relies on.
HistoryStructRecord MakeRun(const std::string& aUser, const std::string& aProfile, double aAgeDays,
                            const std::string& aErrMsg = "") {
  HistoryStructRecord run;
  run.LoginUsername = aUser;
  run.ProfileName = aProfile;
  run.ComputerName = "PC1";
  run.Username = "os-user";
  run.ThreadStartTime = NowUTC() - aAgeDays;
  run.ErrMsg = aErrMsg;
  return run;
}

HistoryStruct Wrap(const HistoryStructRecord& aRun) {
  HistoryStruct wrapper;
  wrapper.Item = aRun;
  return wrapper;
}

class HistoryStoreTest : public test::TBackendStoreTest {
 protected:
  void SetUp() override {
    TBackendStoreTest::SetUp();
    // A skip in the base class returns only from its own SetUp, so this one has to stop by itself
    // before it touches a backend that is not there.
    if (IsSkipped()) return;
    // The text is replaced by an empty one only if the connect really reports its result, so an
    // untouched argument fails the check.
    std::string error = "not called";
    DBHistory::DBConnect(error);
    ASSERT_EQ(error, "");
    FStore = DBHistory::Instance();
    ASSERT_TRUE(FStore);
  }
  void TearDown() override {
    // The fixture's share of the store goes before the disconnect, so that it does not keep the
    // store alive beyond it.
    FStore.reset();
    DBHistory::DBDisconnect();
    TBackendStoreTest::TearDown();
  }

  void Add(const HistoryStructRecord& aRun) { ASSERT_EQ(TDBHistory2::AddHistory(Wrap(aRun)), ""); }

  // Closes the store and connects again to the same data, so the schema steps of a connect meet
  // existing tables. The pointer is fetched anew, because the old one belongs to the closed store.
  void Reconnect() {
    FStore.reset();
    DBHistory::DBDisconnect();
    std::string error = "not called";
    DBHistory::DBConnect(error);
    ASSERT_EQ(error, "");
    FStore = DBHistory::Instance();
  }

  static std::vector<std::string> ErrMsgs(const HistoryArray& aList) {
    std::vector<std::string> texts;
    for (const auto& run : aList) texts.push_back(run.ErrMsg);
    return texts;
  }
  // Drops the order but keeps duplicates, for listings where only the set of runs matters.
  static std::multiset<std::string> Profiles(const HistoryArray& aList) {
    std::multiset<std::string> names;
    for (const auto& run : aList) names.insert(run.ProfileName);
    return names;
  }

  std::shared_ptr<TDBHistory> FStore;
};

VLM_ON_BOTH_BACKENDS(HistoryStoreTest);

TEST_P(HistoryStoreTest, FreshStoreHasTheTableAndIndexes) {
  struct Column {
    std::string name, type;
    bool notNull;
  };
  std::vector<Column> columns;
  if (OnPostgreSql()) {
    FStore->Query(
        "SELECT column_name, udt_name, is_nullable FROM information_schema.columns WHERE table_schema = "
        "current_schema() AND table_name = 'vlmhistory' ORDER BY ordinal_position",
        {}, [&](const TStatement& row) {
          columns.push_back({row.ColumnText(0), row.ColumnText(1), row.ColumnText(2) == "NO"});
        });
  } else {
    FStore->Query("PRAGMA table_info(VLMHistory)", {}, [&](const TStatement& row) {
      columns.push_back({row.ColumnText(1), row.ColumnText(2), row.ColumnInt(3) != 0});
    });
  }
  // PostgreSQL numbers the rows in a column of its own, after the fields.
  ASSERT_EQ(columns.size(), OnPostgreSql() ? 59u : 58u);
  size_t field = 0;
  ForEachFieldDescriptor<HistoryStructRecord>(
      [&](auto D) { EXPECT_EQ(columns[field++].name, OnPostgreSql() ? LowerCaseASCII(D.name) : std::string(D.name)); });
  if (OnPostgreSql()) {
    EXPECT_EQ(columns.back().name, "rowid");
    EXPECT_EQ(columns.back().type, "int8");
    EXPECT_TRUE(columns.back().notNull);
    EXPECT_TRUE(FStore->IndexExists("VLMHistoryRowidIndex"));
  }
  struct Expected {
    std::string sqlite, postgreSql;
    bool notNull;
  };
  // Names compare without regard to case: COLLATE NOCASE, or citext.
  const std::map<std::string, Expected> expected{
      {"LoginUsername", {"TEXT", "citext", true}},
      {"ProfileName", {"TEXT", "citext", true}},
      {"ProfileVersion", {"INTEGER", "int8", true}},
      {"RunAsPartOfGroup", {"TEXT", "text", false}},
      {"ThreadStartTime", {"DOUBLE", "float8", true}},
      {"ProfileStartTime", {"DOUBLE", "float8", false}},
      {"GroupStartTime", {"DOUBLE", "float8", false}},
      {"Restore", {"INTEGER", "int8", true}},
      {"ErrMsg", {"TEXT", "text", false}},
      {"BytesCopiedToSrc", {"INTEGER", "int8", true}},
      {"PreFreeDest", {"INTEGER", "int8", true}},
      {"CloudType", {"INTEGER", "int8", false}},
      {"CloudContainer", {"TEXT", "text", false}},
  };
  for (const auto& [name, column] : expected) {
    const std::string stored = OnPostgreSql() ? LowerCaseASCII(name) : name;
    const auto it = std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.name == stored; });
    ASSERT_NE(it, columns.end()) << name;
    EXPECT_EQ(it->type, OnPostgreSql() ? column.postgreSql : column.sqlite) << name;
    EXPECT_EQ(it->notNull, column.notNull) << name;
  }
  for (const char* index : {"VLMHistoryUsernameIndex", "VLMHistoryProfileNameIndex", "VLMHistoryThreadStartTimeIndex"})
    EXPECT_TRUE(FStore->IndexExists(index)) << index;
  if (!OnPostgreSql()) {
    EXPECT_EQ(FStore->QueryInt64("SELECT count(*) FROM sqlite_master WHERE name = 'VLMHistory' AND sql LIKE "
                                 "'%\"ProfileName\" TEXT COLLATE NOCASE NOT NULL%'"),
              1);
  }
}

TEST_P(HistoryStoreTest, ReconnectingKeepsTheRunsAndTheSchemaVersion) {
  Add(MakeRun("bob", "Daily", kHour));
  Reconnect();
  EXPECT_EQ(TDBHistory2::GetHistory(0, 1, ETL_Days, "", "").Count(), 1);
  if (OnPostgreSql()) {
    EXPECT_EQ(FStore->PostgreSqlSchemaVersion(), 2);
  }
}

// A database of the first version has no row numbers and counts no deletes: the upgrade
// numbers its rows in place, new rows follow them, and a delete is counted from then on.
TEST_P(HistoryStoreTest, PostgreSqlTablesOfTheFirstVersionAreNumbered) {
  if (!OnPostgreSql()) GTEST_SKIP() << "the versions of PostgreSQL's tables";
  Add(MakeRun("bob", "Daily", 3 * kHour));
  Add(MakeRun("bob", "Daily", 2 * kHour));
  for (const char* sql : {"DROP TRIGGER VLMHistoryDeleted ON VLMHistory", "DROP FUNCTION vlm_history_deleted()",
                          "DROP TABLE VLMHistoryDeletes", "ALTER TABLE VLMHistory DROP COLUMN rowid",
                          "UPDATE vlm_schema_version SET version = 1 WHERE store = 'history.db'"})
    FStore->Execute(sql, {}, false);
  ASSERT_EQ(FStore->PostgreSqlSchemaVersion(), 1);
  Reconnect();
  EXPECT_EQ(FStore->PostgreSqlSchemaVersion(), 2);
  EXPECT_EQ(FStore->QueryInt64("SELECT count(DISTINCT rowid) FROM VLMHistory"), 2);
  Add(MakeRun("amy", "Daily", kHour));
  EXPECT_EQ(FStore->QueryInt64("SELECT rowid FROM VLMHistory WHERE LoginUsername = 'amy'"),
            FStore->QueryInt64("SELECT max(rowid) FROM VLMHistory WHERE LoginUsername = 'bob'") + 1);
  EXPECT_EQ(FStore->QueryInt64("SELECT count(*) FROM VLMHistoryDeletes"), 0);
  TDBHistory2::DeleteHistory(1, ETL_Days, "amy", "", false);
  EXPECT_EQ(FStore->QueryInt64("SELECT Deletes FROM VLMHistoryDeletes"), 1);
  EXPECT_EQ(TDBHistory2::GetHistory(0, 1, ETL_Days, "", "").Count(), 2);
}

TEST_P(HistoryStoreTest, OldFileWithoutCloudColumnsIsUpgraded) {
  if (OnPostgreSql()) GTEST_SKIP() << "history files of older releases only";
  // Stored before the columns are dropped, so the upgrade meets a row that has no values for them.
  Add(MakeRun("bob", "Daily", kHour));
  // Turn the file into one written before the cloud columns and with the old index.
  FStore->Execute("ALTER TABLE VLMHistory DROP COLUMN CloudContainer");
  FStore->Execute("ALTER TABLE VLMHistory DROP COLUMN CloudType");
  FStore->Execute("CREATE INDEX VLMHistoryIndex ON VLMHistory(ComputerName)");
  ASSERT_FALSE(FStore->ColumnExists("VLMHistory", "CloudType"));
  Reconnect();
  EXPECT_TRUE(FStore->ColumnExists("VLMHistory", "CloudType"));
  EXPECT_TRUE(FStore->ColumnExists("VLMHistory", "CloudContainer"));
  // The upgrade also removes the old index, which was created above just for this check.
  EXPECT_FALSE(FStore->IndexExists("VLMHistoryIndex"));
  const HistoryArray list = TDBHistory2::GetHistory(0, 1, ETL_Days, "", "");
  ASSERT_EQ(list.Count(), 1);
  // The row from before the upgrade reads as 0 and an empty text, the same as a run without a
  // cloud target.
  EXPECT_EQ(list[0].CloudType, 0);
  EXPECT_EQ(list[0].CloudContainer, "");
  auto cloudRun = MakeRun("bob", "Cloud", kHour);
  cloudRun.CloudType = 3;
  cloudRun.CloudContainer = "bucket-1";
  Add(cloudRun);
  EXPECT_EQ(TDBHistory2::GetHistory(0, 1, ETL_Days, "", "Cloud")[0].CloudContainer, "bucket-1");
}

TEST_P(HistoryStoreTest, EveryFieldRoundTrips) {
  HistoryStructRecord run;
  int counter = 0;
  // Texts carry the name of their field and integers a running number, so two columns swapped on
  // the way in or out would show. The 64-bit values lie above 2^40, which a cut to 32 bits would
  // destroy, and the 32-bit ones are negative to test the sign. Doubles match no branch; the times
  // are set below.
  ForEachField(run, [&](const char* aName, auto& aValue) {
    using F = std::remove_cvref_t<decltype(aValue)>;
    ++counter;
    if constexpr (std::is_same_v<F, std::string>)
      aValue = std::string(aName) + " \xC3\xA9";
    else if constexpr (std::is_same_v<F, bool>)
      aValue = true;
    else if constexpr (std::is_same_v<F, std::int64_t>)
      aValue = (std::int64_t{1} << 40) + counter;
    else if constexpr (std::is_same_v<F, std::int32_t>)
      aValue = -counter;
  });
  // One hour old, so the run lies inside the window of two hours that reads it back. The other two
  // times differ from it by 0.001 days, or 86.4 seconds, which tells the three columns apart.
  run.ThreadStartTime = NowUTC() - kHour;
  run.ProfileStartTime = run.ThreadStartTime + 0.001;
  run.GroupStartTime = run.ThreadStartTime - 0.001;
  Add(run);
  const HistoryArray list = TDBHistory2::GetHistory(0, 2, ETL_Hours, "", "");
  ASSERT_EQ(list.Count(), 1);
  HistoryStructRecord back = list[0];
  for (auto member : {&HistoryStructRecord::ThreadStartTime, &HistoryStructRecord::ProfileStartTime,
                      &HistoryStructRecord::GroupStartTime}) {
    EXPECT_NEAR(back.*member, run.*member, 1e-8);  // well under a millisecond
    // Once it has passed the tolerance, each time is set to the exact value, so that the
    // comparison of whole records below can demand equality in all other fields.
    back.*member = run.*member;
  }
  EXPECT_EQ(back, run);
}

TEST_P(HistoryStoreTest, EmptyTextsAndUnsetTimesAreStoredAsNull) {
  Add(MakeRun("bob", "Daily", kHour));  // ProfileStartTime 0, no group, no error, no container
  EXPECT_EQ(FStore->QueryInt64("SELECT count(*) FROM VLMHistory WHERE ProfileStartTime IS NULL AND GroupStartTime "
                               "IS NULL AND RunAsPartOfGroup IS NULL AND ErrMsg IS NULL AND CloudContainer IS NULL"),
            1);
  const HistoryStructRecord back = TDBHistory2::GetHistory(0, 1, ETL_Days, "", "")[0];
  // An unset time does not come back as it went in: 0 is stored as NULL, and NULL is read as 1.0.
  EXPECT_EQ(back.ProfileStartTime, 1.0);
  EXPECT_EQ(back.GroupStartTime, 1.0);
  EXPECT_EQ(back.RunAsPartOfGroup, "");
}

// The listing written escaped into an answer gives the bytes of the answer that carries
// its text, for texts with quotes, backslashes, control and non-ASCII characters.
TEST_P(HistoryStoreTest, EscapedListingIsTheAnswerOfItsText) {
  Add(MakeRun("bob", "P", kHour, "plain"));
  // The error text itself holds JSON with quotes and backslashes, so it is escaped once for the
  // listing and a second time for the answer around it.
  Add(MakeRun("a\"b\\c", "P/\"x\"", kHour / 2,
              "line\nnext\ttab \x01 \x7f caf\xc3\xa9 \xf0\x9f\x98\x80 {\"k\":\"v\\\\\"}"));
  // With two runs, limit 0 lists both as they are, while limit 1 is exceeded and takes the path
  // that writes the marker.
  for (const std::int64_t limit : {0, 1}) {
    // The call appends to what the body already holds and adds only the listing, so the opening
    // and closing parts of the answer come from here.
    std::string body = "{\"result\":\"";
    TDBHistory2::AppendHistoryJSON(body, true, limit, 1, ETL_Days, "", "");
    body += "\"}";
    EXPECT_EQ(body, rpc::EncodeResult(rpc::Value(TDBHistory2::GetHistoryJSON(limit, 1, ETL_Days, "", ""))))
        << "limit " << limit;
  }
}

TEST_P(HistoryStoreTest, LimitMarkerRules) {
  // The ages run from 10 minutes for e0 down to 4 for e6, so a higher number is a newer run. The
  // first four belong to bob, the last three to amy.
  for (int i = 0; i < 7; ++i) Add(MakeRun(i < 4 ? "bob" : "amy", "P", (10 - i) * kHour / 60, "e" + std::to_string(i)));
  struct Case {
    std::int64_t limit;
    std::string user;
    std::vector<std::string> expected;  // ErrMsg texts; unordered shapes are sorted first
    bool sorted;
  };
  const std::string m = kLimitMarker;
  // For limit 5 the seven runs are too many: the six newest are e1 to e6, and the marker takes the
  // place of the text of e6. Limit 7 is just met, so nothing is marked, and 0 or less means no
  // cap. For bob and limit 2 all four runs stay, and e2, at index 2, loses its text to the marker.
  const Case cases[] = {
      // More rows than the cap: the newest cap + 1, oldest first, the last with the marker.
      {5, "", {"e1", "e2", "e3", "e4", "e5", m}, true},
      {7, "", {"e0", "e1", "e2", "e3", "e4", "e5", "e6"}, true},
      {0, "", {"e0", "e1", "e2", "e3", "e4", "e5", "e6"}, false},
      {-1, "", {"e0", "e1", "e2", "e3", "e4", "e5", "e6"}, false},
      // With a filter nothing is cut: the row at position cap carries the marker.
      {2, "BOB", {"e0", "e1", "e3", m}, false},
  };
  for (const Case& c : cases) {
    // The listing written while it is read is the JSON text of the listing.
    EXPECT_EQ(TDBHistory2::GetHistoryJSON(c.limit, 1, ETL_Hours, c.user, ""),
              ToJSON(TDBHistory2::GetHistory(c.limit, 1, ETL_Hours, c.user, "")))
        << "limit " << c.limit;
    auto texts = ErrMsgs(TDBHistory2::GetHistory(c.limit, 1, ETL_Hours, c.user, ""));
    if (!c.sorted) {
      // Only a positive limit has a marker position to check; -1 would not even be a valid index.
      if (c.limit > 0) {
        ASSERT_EQ(texts.size(), c.expected.size());
        EXPECT_EQ(texts[static_cast<size_t>(c.limit)], m);
      }
      // The order of these listings is not part of the rule, so both sides are sorted before they
      // are compared.
      std::sort(texts.begin(), texts.end());
      auto expected = c.expected;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(texts, expected) << "limit " << c.limit;
    } else {
      EXPECT_EQ(texts, c.expected) << "limit " << c.limit;
    }
  }
}

TEST_P(HistoryStoreTest, FiltersAndWindow) {
  Add(MakeRun("Bob", "Daily", kHour));
  Add(MakeRun("bob", "Weekly", 2 * kHour));
  Add(MakeRun("amy", "daily", 3 * kHour));
  Add(MakeRun("amy", "Daily", 30));  // outside every window below
  struct Case {
    std::string user, profile;
    std::int64_t offset;
    ETimeLevel unit;
    std::multiset<std::string> expected;
  };
  // The runs are 1, 2 and 3 hours old. 150 minutes are 2.5 hours and take in the first two, 5400
  // seconds are 1.5 hours and take in only the first, and amy's run of 3 hours falls outside her
  // 2. At least half an hour lies between a run and the edge of a window, so the time the test
  // takes cannot change a result.
  const Case cases[] = {
      {"", "", 4, ETL_Hours, {"Daily", "Weekly", "daily"}}, {"BOB", "", 4, ETL_Hours, {"Daily", "Weekly"}},
      {"", "DAILY", 4, ETL_Hours, {"Daily", "daily"}},      {"bob", "daily", 4, ETL_Hours, {"Daily"}},
      {"", "", 150, ETL_Minutes, {"Daily", "Weekly"}},      {"", "", 5400, ETL_Seconds, {"Daily"}},
      {"", "", 1, ETL_Days, {"Daily", "Weekly", "daily"}},  {"amy", "", 2, ETL_Hours, {}},
  };
  for (const Case& c : cases) {
    // Filters ignore case, but the names come back as they were stored, so "Daily" and "daily"
    // remain two entries.
    EXPECT_EQ(Profiles(TDBHistory2::GetHistory(0, c.offset, c.unit, c.user, c.profile)), c.expected)
        << c.user << "/" << c.profile << "/" << c.offset << " units of " << c.unit;
    EXPECT_EQ(TDBHistory2::GetHistoryJSON(0, c.offset, c.unit, c.user, c.profile),
              ToJSON(TDBHistory2::GetHistory(0, c.offset, c.unit, c.user, c.profile)));
  }
}

TEST_P(HistoryStoreTest, PruningAndWindowDeletes) {
  Add(MakeRun("bob", "Old", 31));
  Add(MakeRun("bob", "Kept", 29));
  Add(MakeRun("bob", "Daily", kHour));
  Add(MakeRun("BOB", "Daily", 13 * kHour));
  Add(MakeRun("amy", "Daily", 2 * kHour));
  Add(MakeRun("amy", "Weekly", 2 * kHour));

  // With the last argument true, runs older than the limit go: the one of 31 days, although it is
  // not of the profile named here. The one of 29 days stays.
  TDBHistory2::DeleteHistory(30, ETL_Days, "bob", "Daily", true);  // filters ignored when pruning
  EXPECT_EQ(Profiles(TDBHistory2::GetHistory(0, 60, ETL_Days, "", "")),
            (std::multiset<std::string>{"Kept", "Daily", "Daily", "Daily", "Weekly"}));

  // With false the direction turns round and runs newer than the limit go, this time by the
  // filters. Bob loses the run of one hour; the one of 13 hours and the one of 29 days remain,
  // hence the count of 2.
  TDBHistory2::DeleteHistory(12, ETL_Hours, "Bob", "daily", false);  // bob's Daily of the last 12 hours
  EXPECT_EQ(TDBHistory2::GetHistory(0, 60, ETL_Days, "bob", "").Count(), 2);

  // Without a user the profile alone decides. Bob's Daily run of 13 hours survives because it lies
  // outside the 12 hours.
  TDBHistory2::DeleteHistory(12, ETL_Hours, "", "Daily", false);  // amy's Daily
  EXPECT_EQ(Profiles(TDBHistory2::GetHistory(0, 60, ETL_Days, "", "")),
            (std::multiset<std::string>{"Kept", "Daily", "Weekly"}));

  TDBHistory2::DeleteHistory(12, ETL_Hours, "AMY", "", false);
  // Without filters the window of 14 hours takes whatever is inside it, here bob's run of 13
  // hours.
  TDBHistory2::DeleteHistory(14, ETL_Hours, "", "", false);
  EXPECT_EQ(Profiles(TDBHistory2::GetHistory(0, 60, ETL_Days, "", "")), (std::multiset<std::string>{"Kept"}));
}

TEST_P(HistoryStoreTest, DistinctNamesIgnoreCase) {
  Add(MakeRun("Bob", "Daily", kHour));
  Add(MakeRun("bob", "DAILY", kHour));
  Add(MakeRun("amy", "Weekly", kHour));
  std::set<std::string> users, profiles;
  // Either spelling of a name may stand for its group, so names are put in lower case before they
  // are compared. The set would hide a name listed twice, which is why the counts are checked
  // separately.
  for (const auto& user : TDBHistory2::GetUserNames()) users.insert(LowerCaseASCII(user.Username));
  for (const auto& profile : TDBHistory2::GetProfileNames()) profiles.insert(LowerCaseASCII(profile.ProfileName));
  EXPECT_EQ(TDBHistory2::GetUserNames().Count(), 2);
  EXPECT_EQ(TDBHistory2::GetProfileNames().Count(), 2);
  EXPECT_EQ(users, (std::set<std::string>{"amy", "bob"}));
  EXPECT_EQ(profiles, (std::set<std::string>{"daily", "weekly"}));
}

// Listings read beside the store's writes: while another thread holds the store's
// connection in a write transaction (as a group commit does through its sync), a listing
// and the lists of names are read, and they show the last commit only.
TEST_P(HistoryStoreTest, ListingsDoNotWaitForTheStoresWrites) {
  if (OnPostgreSql()) GTEST_SKIP() << "a second connection to the file is SQLite's";
  Add(MakeRun("bob", "P", kHour));
  int listed = -1, names = -1;
  FStore->Transaction([&] {
    // Doubles the row inside the open transaction, so a reader that saw uncommitted data would
    // count 2.
    FStore->Execute("INSERT INTO VLMHistory SELECT * FROM VLMHistory", {}, false);
    std::thread reader([&] {
      listed = TDBHistory2::GetHistory(0, 1, ETL_Days, "", "").Count();
      names = TDBHistory2::GetUserNames().Count();
    });
    // Joined while the transaction is still open. A listing that had to wait for the store's
    // connection would never end here, because the transaction ends only after the join.
    reader.join();
  });
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(names, 1);
  // After the commit the second row is listed too, so the reader's count of 1 was the state before
  // it and not a lost insert.
  EXPECT_EQ(TDBHistory2::GetHistory(0, 1, ETL_Days, "", "").Count(), 2);
}

// Listings beside commits: while writers add rows (each answered once its commit is
// over), overlapping listings of every form show at least the rows answered before they
// began and none that had not yet been handed to the store; the last ones, after the
// writers, show every row.
TEST_P(HistoryStoreTest, OverlappingListingsBesideCommitsShowEveryRowAnsweredBefore) {
  constexpr int kWriters = 4, kRowsEach = 30, kReaders = 6;
  constexpr std::int64_t kLimit = 10;
  std::atomic<int> handed{0}, answered{0}, writersDone{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRowsEach; ++i) {
        ++handed;
        if (!TDBHistory2::AddHistory(Wrap(MakeRun("user" + std::to_string(w), "P", kHour))).empty()) ++wrong;
        ++answered;
      }
      ++writersDone;
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      bool last = false;
      do {
        last = writersDone == kWriters;
        const int before = answered;
        std::int64_t count = 0;
        bool limited = false;
        switch (r % 3) {
          case 0:
            count = TDBHistory2::GetHistory(0, 1, ETL_Days, "", "").Count();
            break;
          case 1:
            count = FromJSON<HistoryArray>(TDBHistory2::GetHistoryJSON(0, 1, ETL_Days, "", "")).Count();
            break;
          default:
            count = TDBHistory2::GetHistory(kLimit, 1, ETL_Days, "", "").Count();
            limited = true;
            break;
        }
        const int after = handed;
        const auto cut = [&](int aRows) { return limited ? std::min<std::int64_t>(aRows, kLimit + 1) : aRows; };
        if (count < cut(before) || count > cut(after)) ++wrong;
      } while (!last);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(TDBHistory2::GetHistory(0, 1, ETL_Days, "", "").Count(), kWriters * kRowsEach);
}

TEST_P(HistoryStoreTest, InvalidTimeUnitIsAnErrorAndBuildsNoStatement) {
  Add(MakeRun("bob", "Daily", kHour));
  // The statements prepared so far (PostgreSQL's schema upgrade selects too).
  const int selects = DebugLogCount("TDBBase.LockPrepare, SELECT");
  // Kept to compare with the counts after the refused calls; equal numbers show that the arguments
  // are checked before any statement is prepared.
  const int deletes = DebugLogCount("TDBBase.LockPrepare, DELETE");
  EXPECT_THROW(TDBHistory2::GetHistory(10, 1, static_cast<ETimeLevel>(4), "", ""), std::invalid_argument);
  EXPECT_THROW(TDBHistory2::DeleteHistory(1, static_cast<ETimeLevel>(-1), "", "", true), std::invalid_argument);
  // The unit is valid here but the number of days is far out of range, and this is refused with
  // the same exception.
  EXPECT_THROW(TDBHistory2::GetHistory(10, std::int64_t{1} << 40, ETL_Days, "", ""), std::invalid_argument);
  EXPECT_EQ(DebugLogCount("TDBHistory.GetHistory: Invalid time unit: 4 (invalid_argument)"), 1);
  EXPECT_EQ(DebugLogCount("TDBHistory.DeleteHistory: Invalid time unit: -1 (invalid_argument)"), 1);
  EXPECT_EQ(DebugLogCount("TDBBase.LockPrepare, SELECT"), selects);
  EXPECT_EQ(DebugLogCount("TDBBase.LockPrepare, DELETE"), deletes);
  // The refused delete left the run alone. This listing comes last because it may prepare a SELECT
  // of its own, which would upset the counts above.
  EXPECT_EQ(TDBHistory2::GetHistory(0, 1, ETL_Days, "", "").Count(), 1);
}

TEST_P(HistoryStoreTest, FullDiskRaisesDiskFull) {
  if (OnPostgreSql()) GTEST_SKIP() << "a SQLite page limit";
  // At 4096 bytes a page, 12 pages are 49152 bytes, while 100 error texts of 3000 characters need
  // 300000, so the limit is met well before the loop ends.
  FStore->Execute("PRAGMA max_page_count = 12;");
  auto run = MakeRun("bob", "Daily", kHour, std::string(3000, 'x'));
  try {
    // A full disk leaves AddHistory as an exception, unlike a rejected row, which comes back as a
    // text starting with "Error: ".
    for (int i = 0; i < 100; ++i) ASSERT_EQ(FStore->AddHistory(Wrap(run)), "");
    FAIL() << "the history never filled up";
  } catch (const EVLMDiskFull& e) {
    EXPECT_STREQ(e.what(), "This disk is full on the server: database or disk is full");
  }
}

// Concurrent callers: every good row is committed, each failing row fails only its
// caller, and callers share transactions. SQLite: ABORT undoes one row's statement,
// ROLLBACK ends the whole shared transaction; PostgreSQL: an exception ends the row's
// statement (and its savepoint).
TEST_P(HistoryStoreTest, ConcurrentCallersEachGetTheirOwnOutcome) {
  const std::vector<std::string> failures =
      OnPostgreSql() ? std::vector<std::string>{"EXCEPTION"} : std::vector<std::string>{"ABORT", "ROLLBACK"};
  if (OnPostgreSql()) {
    FStore->Execute(
        "CREATE FUNCTION reject_bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.ProfileName = 'bad' THEN "
        "RAISE EXCEPTION 'rejected'; END IF; RETURN NEW; END $$");
    FStore->Execute("CREATE TRIGGER reject BEFORE INSERT ON VLMHistory FOR EACH ROW EXECUTE FUNCTION reject_bad()");
    // The transaction of each row (txid_current is the same in every savepoint).
    FStore->Execute("ALTER TABLE VLMHistory ADD COLUMN tx BIGINT DEFAULT txid_current()");
  }
  for (const std::string& failure : failures) {
    SCOPED_TRACE(failure);
    FStore->Execute("DELETE FROM VLMHistory");
    std::atomic<int> commits{0};
    if (!OnPostgreSql()) {
      // On both tables: many callers at once stage their rows (see history_store.h).
      for (const std::string table : {"VLMHistory", "VLMHistoryRecent"}) {
        FStore->Execute("DROP TRIGGER IF EXISTS reject_" + table);
        FStore->Execute("CREATE TRIGGER reject_" + table + " BEFORE INSERT ON " + table +
                        " WHEN NEW.ProfileName = 'bad' BEGIN SELECT RAISE(" + failure + ", 'rejected'); END;");
      }
      sqlite3_commit_hook(
          FStore->Handle(),
          [](void* aCount) {
            ++*static_cast<std::atomic<int>*>(aCount);
            return 0;
          },
          &commits);
    }
    constexpr int kThreads = 16, kRows = 25;
    std::atomic<int> wrongOutcomes{0}, good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRows; ++i) {
          const bool bad = (i % 7 == 3);
          const std::string result = FStore->AddHistory(
              Wrap(MakeRun("user" + std::to_string(t), bad ? "bad" : "P" + std::to_string(i), kHour)));
          if (bad ? result.rfind("Error: ", 0) != 0 : !result.empty()) ++wrongOutcomes;
          if (!bad) ++good;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    if (OnPostgreSql())
      commits = static_cast<int>(FStore->QueryInt64("SELECT count(DISTINCT tx) FROM VLMHistory"));
    else
      sqlite3_commit_hook(FStore->Handle(), nullptr, nullptr);
    EXPECT_EQ(wrongOutcomes, 0);
    EXPECT_EQ(FStore->GetHistory(0, 1, ETL_Days, "", "").Count(), good.load());
    EXPECT_EQ(FStore->QueryInt64("SELECT count(*) FROM VLMHistory WHERE ProfileName = 'bad'"), 0);
    for (int t = 0; t < kThreads; ++t)
      EXPECT_EQ(FStore->GetHistory(0, 1, ETL_Days, "user" + std::to_string(t), "").Count(), good / kThreads);
    EXPECT_LT(commits.load(), good.load());  // some rows shared a commit
    if (OnPostgreSql()) continue;
    // Rows written by other connections see a committed, consistent file.
    test::TOtherConnection other(File("history.db"));
    EXPECT_EQ(other.Scalar("SELECT count(*) FROM VLMHistory"), good.load());
  }
}

// ---- rows staged under load (SQLite) ----

// The history store on SQLite with the staging of new rows set by kTestHistoryStagingSetting.
class HistoryStagingTest : public test::TStoreTest {
 protected:
  void SetUp() override {
    TStoreTest::SetUp();
    SetSettingsFile(File("settings.ini"));
    Connect("");
  }
  void TearDown() override {
    Disconnect();
    TStoreTest::TearDown();
  }

  // aStaging: "" (the store's own rules), "always" or "hold".
  void Connect(const std::string& aStaging) {
    TServiceSettings::WriteText(kTestHistoryStagingSetting, aStaging);
    std::string error = "not called";
    DBHistory::DBConnect(error);
    ASSERT_EQ(error, "");
    FStore = DBHistory::Instance();
  }
  void Disconnect() {
    FStore.reset();
    DBHistory::DBDisconnect();
  }
  void Reconnect(const std::string& aStaging) {
    Disconnect();
    Connect(aStaging);
  }

  static void Add(const HistoryStructRecord& aRun) { ASSERT_EQ(TDBHistory2::AddHistory(Wrap(aRun)), ""); }

  // Rows of a table as another connection reads the file: "rowid ErrMsg" each.
  std::vector<std::string> Rows(std::string_view aTable) {
    test::TOtherConnection other(File("history.db"));
    std::vector<std::string> rows;
    if (!TableExists(other, aTable)) return rows;
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT rowid, ErrMsg FROM " + std::string(aTable) + " ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2(other.Handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      rows.push_back(std::to_string(sqlite3_column_int64(stmt, 0)) + " " +
                     reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    sqlite3_finalize(stmt);
    return rows;
  }
  static bool TableExists(test::TOtherConnection& aDB, std::string_view aTable) {
    return aDB.Scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + std::string(aTable) +
                      "'") == 1;
  }

  std::shared_ptr<TDBHistory> FStore;
};

// Runs of two users and profiles, some at the same time (ties keep their insertion order).
std::vector<HistoryStructRecord> SomeRuns(TDateTime aNow, int aCount, int aFirst) {
  std::vector<HistoryStructRecord> runs;
  for (int i = aFirst; i < aFirst + aCount; ++i) {
    HistoryStructRecord run;
    run.LoginUsername = i % 3 == 0 ? "Bob" : "amy";
    run.ProfileName = i % 2 == 0 ? "Daily" : "weekly";
    run.ComputerName = "PC" + std::to_string(i % 4);
    run.Username = "os-user";
    run.ThreadStartTime = aNow - kHour * static_cast<double>((i * 7) % 5) / 2;
    run.ErrMsg = "run " + std::to_string(i);
    runs.push_back(run);
  }
  return runs;
}

// Every shape of listing of the store, as the callers get it: the runs (by their ErrMsg) in
// their order, and the names; with aWhole the text of each listing.
std::vector<std::string> Listings(bool aWhole = false) {
  std::vector<std::string> texts;
  struct Shape {
    std::int64_t limit;
    std::string user, profile;
  };
  for (const Shape& shape :
       {Shape{0, "", ""}, Shape{4, "", ""}, Shape{3, "BOB", ""}, Shape{0, "", "DAILY"}, Shape{0, "amy", "weekly"}}) {
    if (aWhole) {
      texts.push_back(TDBHistory2::GetHistoryJSON(shape.limit, 1, ETL_Days, shape.user, shape.profile));
      continue;
    }
    std::string order = std::to_string(shape.limit) + "/" + shape.user + "/" + shape.profile + ":";
    for (const auto& run : TDBHistory2::GetHistory(shape.limit, 1, ETL_Days, shape.user, shape.profile))
      order += " " + run.ErrMsg;
    texts.push_back(order);
  }
  std::string names = "names:";
  for (const auto& user : TDBHistory2::GetUserNames()) names += " " + user.Username;
  for (const auto& profile : TDBHistory2::GetProfileNames()) names += " " + profile.ProfileName;
  texts.push_back(names);
  return texts;
}

TEST_F(HistoryStagingTest, StagedRowsListAsIfTheyHadBeenStoredDirectly) {
  const TDateTime now = NowUTC();
  const auto before = SomeRuns(now, 6, 0), staged = SomeRuns(now, 9, 6), after = SomeRuns(now, 4, 15);
  // The rows stored one by one, into VLMHistory.
  for (const auto* runs : {&before, &staged})
    for (const auto& run : *runs) Add(run);
  const std::vector<std::string> expectedFirst = Listings();
  for (const auto& run : after) Add(run);
  const std::vector<std::string> expected = Listings();
  const std::vector<std::string> expectedTexts = Listings(true);
  const std::vector<std::string> expectedRows = Rows("VLMHistory");
  ASSERT_EQ(expectedRows.size(), 19u);

  Disconnect();
  std::filesystem::remove(File("history.db"));
  Connect("");
  for (const auto& run : before) Add(run);
  Reconnect("always");
  for (const auto& run : staged) Add(run);
  // Nothing read them yet: they wait in the staging table, after the rows of VLMHistory.
  EXPECT_EQ(Rows("VLMHistory"), std::vector<std::string>(expectedRows.begin(), expectedRows.begin() + 6));
  EXPECT_EQ(Rows(kHistoryStagingTable), std::vector<std::string>(expectedRows.begin() + 6, expectedRows.begin() + 15));
  EXPECT_EQ(Listings(), expectedFirst);
  // The first listing moved them, keeping their row numbers.
  EXPECT_EQ(Rows(kHistoryStagingTable), std::vector<std::string>{});
  for (const auto& run : after) Add(run);
  EXPECT_EQ(Rows(kHistoryStagingTable).size(), 4u);
  EXPECT_EQ(Listings(true), expectedTexts);
  EXPECT_EQ(Listings(), expected);
  EXPECT_EQ(Rows("VLMHistory"), expectedRows);

  // A delete sees the staged rows too (here: bob's runs of the last day).
  Reconnect("always");
  Add(SomeRuns(now, 1, 30)[0]);  // run 30: Bob, Daily
  TDBHistory2::DeleteHistory(1, ETL_Days, "bob", "", false);
  EXPECT_EQ(TDBHistory2::GetHistory(0, 1, ETL_Days, "BOB", "").Count(), 0);
  EXPECT_EQ(TDBHistory2::GetHistory(0, 1, ETL_Days, "", "").Count(), 12);
}

// The staging table is there while the store is connected and goes at its end, when every
// row is in VLMHistory: a file looked at after a stop has the tables it always had.
TEST_F(HistoryStagingTest, TheStagingTableLivesWhileTheStoreIsConnected) {
  Reconnect("always");
  const auto runs = SomeRuns(NowUTC(), 3, 0);
  for (const auto& run : runs) Add(run);
  {
    test::TOtherConnection other(File("history.db"));
    ASSERT_TRUE(TableExists(other, kHistoryStagingTable));
    // The columns of VLMHistory, without its indexes.
    EXPECT_EQ(other.Scalar("SELECT count(*) FROM pragma_table_info('VLMHistoryRecent') AS s JOIN "
                           "pragma_table_info('VLMHistory') AS h ON s.cid = h.cid AND s.name = h.name AND s.type = "
                           "h.type AND s.\"notnull\" = h.\"notnull\""),
              58);
    EXPECT_EQ(other.Scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                           "'VLMHistoryRecent'"),
              0);
    EXPECT_EQ(other.Scalar("SELECT count(*) FROM VLMHistoryRecent"), 3);
  }
  Disconnect();
  test::TOtherConnection other(File("history.db"));
  EXPECT_FALSE(TableExists(other, kHistoryStagingTable));
  EXPECT_EQ(other.Scalar("SELECT count(*) FROM VLMHistory"), 3);
}

// Rows a killed process left staged: moved at the next start, also from a staging table
// of an older build that lacks columns.
TEST_F(HistoryStagingTest, RowsLeftStagedAreMovedAtTheNextStart) {
  const TDateTime now = NowUTC();
  for (const auto& run : SomeRuns(now, 2, 0)) Add(run);
  Reconnect("always");
  for (const auto& run : SomeRuns(now, 3, 2)) Add(run);
  // The file as a killed process leaves it: a copy taken now.
  {
    test::TOtherConnection other(File("history.db"));
    other.Exec("VACUUM INTO '" + File("killed.db").string() + "'");
  }
  const std::vector<std::string> staged = Rows(kHistoryStagingTable);
  ASSERT_EQ(staged.size(), 3u);
  Disconnect();

  struct Case {
    const char* name;
    const char* change;  // to the staging table of the copy
    std::int32_t cloudType;
  };
  const Case cases[] = {
      {"same columns", "UPDATE VLMHistoryRecent SET CloudType = 7", 7},
      {"an older staging table",
       "ALTER TABLE VLMHistoryRecent DROP COLUMN CloudContainer; ALTER TABLE VLMHistoryRecent DROP COLUMN CloudType",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(File(std::string("history.db") + suffix));
    std::filesystem::copy_file(File("killed.db"), File("history.db"),
                               std::filesystem::copy_options::overwrite_existing);
    {
      test::TOtherConnection other(File("history.db"));
      other.Exec(c.change);
    }
    Connect("");
    // Moved by the start, before anything was read.
    EXPECT_EQ(Rows(kHistoryStagingTable), std::vector<std::string>{});
    const std::vector<std::string> rows = Rows("VLMHistory");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(rows.begin() + 2, rows.end()), staged);
    const HistoryArray list = TDBHistory2::GetHistory(0, 1, ETL_Days, "", "");
    ASSERT_EQ(list.Count(), 5);
    for (const auto& run : list) EXPECT_EQ(run.CloudType, run.ErrMsg < "run 2" ? 0 : c.cloudType) << run.ErrMsg;
    // The staging table has the record's columns again and takes rows.
    test::TOtherConnection other(File("history.db"));
    EXPECT_EQ(other.Scalar("SELECT count(*) FROM pragma_table_info('VLMHistoryRecent')"), 58);
    Disconnect();
  }
}

// Staged rows that VLMHistory refuses (here a trigger; in life a full disk) stay staged,
// and every listing, list of names and delete still sees them until a move succeeds.
TEST_F(HistoryStagingTest, RowsThatCannotBeMovedAreStillRead) {
  const TDateTime now = NowUTC();
  const auto runs = SomeRuns(now, 8, 0);
  for (const auto& run : runs) Add(run);
  std::multiset<std::string> all;
  for (const auto& run : runs) all.insert(run.ErrMsg);
  Reconnect("always");
  FStore->Execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON VLMHistory WHEN NEW.ComputerName = 'Refused' BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END");
  auto refused = SomeRuns(now, 2, 8);
  for (auto& run : refused) {
    run.ComputerName = "Refused";
    run.LoginUsername = "Carl";
    Add(run);
    all.insert(run.ErrMsg);
  }
  const auto texts = [](const HistoryArray& aList) {
    std::multiset<std::string> names;
    for (const auto& run : aList) names.insert(run.ErrMsg);
    return names;
  };
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(texts(TDBHistory2::GetHistory(0, 1, ETL_Days, "", "")), all);
    EXPECT_EQ(TDBHistory2::GetHistory(0, 1, ETL_Days, "carl", "").Count(), 2);
    EXPECT_EQ(TDBHistory2::GetHistory(0, 1, ETL_Days, "CARL", "weekly").Count(), 1);
    EXPECT_EQ(TDBHistory2::GetHistory(5, 1, ETL_Days, "", "").Count(), 6);
    EXPECT_EQ(TDBHistory2::GetHistoryJSON(0, 1, ETL_Days, "", ""),
              ToJSON(TDBHistory2::GetHistory(0, 1, ETL_Days, "", "")));
    EXPECT_EQ(TDBHistory2::GetUserNames().Count(), 3);
    EXPECT_EQ(TDBHistory2::GetProfileNames().Count(), 2);
  }
  EXPECT_EQ(Rows(kHistoryStagingTable).size(), 2u);
  // Told once, not at every read.
  EXPECT_EQ(DebugLogCount("TDBHistory.MoveStaged: "), 1);

  // A delete reaches the staged rows as well.
  TDBHistory2::DeleteHistory(1, ETL_Days, "carl", "weekly", false);
  all.erase(all.find(refused[1].ErrMsg));
  EXPECT_EQ(texts(TDBHistory2::GetHistory(0, 1, ETL_Days, "", "")), all);
  EXPECT_EQ(Rows(kHistoryStagingTable).size(), 1u);

  // Once the table takes them, the next stored row lets the move go on.
  FStore->Execute("DROP TRIGGER refuse");
  auto last = SomeRuns(now, 1, 20)[0];
  Add(last);
  all.insert(last.ErrMsg);
  EXPECT_EQ(texts(TDBHistory2::GetHistory(0, 1, ETL_Days, "", "")), all);
  EXPECT_EQ(Rows(kHistoryStagingTable), std::vector<std::string>{});
  EXPECT_EQ(Rows("VLMHistory").size(), all.size());
}

// Under the store's own rules: rows of many concurrent callers are staged and moved by
// the mover once the writes pause, without any read; each row lands once.
TEST_F(HistoryStagingTest, TheMoverMovesTheStagedRowsWhenTheWritesPause) {
  struct Inserts {
    std::atomic<int> staged{0}, direct{0};
  } inserts;
  sqlite3_update_hook(
      FStore->Handle(),
      [](void* aInserts, int aOperation, const char*, const char* aTable, sqlite3_int64) {
        if (aOperation != SQLITE_INSERT) return;
        auto& counts = *static_cast<Inserts*>(aInserts);
        ++(std::string_view(aTable) == kHistoryStagingTable ? counts.staged : counts.direct);
      },
      &inserts);
  constexpr int kThreads = 24, kRows = 30;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i)
        if (!TDBHistory2::AddHistory(
                 Wrap(MakeRun("user" + std::to_string(t), "P", kHour, std::to_string(t) + "-" + std::to_string(i))))
                 .empty())
          ++wrong;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // No read: the mover alone empties the staging table.
  test::TOtherConnection other(File("history.db"));
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       other.Scalar("SELECT count(*) FROM VLMHistoryRecent") > 0 && std::chrono::steady_clock::now() < giveUp;)
    std::this_thread::yield();
  EXPECT_EQ(other.Scalar("SELECT count(*) FROM VLMHistoryRecent"), 0);
  EXPECT_EQ(other.Scalar("SELECT count(*) FROM VLMHistory"), kThreads * kRows);
  EXPECT_EQ(other.Scalar("SELECT count(DISTINCT ErrMsg) FROM VLMHistory"), kThreads * kRows);
  sqlite3_update_hook(FStore->Handle(), nullptr, nullptr);
  EXPECT_GT(inserts.staged.load(), 0) << "the load never staged a row";
  // Every row went into VLMHistory once: directly or by its move.
  EXPECT_EQ(inserts.direct.load(), kThreads * kRows);
}

TEST_F(HistoryStagingTest, AFullDiskRaisesDiskFullForStagedRowsToo) {
  Reconnect("always");
  FStore->Execute("PRAGMA max_page_count = 14;");
  auto run = MakeRun("bob", "Daily", kHour, std::string(3000, 'x'));
  int stored = 0;
  try {
    for (; stored < 100; ++stored) ASSERT_EQ(FStore->AddHistory(Wrap(run)), "");
    FAIL() << "the history never filled up";
  } catch (const EVLMDiskFull& e) {
    EXPECT_STREQ(e.what(), "This disk is full on the server: database or disk is full");
  }
  // Every row answered as stored is listed, whether it could be moved or not.
  EXPECT_EQ(TDBHistory2::GetHistory(0, 1, ETL_Days, "", "").Count(), stored);
}

}  // namespace
}  // namespace vlm
