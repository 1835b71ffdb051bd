// The history, status log and configuration functions of the real service: listings with
// their filters and the limit marker, deletes on both sides of the time boundary, the
// loaded and live configuration, a new configuration taking effect with a restart on a
// new port, and who may call which function.
#include "tests/support/service_process.h"
#include "tests/service/e2e/hardening_support.h"

#include "common/datetime.h"
#include "model/errors.h"
#include "model/json.h"
#include "model/wrappers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

constexpr const char* kMarker = "$VLMS$LIMIT$MARKER";

void LogIn(RpcClient& aClient, const std::string& aUser = "admin", const std::string& aPassword = "") {
  const auto result =
      FromJSON<LoginResult>(aClient.Result(fn::Login, {P::Username(aUser), P::Password(aPassword)}).Text());
  ASSERT_TRUE(result.Item.Success) << aUser;
}

std::string RunJSON(const std::string& aUser, const std::string& aProfile, TDateTime aStartUTC,
                    const std::string& aErrMsg = "done") {
  HistoryStruct run;
  run.Item.LoginUsername = aUser;
  run.Item.ProfileName = aProfile;
  run.Item.ComputerName = "pc-1";
  run.Item.ThreadStartTime = aStartUTC;
  run.Item.ErrMsg = aErrMsg;
  run.Item.BytesCopiedToDest = 5000000000;
  return ToJSON(run);
}

std::string ReadWhole(const std::filesystem::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A configuration that is in range but for the given values.
std::string ConfigJSON(std::int32_t aPort, std::int32_t aDeleteStartTimeSecs) {
  ConfigStruct config;
  config.Item = {10, -1, aPort, 0, aDeleteStartTimeSecs, -1, 0, false, -1, -1, 0};
  return ToJSON(config);
}

HistoryArray History(RpcClient& aClient, const rpc::Record& aParams) {
  return FromJSON<HistoryArray>(aClient.Result(fn::GetHistory, aParams).Text());
}

class HistoryStatusConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FClient = std::make_unique<RpcClient>(FService.Client());
    LogIn(*FClient);
  }

  void AddRun(const std::string& aUser, const std::string& aProfile, TDateTime aStartUTC,
              const std::string& aErrMsg = "done") {
    ASSERT_EQ(FClient->Result(fn::AddHistory, {P::Details(RunJSON(aUser, aProfile, aStartUTC, aErrMsg))}),
              rpc::Value(""));
  }

  ServiceProcess FService;
  std::unique_ptr<RpcClient> FClient;
};

