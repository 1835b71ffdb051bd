// The history, status log and configuration functions: their registration, and the
// history and status handlers called directly on real stores.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/json.h"
#include "model/wrappers.h"
#include "service/functions/history_status_config_modules.h"
#include "service/stores/history_store.h"
#include "service/stores/status_store.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

using boost::json::object;
using svc::Access;
namespace fn = wire::fn;
namespace P = wire::param;

// Stands in for the service's function table. Modules fill it through Register in their Init, the
// registration test compares the rows it gathered, and the handler tests run the stored handlers
// through Call. It keeps the access level of a function but does not check it, so a handler runs
// here whatever its Access says.
class Registry : public svc::FunctionRegistry {
 public:
  void Register(std::string name, Access access, svc::Handler handler) override {
    // The two vectors run in parallel: the handler of rows[i] is handlers[i], which Call relies
    // on. Both must grow together, once per registration.
    rows.emplace_back(std::move(name), access);
    handlers.push_back(std::move(handler));
  }
  rpc::Value Call(const wire::Function& aFunction, const object& aParams) {
    for (size_t i = 0; i < rows.size(); ++i) {
      // Names are compared in order of registration and the first match wins, so a function
      // registered twice would run its first handler. The registration test would show the
      // duplicate as an extra row.
      if (rows[i].first != aFunction.name) continue;
      svc::CallContext call;
      call.method = std::string(aFunction.name);
      // The parameters are handed over by address, so the object must live until the handler has
      // answered. The braced objects in the tests do, as temporaries last to the end of the full
      // expression.
      call.params = rpc::Params(&aParams);
      return svc::AnswerOf(call, handlers[i](call));
    }
    // An unknown name is a mistake in the test or a missing registration. It throws rather than
    // returning an empty value, which a test could take for an answer.
    throw std::logic_error("no function " + std::string(aFunction.name));
  }
  std::vector<std::pair<std::string, Access>> rows;
  std::vector<svc::Handler> handlers;
};

// The configuration functions only forward to the server core; the end-to-end tests
// run them against the real one. Registration needs none of it.
class NoCore : public svc::IServerCore {
 public:
  // Throwing, rather than answering with a default, makes a module fail its test if it asks the
  // core for something while it is being made or initialised.
  ConfigStructRecord ServiceConfig(bool) override { throw std::logic_error("unused"); }
  bool SetServiceConfig(const ConfigStructRecord&) override { throw std::logic_error("unused"); }
  bool IsLoggedIn(const svc::CallContext&, bool) override { throw std::logic_error("unused"); }
  TDBSessions& Sessions() override { throw std::logic_error("unused"); }
  std::string RestartFromCall(const svc::CallContext&) override { throw std::logic_error("unused"); }
};

// The declared functions, as a module registers them.
std::vector<std::pair<std::string, Access>> Rows(std::initializer_list<wire::Function> aFunctions) {
  // The rows keep the order in which the functions are listed. As vectors compare element by
  // element, a test that uses them checks order, count and access level as well as the names.
  std::vector<std::pair<std::string, Access>> rows;
  for (const wire::Function& function : aFunctions) rows.emplace_back(function.name, function.access);
  return rows;
}

TEST(HistoryStatusConfigModules, RegisterTheirDeclaredFunctions) {
  // The core comes first so that it outlives the modules built on it. Each module gets a registry
  // of its own, so a function registered by the wrong module shows up.
  NoCore core;
  THistoryDataModule history(core);
  TStatusDataModule status(core);
  TConfigDataModule config(core);
  Registry h, s, c;
  history.Init(h);
  status.Init(s);
  config.Init(c);
  EXPECT_EQ(h.rows, Rows({fn::AddHistory, fn::DeleteHistory, fn::GetHistory, fn::GetUserNames, fn::GetProfileNames,
                          fn::GetFleetHealth}));
  EXPECT_EQ(s.rows, Rows({fn::AddStatus, fn::DeleteStatus, fn::GetStatus}));
  EXPECT_EQ(c.rows, Rows({fn::GetConfig, fn::SetConfig, fn::RestartService}));
}

