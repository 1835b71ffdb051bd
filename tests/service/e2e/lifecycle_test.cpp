// The service process from start to stop: the start result and start-up message, a
// start that fails, a port that is taken, the status page, the configuration in force,
// restarts and a clean stop.
#include "tests/support/service_process.h"

#include "model/json.h"
#include "model/wrappers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

using namespace std::chrono_literals;

// A refused login is an ordinary reply whose text lacks the success flag, so the text itself has
// to be checked. The fatal assertion leaves only this helper: a test that calls it carries on
// after a failure.
void Login(RpcClient& client, const std::string& user = "admin", const std::string& password = "") {
  auto result = client.Result(fn::Login, {P::Username(user), P::Password(password)});
  ASSERT_NE(result.Text().find(R"("Success":true)"), std::string::npos) << result.Text();
}

// "05/03/2024 14:07:00: <message>" in any short date and long time form.
bool IsStartupMessage(const std::string& stored, const std::string& message) {
  // The colons inside the time are followed by digits, so the first colon with a space after it
  // ends the time stamp. In "05/03/2024 14:07:00: HTTP port 80" it is found at 19 and the message
  // starts at 21. Later occurrences inside the message do no harm.
  auto pos = stored.find(": ");
  return pos != std::string::npos && pos >= 8 && stored.substr(pos + 2) == message;
}