TEST_F(HistoryStatusConfigTest, HistoryListingsFollowTheirFiltersAndLimits) {
  const TDateTime now = NowUTC();
  const double minute = 1.0 / 1440;
  AddRun("alice", "Docs", now - 40);  // outside every window below
  AddRun("alice", "Docs", now - 4 * minute, "first");
  AddRun("ALICE", "Mail", now - 3 * minute, "second");
  AddRun("alice", "docs", now - 2 * minute, "third");
  AddRun("bob", "Docs", now - 1 * minute, "fourth");
  RpcClient& c = *FClient;

  // Without "Limit" every run of the window comes back.
  EXPECT_EQ(History(c, {P::TimeOffSet(1), P::TimeType(ETL_Hours)}).Count(), 4);
  EXPECT_EQ(History(c, {P::TimeOffSet(60), P::TimeType(ETL_Days)}).Count(), 5);

  // Capped without filters: the newest Limit + 1 in ascending order, the last one marked.
  const HistoryArray capped = History(c, {P::Limit(2), P::TimeOffSet(1), P::TimeType(ETL_Hours)});
  ASSERT_EQ(capped.Count(), 3);
  EXPECT_EQ(capped[0].ErrMsg, "second");
  EXPECT_EQ(capped[1].ErrMsg, "third");
  EXPECT_EQ(capped[2].ErrMsg, kMarker);
  EXPECT_EQ(capped[2].LoginUsername, "bob");
  EXPECT_EQ(capped[2].BytesCopiedToDest, 5000000000);
  EXPECT_EQ(History(c, {P::Limit(4), P::TimeOffSet(1), P::TimeType(ETL_Hours)}).Count(), 4) << "exactly at the cap";

  // Filtered: every match comes back, the one at position Limit carries the marker.
  const HistoryArray alice =
      History(c, {P::Limit(2), P::TimeOffSet(1), P::TimeType(ETL_Days), P::LoginUsername("Alice")});
  ASSERT_EQ(alice.Count(), 3);
  int marked = 0;
  for (int i = 0; i < alice.Count(); ++i) marked += alice[i].ErrMsg == kMarker;
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(alice[2].ErrMsg, kMarker);
  EXPECT_EQ(
      History(c, {P::TimeOffSet(1), P::TimeType(ETL_Days), P::LoginUsername("alice"), P::Profilename("DOCS")}).Count(),
      2);
  EXPECT_EQ(History(c, {P::TimeOffSet(1), P::TimeType(ETL_Days), P::Profilename("Mail")}).Count(), 1);

  // The distinct names, without regard to case.
  EXPECT_EQ(FromJSON<UserArray>(c.Result(fn::GetUserNames).Text()).Count(), 2);
  EXPECT_EQ(FromJSON<ProfileArray>(c.Result(fn::GetProfileNames).Text()).Count(), 2);

  // Deleting removes the recent window that matches, and nothing older.
  EXPECT_EQ(c.Result(fn::DeleteHistory, {P::TimeOffSet(1), P::TimeType(ETL_Hours), P::Profilename("docs")}),
            rpc::Value(nullptr));
  const HistoryArray left = History(c, {P::TimeOffSet(60), P::TimeType(ETL_Days)});
  ASSERT_EQ(left.Count(), 2);
  EXPECT_EQ(History(c, {P::TimeOffSet(1), P::TimeType(ETL_Hours)})[0].ErrMsg, "second");
  EXPECT_EQ(c.Result(fn::DeleteHistory, {P::TimeOffSet(7), P::TimeType(ETL_Days)}), rpc::Value(nullptr));
  const HistoryArray old = History(c, {P::TimeOffSet(60), P::TimeType(ETL_Days)});
  ASSERT_EQ(old.Count(), 1) << "the 40-day-old run lies outside the last 7 days";
  EXPECT_EQ(old[0].ErrMsg, "done");
}

