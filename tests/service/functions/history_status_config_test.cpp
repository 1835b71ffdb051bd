// The history, status log and configuration functions: their registration, and the
// history and status handlers called directly on real stores.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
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

class Registry : public svc::FunctionRegistry {
 public:
  void Register(std::string name, Access access, svc::Handler handler) override {
    rows.emplace_back(std::move(name), access);
    handlers.push_back(std::move(handler));
  }
  rpc::Value Call(std::string_view aName, const object& aParams) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].first != aName) continue;
      svc::CallContext call;
      call.method = std::string(aName);
      call.params = rpc::Params(&aParams);
      return handlers[i](call);
    }
    throw std::logic_error("no function " + std::string(aName));
  }
  std::vector<std::pair<std::string, Access>> rows;
  std::vector<svc::Handler> handlers;
};

// The configuration functions only forward to the server core; the end-to-end tests
// run them against the real one. Registration needs none of it.
class NoCore : public svc::IServerCore {
 public:
  ConfigStructRecord ServiceConfig(bool) override { throw std::logic_error("unused"); }
  bool SetServiceConfig(const ConfigStructRecord&) override { throw std::logic_error("unused"); }
  bool IsLoggedIn(const svc::CallContext&, bool) override { throw std::logic_error("unused"); }
  TDBSessions& Sessions() override { throw std::logic_error("unused"); }
  std::string RestartFromCall(const svc::CallContext&) override { throw std::logic_error("unused"); }
};

TEST(HistoryStatusConfigModules, RegisterTheirNamesWithTheirAccess) {
  constexpr Access A = Access::AdminOnly, L = Access::LoggedIn;
  NoCore core;
  THistoryDataModule history(core);
  TStatusDataModule status(core);
  TConfigDataModule config(core);
  Registry h, s, c;
  history.Init(h);
  status.Init(s);
  config.Init(c);
  using Rows = std::vector<std::pair<std::string, Access>>;
  EXPECT_EQ(
      h.rows,
      (Rows{{"AddHistory", L}, {"DeleteHistory", A}, {"GetHistory", A}, {"GetUserNames", L}, {"GetProfileNames", L}}));
  EXPECT_EQ(s.rows, (Rows{{"AddStatus", A}, {"DeleteStatus", A}, {"GetStatus", A}}));
  EXPECT_EQ(c.rows, (Rows{{"GetConfig", L}, {"SetConfig", A}, {"RestartService", A}}));
}