// SetConfig stores nothing unless every value is in range, and then stores it as sent.
TEST(ConfigModule, SetConfigRefusesValuesOutOfRangeNamingThem) {
  // Only the saving call is replaced. The other calls still throw "unused", so a SetConfig that
  // asked the core for anything else would return that text as its error and fail the comparison.
  struct RecordingCore : NoCore {
    bool SetServiceConfig(const ConfigStructRecord& aConfig) override {
      saved.push_back(aConfig);
      return true;
    }
    std::vector<ConfigStructRecord> saved;
  } core;
  TConfigDataModule module(core);
  Registry functions;
  module.Init(functions);
  // Gives the message of the refusal, or an empty string when the call went through. A call that
  // does not throw must also answer true, which is checked here so that the cases need to compare
  // only the text.
  const auto setConfig = [&](const std::string& aJSON) -> std::string {
    try {
      EXPECT_EQ(functions.Call(fn::SetConfig, {{P::NewConfig.name, aJSON}}), rpc::Value(true));
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  const std::string times = "(-1 for off, or 0 to 86399 seconds after midnight)";
  struct Case {
    ConfigStructRecord config;
    std::string error;  // after "Invalid configuration: "; empty when accepted
  };
  // The values are given by position, so a change to the order of the fields in the record must be
  // followed here. This record must itself be acceptable, as the other cases start from it.
  const ConfigStructRecord usual{10, -1, 8100, 0, -1, -1, 0, false, -1, -1, 0};
  // Each case gets its own copy of the usual record and changes only the fields under test, so an
  // error can come from those fields alone.
  const auto with = [&](auto aChange) {
    ConfigStructRecord config = usual;
    aChange(config);
    return config;
  };
  // The cases sit on both sides of each limit: ports 1 and 65535 pass while 0 and 65536 fail, -1
  // passes while -2 fails, and 86399, the last second of a day (24 * 3600 - 1), passes while 86400
  // fails.
  const Case cases[] = {
      {usual, ""},
      {with([](auto& c) { c.Port = 1; }), ""},
      {with([](auto& c) { c.Port = 65535; }), ""},
      {with([](auto& c) { c.MaxThreads = c.MaxSessions = c.DeleteOlderThanDays = -1; }), ""},
      {with([](auto& c) { c.MaxThreads = c.MaxSessions = c.DeleteOlderThanDays = 0; }), ""},
      {with([](auto& c) { c.DeleteStartTimeSecs = c.BackupStartTimeSecs = 0; }), ""},
      {with([](auto& c) { c.DeleteEndTimeSecs = c.BackupEndTimeSecs = 86399; }), ""},
      {with([](auto& c) { c.Port = 0; }), "Port 0 is out of range (1 to 65535)"},
      {with([](auto& c) { c.Port = 65536; }), "Port 65536 is out of range (1 to 65535)"},
      {with([](auto& c) { c.Port = -8100; }), "Port -8100 is out of range (1 to 65535)"},
      {with([](auto& c) { c.MaxThreads = -2; }), "MaxThreads -2 is out of range (-1 or more)"},
      {with([](auto& c) { c.MaxSessions = -5; }), "MaxSessions -5 is out of range (-1 or more)"},
      {with([](auto& c) { c.DeleteOlderThanDays = -30; }), "DeleteOlderThanDays -30 is out of range (-1 or more)"},
      {with([](auto& c) { c.DeleteStartTimeSecs = -2; }), "DeleteStartTimeSecs -2 is out of range " + times},
      {with([](auto& c) { c.DeleteEndTimeSecs = 86400; }), "DeleteEndTimeSecs 86400 is out of range " + times},
      {with([](auto& c) { c.BackupStartTimeSecs = 100000; }), "BackupStartTimeSecs 100000 is out of range " + times},
      {with([](auto& c) { c.BackupEndTimeSecs = -86399; }), "BackupEndTimeSecs -86399 is out of range " + times},
      {with([](auto& c) {
         // Two bad values at once must both be named, joined by "; ". Port is set first here but
         // reported last, so the order of the message does not follow the order of the changes.
         c.Port = 0;
         c.MaxSessions = -3;
       }),
       "MaxSessions -3 is out of range (-1 or more); Port 0 is out of range (1 to 65535)"},
  };
  std::vector<ConfigStructRecord> accepted;
  for (const Case& c : cases) {
    ConfigStruct wrapper;
    wrapper.Item = c.config;
    const std::string error = setConfig(ToJSON(wrapper));
    // The prefix is added only for a refused record. For an accepted one the expected text is
    // empty, the value setConfig returns when nothing was thrown.
    EXPECT_EQ(error, c.error.empty() ? "" : "Invalid configuration: " + c.error) << ToJSON(wrapper);
    if (c.error.empty()) accepted.push_back(c.config);
  }
  // The empty text reads as a record of zeros.
  EXPECT_EQ(setConfig(""), "Invalid configuration: Port 0 is out of range (1 to 65535)");
  // Compares the records themselves, their number and their order: seven of the cases are
  // accepted. A refused record that was stored all the same, or a value altered on the way, makes
  // the lists differ.
  EXPECT_EQ(core.saved, accepted);
}

// Runs the handlers on real stores in the folder of the base fixture. Both stores are connected
// before a test calls a handler and disconnected before the base fixture is torn down.
class HistoryStatusHandlersTest : public test::TStoreTest {
 protected:
  void SetUp() override {
    TStoreTest::SetUp();
    std::string error;
    DBStatus::DBConnect(error);
    // A fatal failure here skips the test body, but TearDown still runs, so it may be called when
    // one or both stores did not connect.
    ASSERT_EQ(error, "");
    DBHistory::DBConnect(error);
    ASSERT_EQ(error, "");
    FHistory.Init(FHistoryFunctions);
    FStatus.Init(FStatusFunctions);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order, with the base fixture last.
    DBHistory::DBDisconnect();
    DBStatus::DBDisconnect();
    TStoreTest::TearDown();
  }

  // Builds the Details text that AddHistory takes. Fields not set here keep the defaults of the
  // record. The start time counts in days, so now - 0.01 is a run begun about 14 minutes ago.
  static std::string RunJSON(const std::string& aUser, const std::string& aProfile, TDateTime aStartUTC) {
    HistoryStruct run;
    run.Item.LoginUsername = aUser;
    run.Item.ProfileName = aProfile;
    run.Item.ThreadStartTime = aStartUTC;
    run.Item.ErrMsg = "fine";
    return ToJSON(run);
  }

  // The message of the failure a call raises, or "" when it succeeds.
  template <class Functions>
  static std::string Failure(Functions& aFunctions, const wire::Function& aFunction, const object& aParams) {
    try {
      aFunctions.Call(aFunction, aParams);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  // The modules are declared before the registries, so they are destroyed after them and outlive
  // the handlers they registered.
  THistoryDataModule FHistory;
  TStatusDataModule FStatus;
  Registry FHistoryFunctions, FStatusFunctions;
};

TEST_F(HistoryStatusHandlersTest, AddListAndNameTheRuns) {
  // The three runs began about 14 minutes, 29 minutes and 2 days ago. The windows below tell them
  // apart: 3 days takes in all of them, while one hour or one day leaves out bob's.
  const TDateTime now = NowUTC();
  EXPECT_EQ(FHistoryFunctions.Call(fn::AddHistory, {{P::Details.name, RunJSON("alice", "Docs", now - 0.01)}}),
            rpc::Value(""));
  EXPECT_EQ(FHistoryFunctions.Call(fn::AddHistory, {{P::Details.name, RunJSON("ALICE", "Mail", now - 0.02)}}),
            rpc::Value(""));
  EXPECT_EQ(FHistoryFunctions.Call(fn::AddHistory, {{P::Details.name, RunJSON("bob", "Docs", now - 2)}}),
            rpc::Value(""));

  const auto all = FromJSON<HistoryArray>(
      FHistoryFunctions.Call(fn::GetHistory, {{P::TimeOffSet.name, 3}, {P::TimeType.name, ETL_Days}}).Text());
  EXPECT_EQ(all.Count(), 3) << "no Limit: every run of the window";
  const auto alice = FromJSON<HistoryArray>(
      FHistoryFunctions
          .Call(fn::GetHistory,
                {{P::TimeOffSet.name, 1}, {P::TimeType.name, ETL_Hours}, {P::LoginUsername.name, "Alice"}})
          .Text());
  // The filter "Alice" finds both "alice" and "ALICE", so user names match whatever their letter
  // case.
  EXPECT_EQ(alice.Count(), 2);
  const auto aliceDocs = FromJSON<HistoryArray>(FHistoryFunctions
                                                    .Call(fn::GetHistory, {{P::TimeOffSet.name, 1},
                                                                           {P::TimeType.name, ETL_Days},
                                                                           {P::LoginUsername.name, "alice"},
                                                                           {P::Profilename.name, "docs"}})
                                                    .Text());
  ASSERT_EQ(aliceDocs.Count(), 1);
  // The filter was "docs", but the answer carries the name as it was stored.
  EXPECT_EQ(aliceDocs[0].ProfileName, "Docs");

  // These calls take no time window, so bob's older run counts too. The two spellings of alice
  // count as one user, which makes two users, and Docs and Mail make two profiles.
  EXPECT_EQ(FromJSON<UserArray>(FHistoryFunctions.Call(fn::GetUserNames, {}).Text()).Count(), 2);
  EXPECT_EQ(FromJSON<ProfileArray>(FHistoryFunctions.Call(fn::GetProfileNames, {}).Text()).Count(), 2);
}

// A value outside its range must be refused by the handler itself. That is checked three ways: by
// the message, by the debug log of the store operations and by the rows left in the database
// files.
TEST_F(HistoryStatusHandlersTest, OutOfRangeUnitsAndLevelsAreRefusedBeforeTheStores) {
  struct Case {
    Registry* functions;
    wire::Function function;
    object params;
    const char* failure;
  } cases[] = {
      {&FHistoryFunctions, fn::GetHistory, {{P::TimeOffSet.name, 1}, {P::TimeType.name, 4}}, "Invalid TimeType: 4"},
      {&FHistoryFunctions,
       fn::DeleteHistory,
       {{P::TimeOffSet.name, 1}, {P::TimeType.name, -1}},
       "Invalid TimeType: -1"},
      {&FStatusFunctions,
       fn::GetStatus,
       {{P::TimeOffSet.name, 1}, {P::TimeType.name, 9}, {P::MaxLevel.name, 4}},
       "Invalid TimeType: 9"},
      {&FStatusFunctions, fn::DeleteStatus, {{P::TimeOffSet.name, 1}, {P::TimeType.name, 7}}, "Invalid TimeType: 7"},
      {&FStatusFunctions,
       fn::GetStatus,
       {{P::TimeOffSet.name, 1}, {P::MinLevel.name, 5}, {P::MaxLevel.name, 4}},
       "Invalid MinLevel: 5"},
      {&FStatusFunctions, fn::GetStatus, {{P::TimeOffSet.name, 1}, {P::MaxLevel.name, -2}}, "Invalid MaxLevel: -2"},
      {&FStatusFunctions,
       fn::AddStatus,
       {{P::StatusLevel.name, 5}, {P::StatusMessage.name, "x"}},
       "Invalid StatusLevel: 5"},
  };
  // Gives DeleteHistory a row it could remove. This is the one store call of the test that should
  // succeed, which is why AddHistory is not among the operations looked up in the log below.
  ASSERT_EQ(FHistoryFunctions.Call(fn::AddHistory, {{P::Details.name, RunJSON("alice", "Docs", NowUTC() - 0.01)}}),
            rpc::Value(""));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // the text after the offending value is left open. The second call to Failure runs only when the
  // check fails, to print the message.
  for (const Case& c : cases)
    EXPECT_EQ(Failure(*c.functions, c.function, c.params).rfind(c.failure, 0), 0u)
        << c.function.name << ": " << Failure(*c.functions, c.function, c.params);
  for (const char* operation : {"TDBHistory.GetHistory", "TDBHistory.DeleteHistory", "TDBStatus.Get",
                                "TDBStatus.DeleteExpiredStatus", "TDBStatus.AddStatus"})
    EXPECT_EQ(DebugLogCount(operation), 0) << "no store was asked: " << operation;
  // Counts through a separate connection to the file, so the result does not depend on what the
  // store under test reports.
  test::TOtherConnection history(File("history.db"));
  EXPECT_EQ(history.Scalar("SELECT COUNT(*) FROM VLMHistory"), 1);
  test::TOtherConnection status(File("status2.db"));
  EXPECT_EQ(status.Scalar("SELECT COUNT(*) FROM VLMStatus2 WHERE StatusMessage='x'"), 0);
}

TEST_F(HistoryStatusHandlersTest, BadRunRecordsAnswerInvalidObject) {
  // Three ways to be unreadable: text that is not JSON, JSON with a string where a number belongs,
  // and JSON that is an array instead of an object. They must give the same message, and none may
  // leave a row behind.
  for (const char* details : {"not json", R"({"Item":{"ProfileVersion":"seven"}})", R"([1,2])"})
    EXPECT_EQ(Failure(FHistoryFunctions, fn::AddHistory, {{P::Details.name, details}}), kInvalidObjectMessage)
        << details;
  test::TOtherConnection history(File("history.db"));
  EXPECT_EQ(history.Scalar("SELECT COUNT(*) FROM VLMHistory"), 0);
}

TEST_F(HistoryStatusHandlersTest, StatusAddGetAndDelete) {
  EXPECT_EQ(FStatusFunctions.Call(fn::AddStatus,
                                  {{P::StatusLevel.name, ESL_Warning}, {P::StatusMessage.name, "disk nearly full"}}),
            rpc::Value(""));
  {
    test::TOtherConnection db(File("status2.db"));
    // AddStatus is given no time, so an entry 8 days old has to be written straight into the
    // table, with its time as a Julian day. The six decimals of std::to_string keep that time to
    // about a tenth of a second.
    db.Exec("INSERT INTO VLMStatus2 VALUES (" + std::to_string(DateTimeToJulian(NowUTC() - 8)) + ", 'old', 3)");
  }
  const auto warnings = FromJSON<StatusArray>(
      FStatusFunctions
          .Call(fn::GetStatus,
                {{P::TimeOffSet.name, 10}, {P::TimeType.name, ETL_Days}, {P::MinLevel.name, 2}, {P::MaxLevel.name, 4}})
          .Text());
  // Both entries lie within 10 days and within levels 2 to 4. This shows that the old one can be
  // seen before it is deleted.
  EXPECT_EQ(warnings.Count(), 2);

  // The offset says how much to keep: with 7 days, the entry of 8 days ago goes and the new one
  // stays. Success is answered with null here, but with an empty string by AddStatus.
  EXPECT_EQ(FStatusFunctions.Call(fn::DeleteStatus, {{P::TimeOffSet.name, 7}, {P::TimeType.name, ETL_Days}}),
            rpc::Value(nullptr));
  const auto kept = FromJSON<StatusArray>(
      FStatusFunctions
          .Call(fn::GetStatus,
                {{P::TimeOffSet.name, 10}, {P::TimeType.name, ETL_Days}, {P::MinLevel.name, 2}, {P::MaxLevel.name, 4}})
          .Text());
  // The query is the same as before the deletion, so the missing entry was really deleted and not
  // just left out by a narrower window.
  ASSERT_EQ(kept.Count(), 1) << "the last 7 days stay";
  EXPECT_EQ(kept[0].StatusMessage, "disk nearly full");
}

}  // namespace
}  // namespace vlm