TEST(LifecycleTest, StartReportsThePortAndSigtermStopsCleanly) {
  ServiceProcess service;
  auto port = std::to_string(service.Port());
  EXPECT_TRUE(IsStartupMessage(service.SettingsValue("StartupMsg"), "HTTP port " + port))
      << service.SettingsValue("StartupMsg");
  EXPECT_NE(service.Output().find("Listening on [::]:" + port), std::string::npos) << service.Output();

  EXPECT_EQ(service.Stop(), 0);
  // The same setting that held the port message is overwritten by the stop, and it is read here
  // after the process has ended.
  EXPECT_TRUE(IsStartupMessage(service.SettingsValue("StartupMsg"), "Service stopped"));
  EXPECT_NE(service.Output().find("Stopped."), std::string::npos);
  auto log = service.DebugLog();
  for (const char* line :
       {"TServerDataModule.StartVLMServer - getting settings...",
        "TServerDataModule.StartVLMServer - connecting to DB...", "TServerDataModule.StartVLMServer - setting up DB...",
        "TServerDataModule.StartVLMServer - modules...", "TServerDataModule.StartVLMServer - starting to listen...",
        "TServerDataModule.HttpServerListenStart", "TServerDataModule.StartVLMServer, Started",
        "TServerDataModule.StopVLMServer, 0", "TServerDataModule.HttpServerListenStop"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // find gives the first occurrence, so these two checks compare where the steps first appear in
  // the log. A missing line gives npos, which could satisfy the right-hand side; the loop above
  // has already reported that case.
  EXPECT_LT(log.find("- connecting to DB..."), log.find("- setting up DB..."));
  EXPECT_LT(log.find("- modules..."), log.find("- starting to listen..."));
}

TEST(LifecycleTest, StoreThatCannotBeOpenedFailsTheStartWithItsMessage) {
  VLM_SKIP_ON_POSTGRESQL("a folder where the SQLite file belongs blocks the store");
  struct Case {
    const char* file;
    const char* prefix;
  } cases[] = {
      {"status2.db", "Unable to create or open server status database: "},
      {"sessions2.db", "Unable to create or open sessions database: "},
      {"users.db", "Unable to create or open users database: "},
      {"uniqueLYNX.db", "Unable to create or open Velmora Lynx unique instances database: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The process is not started yet, because the blocking folder must exist before the service
    // tries to open its databases.
    ServiceProcess service({.settings = {}, .start = false});
    // A folder where the database file belongs: SQLite cannot open it.
    std::filesystem::create_directories(service.DataFolder() / c.file / "blocked");
    service.Launch();
    // An empty result means the process was still running when the wait ran out; the assertion
    // below must hold before the status is dereferenced.
    auto status = service.WaitForExit(kTestPatience);
    ASSERT_TRUE(status.has_value()) << "the service keeps running";
    EXPECT_NE(*status, 0);

    auto stored = service.SettingsValue("StartupMsg");
    auto pos = stored.find(": Service FAILED to start: ");
    ASSERT_NE(pos, std::string::npos) << stored;
    auto reason = stored.substr(pos + std::string(": Service FAILED to start: ").size());
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // reason begins with the prefix.
    EXPECT_EQ(reason.rfind(c.prefix, 0), 0u) << reason;
    EXPECT_GT(reason.size(), std::string(c.prefix).size());  // SQLite's message follows
    // The reason taken from the stored setting is looked for word for word in the console output
    // and in the debug log, so all three must agree.
    EXPECT_NE(service.Output().find("Service FAILED to start: " + reason), std::string::npos) << service.Output();
    EXPECT_NE(service.DebugLog().find("TServerDataModule.StartVLMServer, Failed, " + reason), std::string::npos);
  }
}

// A listening IPv4 socket on all addresses at the port.
int Occupy(std::uint16_t port) {
  // The caller owns the returned descriptor and must close it; -1 means the port could not be
  // taken. Close-on-exec keeps a program started later from inheriting the socket, which would
  // hold the port even after the test closes its own copy.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  // The order matters: a failed socket call ends the condition before bind or listen can see an
  // invalid descriptor.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(LifecycleTest, PortInUseIsRetriedUntilItIsFree) {
  ServiceProcess service({.settings = {}, .start = false});
  // The port is known before the process runs, so it can be taken first and the service's first
  // attempt to listen is bound to meet it occupied.
  int blocker = Occupy(service.Port());
  ASSERT_GE(blocker, 0);
  service.Launch();

  // The start itself succeeds; listening fails and is retried.
  bool noted = false;
  // Polls until both the listen error is in the debug log and the start is in the output, or the
  // patience runs out. Waiting for both proves that the start finished although the port was
  // taken.
  for (auto giveUp = std::chrono::steady_clock::now() + kTestPatience;
       !noted && std::chrono::steady_clock::now() < giveUp;) {
    noted = service.DebugLog().find("TServerDataModule.HttpServerListenError ERtcSocketError, ") != std::string::npos &&
            service.Output().find("started") != std::string::npos;
    if (!noted) std::this_thread::sleep_for(50ms);
  }
  ::close(blocker);
  // Checked only after the blocker is closed, so a failure here does not leave the port occupied.
  ASSERT_TRUE(noted) << service.Output();
  EXPECT_TRUE(service.Running());
  // The stored message names the port as after a normal start; the listening failure shows up only
  // in the output and the log.
  EXPECT_TRUE(IsStartupMessage(service.SettingsValue("StartupMsg"), "HTTP port " + std::to_string(service.Port())));
  EXPECT_NE(service.Output().find("Not listening: Unable to listen on port"), std::string::npos) << service.Output();

  ASSERT_TRUE(service.WaitUntilAnswers(kTestPatience)) << service.Output();
  EXPECT_NE(service.DebugLog().find("TServerDataModule.HttpServerRestart"), std::string::npos);
  EXPECT_FALSE(service.Client().Call(fn::Version).isError);
}

TEST(LifecycleTest, StatusPageShowsVersionSessionsStartAndConnections) {
  ServiceProcess service({.settings = {{"MaxSessions", "5"}}});
  auto admin = service.Client();
  Login(admin);
  auto idle = service.Client();
  idle.Call(fn::Version);  // a session without a login

  auto page = admin.Request("GET", "/STATUS");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  // The time stamp, the connection counts and the certificate digest vary, so they are patterns.
  // The digest is one hex pair plus 31 more with colons, 32 bytes in all. The session without a
  // login is why the current count is 1 while the total is 2.
  std::regex shape(
      "<html><header></header><body>VLMService V2\\.19\\.1\\.1<br>"
      "Maximum Sessions = 5<br>Current Sessions = 1<br>"
      "Startup Result = [^<]+: HTTP port " +
      std::to_string(service.Port()) +
      "<br>"
      "Total Sessions Count = 2<br>Total Sessions Locked = 0<br>Total Sessions Unlocked = 2<br>"
      "Total Connection Count = (\\d+)<br>Total Client Connection Count = 0<br>"
      "Total Server Connection Count = (\\d+)<br>"
      "TLS Certificate SHA-256 = [0-9A-F]{2}(?::[0-9A-F]{2}){31}<br>" +
      // A service on PostgreSQL is a node among those that share its schema, the only one
      // here: it runs the maintenance.
      (TestsOnPostgreSql() ? "Node = [^<]+:" + std::to_string(service.Port()) +
                                 "<br>Nodes Alive = 1 \\(heartbeat within \\d+ s\\)<br>"
                                 "Maintenance On This Node = yes<br>"
                           : std::string()) +
      "</body></html>");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(page.body, match, shape)) << page.body;
  // The first group is the total and the second the server connections; with the client count
  // fixed at 0 they have to be equal.
  EXPECT_EQ(match[1], match[2]);
  EXPECT_GE(std::stoi(match[1]), 2);  // the two clients' kept-alive connections
}

TEST(LifecycleTest, StatusPageWithoutASessionCapShowsMinusOne) {
  ServiceProcess service;
  auto page = service.Client().Request("GET", "/status").body;
  EXPECT_NE(page.find("Maximum Sessions = -1<br>Current Sessions = 0<br>"), std::string::npos) << page;
}

TEST(LifecycleTest, RuntimeConfigurationShowsWhatIsInForce) {
  ServiceProcess service(
      {.settings = {{"MaxThreads", "3"}, {"MaxSessions", "7"}, {"LastDBPrune", "2024-03-05T14:07:00Z"}}});
  auto admin = service.Client();
  Login(admin);
  auto stored = FromJSON<ConfigStruct>(admin.Result(fn::GetConfig, {P::Runtime(false)}).Text()).Item;
  EXPECT_EQ(stored.MaxThreads, 3);
  EXPECT_GT(stored.LastDBPruneTime, 1.0);
  auto runtime = FromJSON<ConfigStruct>(admin.Result(fn::GetConfig, {P::Runtime(true)}).Text()).Item;
  // The settings file says 3, yet the value in force is 10: the runtime view does not simply
  // repeat what is stored. The prune time, stored above, likewise reads 0 here.
  EXPECT_EQ(runtime.MaxThreads, 10);
  EXPECT_EQ(runtime.Port, service.Port());
  EXPECT_EQ(runtime.MaxSessions, 7);
  EXPECT_EQ(runtime.LastDBPruneTime, 0.0);
  EXPECT_EQ(runtime.LastDBBackupTime, 0.0);
}

TEST(LifecycleTest, RestartAppliesNewSettingsAndEndsEverySession) {
  ServiceProcess service;
  auto admin = service.Client();
  Login(admin);
  // The whole configuration is read, one field changed and everything sent back, so the other
  // settings keep their values.
  auto config = FromJSON<ConfigStruct>(admin.Result(fn::GetConfig).Text());
  config.Item.MaxSessions = 4;
  EXPECT_TRUE(admin.Result(fn::SetConfig, {P::NewConfig(ToJSON(config))}).Boolean());
  // Saved at once, but not in force before the restart.
  EXPECT_EQ(FromJSON<ConfigStruct>(admin.Result(fn::GetConfig).Text()).Item.MaxSessions, 4);
  EXPECT_EQ(FromJSON<ConfigStruct>(admin.Result(fn::GetConfig, {P::Runtime(true)}).Text()).Item.MaxSessions, -1);

  auto other = service.Client();
  Login(other);
  EXPECT_EQ(admin.Result(fn::RestartService).Text(), "");  // the caller's own reply arrives

  // On PostgreSQL the sessions are those of every node of the database and outlive the
  // restart of one.
  if (TestsOnPostgreSql()) {
    EXPECT_FALSE(other.Call(fn::GetUsers).isError);
  } else {
    EXPECT_EQ(other.Error(fn::GetUsers), "You must login first or your session has expired");
  }
  // Where the restart ended the sessions, the administrator needs a new login before reading the
  // configuration again.
  Login(admin);
  EXPECT_EQ(FromJSON<ConfigStruct>(admin.Result(fn::GetConfig, {P::Runtime(true)}).Text()).Item.MaxSessions, 4);
  EXPECT_TRUE(IsStartupMessage(service.SettingsValue("StartupMsg"), "HTTP port " + std::to_string(service.Port())));
  // The restart logs its stop with -1, while the stop by signal in the first test logs 0.
  EXPECT_NE(service.DebugLog().find("TServerDataModule.StopVLMServer, -1"), std::string::npos);
}

TEST(LifecycleTest, RestartWhileOtherCallsRunLeavesEveryCallAnsweredOrCleanlyRefused) {
  ServiceProcess service;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::string> unexpected;
  std::mutex unexpectedLock;
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop variable changes while the threads run; the
    // rest is shared by reference. The flag and the counter are atomic, and the list of errors is
    // written under its mutex.
    callers.emplace_back([&, i] {
      auto client = service.Client();
      client.SetTimeout(20s);
      while (!stop) {
        try {
          // Odd threads ask for the version and even ones log in, so restarts meet both kinds of
          // call.
          auto reply =
              client.Call(i % 2 ? wire::Function(fn::Version) : fn::Login, {P::Username("admin"), P::Password("")});
          if (!reply.isError)
            ++answered;
          else if (reply.error != "The server is stopping or restarting; please try again") {
            std::lock_guard lock(unexpectedLock);
            unexpected.push_back(reply.error);
          }
        } catch (const std::exception&) {
          // The connection was closed by the restart: a new one is opened next time.
          client.Disconnect();
        }
      }
    });
  }
  auto admin = service.Client();
  Login(admin);
  // Each restart comes once the callers have had more calls answered since the last one.
  bool callersAnswered = true;
  for (int round = 0; round < 3; ++round) {
    const int before = answered.load();
    // Waits for six more answers from all callers together, not one from each: with 40 before, the
    // loop ends at 46 or at the deadline.
    for (auto giveUp = std::chrono::steady_clock::now() + kTestPatience;
         answered.load() < before + 6 && std::chrono::steady_clock::now() < giveUp;)
      std::this_thread::sleep_for(10ms);
    callersAnswered = answered.load() >= before + 6;
    // Leaving the loop still reaches the stop flag and the joins; the failure is reported after
    // them.
    if (!callersAnswered) break;
    ASSERT_EQ(admin.Result(fn::RestartService).Text(), "");
    // A restart can end the administrator's session, and the next round's restart call needs one
    // that is logged in.
    Login(admin);
  }
  stop = true;
  // Once every thread has been joined, the error list can be read below without its mutex.
  for (auto& t : callers) t.join();
  EXPECT_TRUE(callersAnswered) << "the callers are no longer answered";
  // The streamed text is evaluated only when the check fails, so front is never called on an empty
  // list.
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(service.Running());
  EXPECT_FALSE(service.Client().Call(fn::Version).isError);
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
}  // namespace vlm::test