// SetConfig stores nothing unless every value is in range, and then stores it as sent.
TEST(ConfigModule, SetConfigRefusesValuesOutOfRangeNamingThem) {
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
  const auto setConfig = [&](const std::string& aJSON) -> std::string {
    try {
      EXPECT_EQ(functions.Call("SetConfig", {{"NewConfig", aJSON}}), rpc::Value(true));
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
  const ConfigStructRecord usual{10, -1, 8100, 0, -1, -1, 0, false, -1, -1, 0};
  const auto with = [&](auto aChange) {
    ConfigStructRecord config = usual;
    aChange(config);
    return config;
  };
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
    EXPECT_EQ(error, c.error.empty() ? "" : "Invalid configuration: " + c.error) << ToJSON(wrapper);
    if (c.error.empty()) accepted.push_back(c.config);
  }
  // The empty text reads as a record of zeros.
  EXPECT_EQ(setConfig(""), "Invalid configuration: Port 0 is out of range (1 to 65535)");
  EXPECT_EQ(core.saved, accepted);
}

class HistoryStatusHandlersTest : public test::TStoreTest {
 protected:
  void SetUp() override {
    TStoreTest::SetUp();
    std::string error;
    DBStatus::DBConnect(error);
    ASSERT_EQ(error, "");
    DBHistory::DBConnect(error);
    ASSERT_EQ(error, "");
    FHistory.Init(FHistoryFunctions);
    FStatus.Init(FStatusFunctions);
  }
  void TearDown() override {
    DBHistory::DBDisconnect();
    DBStatus::DBDisconnect();
    TStoreTest::TearDown();
  }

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
  static std::string Failure(Functions& aFunctions, std::string_view aName, const object& aParams) {
    try {
      aFunctions.Call(aName, aParams);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  THistoryDataModule FHistory;
  TStatusDataModule FStatus;
  Registry FHistoryFunctions, FStatusFunctions;
};

TEST_F(HistoryStatusHandlersTest, AddListAndNameTheRuns) {
  const TDateTime now = NowUTC();
  EXPECT_EQ(FHistoryFunctions.Call("AddHistory", {{"Details", RunJSON("alice", "Docs", now - 0.01)}}), rpc::Value(""));
  EXPECT_EQ(FHistoryFunctions.Call("AddHistory", {{"Details", RunJSON("ALICE", "Mail", now - 0.02)}}), rpc::Value(""));
  EXPECT_EQ(FHistoryFunctions.Call("AddHistory", {{"Details", RunJSON("bob", "Docs", now - 2)}}), rpc::Value(""));

  const auto all =
      FromJSON<HistoryArray>(FHistoryFunctions.Call("GetHistory", {{"TimeOffSet", 3}, {"TimeType", ETL_Days}}).Text());
  EXPECT_EQ(all.Count(), 3) << "no Limit: every run of the window";
  const auto alice = FromJSON<HistoryArray>(
      FHistoryFunctions.Call("GetHistory", {{"TimeOffSet", 1}, {"TimeType", ETL_Hours}, {"LoginUsername", "Alice"}})
          .Text());
  EXPECT_EQ(alice.Count(), 2);
  const auto aliceDocs = FromJSON<HistoryArray>(
      FHistoryFunctions
          .Call("GetHistory",
                {{"TimeOffSet", 1}, {"TimeType", ETL_Days}, {"LoginUsername", "alice"}, {"Profilename", "docs"}})
          .Text());
  ASSERT_EQ(aliceDocs.Count(), 1);
  EXPECT_EQ(aliceDocs[0].ProfileName, "Docs");

  EXPECT_EQ(FromJSON<UserArray>(FHistoryFunctions.Call("GetUserNames", {}).Text()).Count(), 2);
  EXPECT_EQ(FromJSON<ProfileArray>(FHistoryFunctions.Call("GetProfileNames", {}).Text()).Count(), 2);
}

TEST_F(HistoryStatusHandlersTest, OutOfRangeUnitsAndLevelsAreRefusedBeforeTheStores) {
  struct Case {
    Registry* functions;
    const char* name;
    object params;
    const char* failure;
  } cases[] = {
      {&FHistoryFunctions, "GetHistory", {{"TimeOffSet", 1}, {"TimeType", 4}}, "Invalid TimeType: 4"},
      {&FHistoryFunctions, "DeleteHistory", {{"TimeOffSet", 1}, {"TimeType", -1}}, "Invalid TimeType: -1"},
      {&FStatusFunctions, "GetStatus", {{"TimeOffSet", 1}, {"TimeType", 9}, {"MaxLevel", 4}}, "Invalid TimeType: 9"},
      {&FStatusFunctions, "DeleteStatus", {{"TimeOffSet", 1}, {"TimeType", 7}}, "Invalid TimeType: 7"},
      {&FStatusFunctions, "GetStatus", {{"TimeOffSet", 1}, {"MinLevel", 5}, {"MaxLevel", 4}}, "Invalid MinLevel: 5"},
      {&FStatusFunctions, "GetStatus", {{"TimeOffSet", 1}, {"MaxLevel", -2}}, "Invalid MaxLevel: -2"},
      {&FStatusFunctions, "AddStatus", {{"StatusLevel", 5}, {"StatusMessage", "x"}}, "Invalid StatusLevel: 5"},
  };
  ASSERT_EQ(FHistoryFunctions.Call("AddHistory", {{"Details", RunJSON("alice", "Docs", NowUTC() - 0.01)}}),
            rpc::Value(""));
  for (const Case& c : cases)
    EXPECT_EQ(Failure(*c.functions, c.name, c.params).rfind(c.failure, 0), 0u)
        << c.name << ": " << Failure(*c.functions, c.name, c.params);
  for (const char* operation : {"TDBHistory.GetHistory", "TDBHistory.DeleteHistory", "TDBStatus.Get",
                                "TDBStatus.DeleteExpiredStatus", "TDBStatus.AddStatus"})
    EXPECT_EQ(DebugLogCount(operation), 0) << "no store was asked: " << operation;
  test::TOtherConnection history(File("history.db"));
  EXPECT_EQ(history.Scalar("SELECT COUNT(*) FROM VLMHistory"), 1);
  test::TOtherConnection status(File("status2.db"));
  EXPECT_EQ(status.Scalar("SELECT COUNT(*) FROM VLMStatus2 WHERE StatusMessage='x'"), 0);
}

TEST_F(HistoryStatusHandlersTest, BadRunRecordsAnswerInvalidObject) {
  for (const char* details : {"not json", R"({"Item":{"ProfileVersion":"seven"}})", R"([1,2])"})
    EXPECT_EQ(Failure(FHistoryFunctions, "AddHistory", {{"Details", details}}), kInvalidObjectMessage) << details;
  test::TOtherConnection history(File("history.db"));
  EXPECT_EQ(history.Scalar("SELECT COUNT(*) FROM VLMHistory"), 0);
}

TEST_F(HistoryStatusHandlersTest, StatusAddGetAndDelete) {
  EXPECT_EQ(FStatusFunctions.Call("AddStatus", {{"StatusLevel", ESL_Warning}, {"StatusMessage", "disk nearly full"}}),
            rpc::Value(""));
  {
    test::TOtherConnection db(File("status2.db"));
    db.Exec("INSERT INTO VLMStatus2 VALUES (" + std::to_string(DateTimeToJulian(NowUTC() - 8)) + ", 'old', 3)");
  }
  const auto warnings = FromJSON<StatusArray>(
      FStatusFunctions.Call("GetStatus", {{"TimeOffSet", 10}, {"TimeType", ETL_Days}, {"MinLevel", 2}, {"MaxLevel", 4}})
          .Text());
  EXPECT_EQ(warnings.Count(), 2);

  EXPECT_EQ(FStatusFunctions.Call("DeleteStatus", {{"TimeOffSet", 7}, {"TimeType", ETL_Days}}), rpc::Value(nullptr));
  const auto kept = FromJSON<StatusArray>(
      FStatusFunctions.Call("GetStatus", {{"TimeOffSet", 10}, {"TimeType", ETL_Days}, {"MinLevel", 2}, {"MaxLevel", 4}})
          .Text());
  ASSERT_EQ(kept.Count(), 1) << "the last 7 days stay";
  EXPECT_EQ(kept[0].StatusMessage, "disk nearly full");
}

}  // namespace
}  // namespace vlm