// More writers than the service has workers, some of whose rows are refused and end the
// shared transaction of their group: every call gets its own answer (the refused ones
// "Error: " and the failure), and every row answered as stored is in the database.
TEST_F(HistoryStatusConfigTest, ConcurrentRowsAreAnsweredEachWithItsOwnOutcome) {
  // On SQLite the rows of many concurrent calls are staged first (see history_store.h):
  // the staging table refuses them as well.
  if (!TestsOnPostgreSql()) {
    ASSERT_EQ(QueryStore(FService, "history.db",
                         "CREATE TRIGGER reject_staged BEFORE INSERT ON VLMHistoryRecent WHEN NEW.ProfileName = 'bad' "
                         "BEGIN SELECT RAISE(ROLLBACK, 'rejected'); END;"),
              std::vector<std::string>{});
  }
  ASSERT_EQ(QueryStore(FService, "history.db",
                       "CREATE TRIGGER reject BEFORE INSERT ON VLMHistory WHEN NEW.ProfileName = 'bad' "
                       "BEGIN SELECT RAISE(ROLLBACK, 'rejected'); END;",
                       "CREATE FUNCTION reject() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                       "IF NEW.ProfileName = 'bad' THEN RAISE EXCEPTION 'rejected'; END IF; RETURN NEW; END $$; "
                       "CREATE TRIGGER reject BEFORE INSERT ON VLMHistory FOR EACH ROW EXECUTE FUNCTION reject();"),
            std::vector<std::string>{});
  constexpr int kClients = 24, kRows = 6;
  std::atomic<int> stored{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      RpcClient client = FService.Client();
      LogIn(client);
      for (int i = 0; i < kRows; ++i) {
        const bool bad = (t + i) % 5 == 0;
        const rpc::Value answer =
            client.Result(fn::AddHistory, {P::Details(RunJSON("user" + std::to_string(t), bad ? "bad" : "good",
                                                              NowUTC() - 0.001, std::to_string(i)))});
        if (bad ? answer.Text().rfind("Error: ", 0) != 0 : answer != rpc::Value(""))
          ++wrong;
        else if (!bad)
          ++stored;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(History(*FClient, {P::TimeOffSet(1), P::TimeType(ETL_Days)}).Count(), stored.load());
  EXPECT_EQ(QueryStore(FService, "history.db", "SELECT count(*) FROM VLMHistory"),
            std::vector<std::string>{std::to_string(stored.load())});
}

TEST_F(HistoryStatusConfigTest, StatusAddListAndDeleteOlderMessages) {
  RpcClient& c = *FClient;
  EXPECT_EQ(c.Result(fn::AddStatus, {P::StatusLevel(ESL_Error), P::StatusMessage("before")}), rpc::Value(""));
  EXPECT_EQ(c.Result(fn::AddStatus, {P::StatusLevel(ESL_Warning), P::StatusMessage("quiet")}), rpc::Value(""));
  // Errors and worse (the service's own start-up notes are warnings and information).
  const rpc::Record warnings = {P::TimeOffSet(1), P::TimeType(ETL_Days), P::MinLevel(ESL_Error),
                                P::MaxLevel(ESL_Critical)};
  const auto Messages = [&](const rpc::Record& aParams) {
    std::vector<std::string> texts;
    for (const auto& row : FromJSON<StatusArray>(c.Result(fn::GetStatus, aParams).Text()))
      texts.push_back(row.StatusMessage);
    return texts;
  };
  EXPECT_EQ(Messages(warnings), std::vector<std::string>{"before"}) << "warnings lie below the range";

  // Keeping the last 7 days keeps everything written just now.
  EXPECT_EQ(c.Result(fn::DeleteStatus, {P::TimeOffSet(7), P::TimeType(ETL_Days)}), rpc::Value(nullptr));
  EXPECT_EQ(Messages(warnings), std::vector<std::string>{"before"});

  // Keeping nothing older than now removes it; what comes later stays.
  EXPECT_EQ(c.Result(fn::DeleteStatus, {P::TimeOffSet(0), P::TimeType(ETL_Seconds)}), rpc::Value(nullptr));
  EXPECT_EQ(c.Result(fn::AddStatus, {P::StatusLevel(ESL_Critical), P::StatusMessage("after")}), rpc::Value(""));
  EXPECT_EQ(Messages(warnings), std::vector<std::string>{"after"});

  // Capped: the newest Limit + 1 in ascending order, the last one marked.
  EXPECT_EQ(c.Result(fn::AddStatus, {P::StatusLevel(ESL_Error), P::StatusMessage("later")}), rpc::Value(""));
  EXPECT_EQ(c.Result(fn::AddStatus, {P::StatusLevel(ESL_Error), P::StatusMessage("latest")}), rpc::Value(""));
  rpc::Record capped = warnings;
  capped.push_back(P::Limit(2));
  EXPECT_EQ(Messages(capped), (std::vector<std::string>{"after", "later", kMarker}));
}

TEST_F(HistoryStatusConfigTest, BadParametersAnswerClearErrorsAndChangeNothing) {
  RpcClient& c = *FClient;
  const std::string port = FService.SettingsValue("Port");
  const std::string settings = ReadWhole(FService.SettingsFile());
  struct Case {
    wire::Function function;
    rpc::Record params;
    const char* error;
  };
  const std::vector<Case> cases = {
      {fn::SetConfig, {P::NewConfig("{\"Item\":{\"Port\":")}, kInvalidObjectMessage},
      {fn::SetConfig, {P::NewConfig(R"({"Item":{"Port":"eighty"}})")}, kInvalidObjectMessage},
      // The empty text reads as a record of zeros: no port to listen on.
      {fn::SetConfig, {P::NewConfig("")}, "Invalid configuration: Port 0 is out of range (1 to 65535)"},
      {fn::SetConfig,
       {P::NewConfig(ConfigJSON(8100, 90000))},
       "Invalid configuration: DeleteStartTimeSecs 90000 is out of range (-1 for off, or 0 to 86399 seconds after "
       "midnight)"},
      {fn::AddHistory, {P::Details("[]")}, kInvalidObjectMessage},
      {fn::GetHistory, {P::TimeOffSet(1), P::TimeType(4)}, "Invalid TimeType: 4"},
      {fn::DeleteHistory, {P::TimeOffSet(1), AnyKind(P::TimeType, "days"), P::Profilename("x")}, nullptr},
      {fn::DeleteStatus, {P::TimeOffSet(1), P::TimeType(-3)}, "Invalid TimeType: -3"},
      {fn::GetStatus, {P::TimeOffSet(1), P::TimeType(3), P::MaxLevel(5)}, "Invalid MaxLevel: 5"},
      {fn::AddStatus, {P::StatusLevel(17), P::StatusMessage("x")}, "Invalid StatusLevel: 17"},
  };
  for (const Case& k : cases) {
    const rpc::Reply reply = c.Call(k.function, k.params);
    if (k.error == nullptr) {
      // "days" read as a number is 0: seconds, a valid unit.
      EXPECT_FALSE(reply.isError) << k.function.name << ": " << reply.error;
      continue;
    }
    ASSERT_TRUE(reply.isError) << k.function.name;
    EXPECT_EQ(reply.error.rfind(k.error, 0), 0u) << k.function.name << ": " << reply.error;
  }
  EXPECT_EQ(FService.SettingsValue("Port"), port);
  EXPECT_EQ(ReadWhole(FService.SettingsFile()), settings);
  EXPECT_EQ(FromJSON<HistoryArray>(c.Result(fn::GetHistory, {P::TimeOffSet(1), P::TimeType(ETL_Days)}).Text()).Count(),
            0);
}

TEST_F(HistoryStatusConfigTest, AnOrdinaryUserCallsOnlyTheFunctionsForEveryUser) {
  UserStruct user;
  user.Item.Username = "operator";
  user.Item.ClearPassword = "secret";
  user.Item.Roles = "user";
  user.Item.SecurityProfile = "AllAccess";
  ASSERT_EQ(FClient->Result(fn::AddUser, {P::Details(ToJSON(user))}), rpc::Value(""));

  RpcClient anonymous = FService.Client();
  EXPECT_EQ(anonymous.Error(fn::GetConfig), kNotLoggedInMessage);

  RpcClient op = FService.Client();
  LogIn(op, "operator", "secret");
  for (const wire::Function& function :
       std::initializer_list<wire::Function>{fn::DeleteHistory, fn::GetHistory, fn::GetFleetHealth, fn::AddStatus,
                                             fn::DeleteStatus, fn::GetStatus, fn::SetConfig, fn::RestartService})
    EXPECT_EQ(op.Error(function, {P::TimeOffSet(1), P::TimeType(ETL_Days)}),
              fmt::format("You must be an administrator to use this function ({}) of the server", function.name));

  EXPECT_EQ(op.Result(fn::AddHistory, {P::Details(RunJSON("operator", "Docs", NowUTC()))}), rpc::Value(""));
  EXPECT_EQ(FromJSON<UserArray>(op.Result(fn::GetUserNames).Text()).Count(), 1);
  EXPECT_EQ(FromJSON<ProfileArray>(op.Result(fn::GetProfileNames).Text()).Count(), 1);
  EXPECT_EQ(FromJSON<ConfigStruct>(op.Result(fn::GetConfig).Text()).Item.Port, FService.Port());
  EXPECT_TRUE(FService.Running()) << "RestartService was refused, not run";
}

TEST_F(HistoryStatusConfigTest, GetConfigReportsTheLoadedOrTheLiveSettings) {
  // A service whose stored configuration differs from what it runs with.
  ServiceProcess service({.settings = {{"MaxThreads", "3"},
                                       {"MaxSessions", "12"},
                                       {"DeleteOlderThan", "30"},
                                       {"DeleteStartTime", "7200"},
                                       {"DeleteEndTime", "10800"},
                                       {"DoDBBackup", "1"},
                                       {"DBBackupStartTime", "3600"},
                                       {"DBBackupEndTime", "5400"},
                                       {"LastDBPrune", "2024-05-10T00:05:00Z"}}});
  RpcClient c = service.Client();
  LogIn(c);
  const ConfigStructRecord loaded = FromJSON<ConfigStruct>(c.Result(fn::GetConfig, {P::Runtime(false)}).Text()).Item;
  EXPECT_EQ(loaded.MaxThreads, 3);
  EXPECT_EQ(loaded.MaxSessions, 12);
  EXPECT_EQ(loaded.Port, service.Port());
  EXPECT_EQ(loaded.DeleteOlderThanDays, 30);
  EXPECT_EQ(loaded.DeleteStartTimeSecs, 7200);
  EXPECT_EQ(loaded.DeleteEndTimeSecs, 10800);
  EXPECT_TRUE(loaded.DoDBBackup);
  EXPECT_EQ(loaded.BackupStartTimeSecs, 3600);
  EXPECT_EQ(loaded.BackupEndTimeSecs, 5400);
  EXPECT_EQ(LocalToEpochMs(loaded.LastDBPruneTime), LocalToEpochMs(*ParseISO8601ToLocal("2024-05-10T00:05:00Z")));

  ConfigStructRecord live = loaded;
  live.MaxThreads = 10;
  live.LastDBPruneTime = 0;
  live.LastDBBackupTime = 0;
  const ConfigStructRecord runtime = FromJSON<ConfigStruct>(c.Result(fn::GetConfig, {P::Runtime(true)}).Text()).Item;
  EXPECT_EQ(runtime, live);
}

TEST_F(HistoryStatusConfigTest, GetConfigAnswersWhatWasSavedAndWithRuntimeWhatIsInForce) {
  // Started without a session cap, pruning or backup.
  RpcClient& c = *FClient;
  ServiceProcess& service = FService;
  const auto getConfig = [&](bool aRuntime) {
    return FromJSON<ConfigStruct>(c.Result(fn::GetConfig, {P::Runtime(aRuntime)}).Text()).Item;
  };
  const ConfigStructRecord started = getConfig(true);

  ConfigStruct saved;
  saved.Item = getConfig(false);
  saved.Item.MaxSessions = 1;
  saved.Item.DeleteOlderThanDays = 30;
  saved.Item.DeleteStartTimeSecs = 3600;
  saved.Item.DeleteEndTimeSecs = 7200;
  saved.Item.DoDBBackup = true;
  saved.Item.BackupStartTimeSecs = -1;  // off
  saved.Item.BackupEndTimeSecs = -1;
  ASSERT_EQ(c.Result(fn::SetConfig, {P::NewConfig(ToJSON(saved))}), rpc::Value(true));

  // Read back, the form shows what was saved, so saving it again keeps it.
  const ConfigStructRecord reread = getConfig(false);
  EXPECT_EQ(reread.MaxSessions, 1);
  EXPECT_EQ(reread.DeleteOlderThanDays, 30);
  EXPECT_EQ(reread.DeleteStartTimeSecs, 3600);
  EXPECT_EQ(reread.DeleteEndTimeSecs, 7200);
  EXPECT_TRUE(reread.DoDBBackup);
  EXPECT_EQ(reread.BackupStartTimeSecs, -1);
  EXPECT_EQ(reread.BackupEndTimeSecs, -1);
  EXPECT_EQ(reread.Port, service.Port());

  // With Runtime the values of the start are still in force, and they are what the
  // service works with: the saved cap of one session does not hold back logins yet.
  EXPECT_EQ(getConfig(true), started);
  UserStruct user;
  user.Item.Username = "operator";
  user.Item.ClearPassword = "secret";
  user.Item.Roles = "user";
  user.Item.SecurityProfile = "AllAccess";
  ASSERT_EQ(c.Result(fn::AddUser, {P::Details(ToJSON(user))}), rpc::Value(""));
  RpcClient first = service.Client();
  LogIn(first, "operator", "secret");
  RpcClient second = service.Client();
  LogIn(second, "operator", "secret");
}

TEST_F(HistoryStatusConfigTest, NewSettingsTakeEffectWithARestartOnTheNewPort) {
  RpcClient& c = *FClient;
  const ConfigStructRecord before = FromJSON<ConfigStruct>(c.Result(fn::GetConfig).Text()).Item;
  ConfigStructRecord next = before;
  next.Port = FreeLoopbackPort();
  next.MaxThreads = 4;
  next.MaxSessions = 9;
  next.DeleteOlderThanDays = 14;
  next.DeleteStartTimeSecs = -1;
  next.DeleteEndTimeSecs = 3600;
  next.LastDBPruneTime = 45000;  // not stored
  ConfigStruct wrapper;
  wrapper.Item = next;
  ASSERT_EQ(c.Result(fn::SetConfig, {P::NewConfig(ToJSON(wrapper))}), rpc::Value(true));
  EXPECT_EQ(FService.SettingsValue("Port"), std::to_string(next.Port));
  EXPECT_EQ(FromJSON<ConfigStruct>(c.Result(fn::GetConfig).Text()).Item.Port, next.Port) << "the saved port";
  EXPECT_EQ(FromJSON<ConfigStruct>(c.Result(fn::GetConfig, {P::Runtime(true)}).Text()).Item.Port, before.Port)
      << "in force until a restart";

  // Another logged-in caller keeps calling on the old port while the server restarts:
  // each call is answered or refused, and the service stays up.
  RpcClient other = FService.Client();
  LogIn(other);
  other.SetTimeout(std::chrono::seconds(20));
  std::atomic<bool> restarted{false};
  std::atomic<int> answered{0}, refused{0};
  std::thread caller([&] {
    while (!restarted) {
      try {
        const rpc::Reply reply = other.Call(fn::GetConfig);
        (reply.isError ? refused : answered)++;
      } catch (const std::runtime_error&) {
        ++refused;  // the listener went away under the call
        other.Disconnect();
        std::this_thread::yield();
      }
    }
  });
  const rpc::Value result = c.Result(fn::RestartService);
  restarted = true;
  caller.join();
  EXPECT_EQ(result, rpc::Value("")) << "the restart's reply reaches its caller";
  EXPECT_GT(answered + refused, 0);
  ASSERT_TRUE(FService.Running()) << FService.Output();

  // The old port is closed; the new one serves the new settings, with fresh sessions.
  RpcClient oldPort = FService.Client();
  EXPECT_THROW(oldPort.Call(fn::Version), std::runtime_error);
  RpcClient moved("127.0.0.1", static_cast<std::uint16_t>(next.Port));
  EXPECT_EQ(moved.Error(fn::GetConfig), kNotLoggedInMessage);
  LogIn(moved);
  const ConfigStructRecord loaded = FromJSON<ConfigStruct>(moved.Result(fn::GetConfig).Text()).Item;
  EXPECT_EQ(loaded.Port, next.Port);
  EXPECT_EQ(loaded.MaxThreads, 4);
  EXPECT_EQ(loaded.MaxSessions, 9);
  EXPECT_EQ(loaded.DeleteOlderThanDays, 14);
  EXPECT_EQ(loaded.DeleteStartTimeSecs, -1);
  EXPECT_EQ(loaded.DeleteEndTimeSecs, 3600);
  EXPECT_NE(loaded.LastDBPruneTime, 45000);
  const ConfigStructRecord runtime =
      FromJSON<ConfigStruct>(moved.Result(fn::GetConfig, {P::Runtime(true)}).Text()).Item;
  EXPECT_EQ(runtime.Port, next.Port);
  EXPECT_EQ(runtime.MaxThreads, 10);
  // The restart is traced as a warning.
  const std::string log = FService.DebugLog();
  const auto trace = log.find("TConfigDataModule.F_RestartServiceExecute");
  ASSERT_NE(trace, std::string::npos);
  const auto lineStart = log.rfind('\n', trace);
  EXPECT_EQ(log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, 3), "{2}");
}

}  // namespace
}  // namespace vlm::test
