// Two service nodes on one private PostgreSQL cluster behind HAProxy (round robin, no
// stickiness): 50 clients log in and keep calling while one node is killed with SIGKILL
// and started again. No acknowledged write is lost, no client is logged out, every call
// a node answers succeeds (a call in flight on the killed node fails at the connection
// level and is sent again), and the maintenance moves to the survivor.
//
// The clients call for 30 seconds; VLM_TEST_NODES_SECONDS shortens that (not below 5).
// Skipped when PostgreSQL or HAProxy is not installed.
//
// The fleet health of two nodes (no proxy needed): the runs stored through either node
// count on both, a delete through one rebuilds the other, and each change is reported
// once, by the node that runs the maintenance, also after it died and the other took over.
#include "tests/support/haproxy.h"
#include "tests/support/https_test_server.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

#include "common/datetime.h"
#include "model/json.h"
#include "model/wire_contract.h"
#include "model/wrappers.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 50;

std::chrono::seconds CallingTime() {
  const char* text = std::getenv("VLM_TEST_NODES_SECONDS");
  const int seconds = text ? std::atoi(text) : 30;
  return std::chrono::seconds(std::max(seconds, 5));
}

// Waits until aDone holds, asking again and again; false after the test's patience.
bool WaitFor(const std::function<bool()>& aDone) {
  for (auto giveUp = Clock::now() + kTestPatience; Clock::now() < giveUp;) {
    if (aDone()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return aDone();
}

// The status page at the port; "" when it does not answer.
std::string StatusPage(std::uint16_t aPort) {
  try {
    RpcClient client("127.0.0.1", aPort);
    client.SetTimeout(10s);
    auto answer = client.Request("GET", "/STATUS");
    return answer.status == 200 ? answer.body : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

bool StatusSays(std::uint16_t aPort, std::string_view aText) {
  return StatusPage(aPort).find(aText) != std::string::npos;
}

// HAProxy in front of the nodes on a loopback port: round robin for every request, the
// server side closed after each answer, a node checked on /STATUS every 200 ms, and a
// connection that cannot be made sent to the other node.
class TNodesProxy {
 public:
  TNodesProxy(const std::string& aProgram, const TempDir& aDir, const std::vector<std::uint16_t>& aNodes)
      : FPort(FreeLoopbackPort()), FProcess(aProgram, aDir, Config(FPort, aNodes)) {}

  bool Started() const { return FProcess.Started(); }
  std::uint16_t Port() const { return FPort; }

 private:
  static std::string Config(std::uint16_t aPort, const std::vector<std::uint16_t>& aNodes) {
    std::string config = fmt::format(
        "global\n  maxconn 2000\n"
        "defaults\n  mode http\n  timeout connect 5s\n  timeout client 300s\n  timeout server 300s\n"
        "  retries 3\n  option redispatch 1\n  option http-server-close\n"
        "frontend vlm\n  bind 127.0.0.1:{}\n  default_backend nodes\n"
        "backend nodes\n  balance roundrobin\n  option httpchk GET /STATUS\n"
        "  default-server inter 200ms fall 1 rise 1\n",
        aPort);
    for (std::size_t i = 0; i < aNodes.size(); ++i)
      config += fmt::format("  server node{} 127.0.0.1:{} check\n", i, aNodes[i]);
    return config;
  }

  std::uint16_t FPort;
  THaproxy FProcess;
};

// One client of the proxy on a thread of its own: logs in as the administrator, then
// writes a status row and asks for its session, again and again, until told to stop.
class TClient {
 public:
  TClient(int aNumber, std::uint16_t aProxyPort) : FNumber(aNumber), FClient("127.0.0.1", aProxyPort) {}

  void Run(const std::atomic<bool>& aStop) {
    auto login = Call(fn::Login, {P::Username("admin"), P::Password("")});
    if (!login || login->isError || login->result.Text().find(R"("Success":true)") == std::string::npos)
      return Fail("login: " + (login ? login->isError ? login->error : login->result.Text() : "no answer"));
    FSession = FClient.SessionID();
    FLoggedIn = true;
    for (int write = 0; !aStop.load(); ++write) {
      const std::string message = fmt::format("nodes test: client {} write {}", FNumber, write);
      auto added = Call(fn::AddStatus, {P::StatusLevel(1), P::StatusMessage(message)});
      if (!added) return;
      if (added->isError) return Fail("AddStatus: " + added->error);
      FAcknowledged.push_back(message);
      ++FAnswered;
      auto mine = Call(fn::MySessionID, {});
      if (!mine) return;
      if (mine->isError) return Fail("MySessionID: " + mine->error);
      if (mine->result.Text() != FSession) return Fail("MySessionID answered another session");
      ++FAnswered;
    }
  }

  bool LoggedIn() const { return FLoggedIn.load(); }
  int Answered() const { return FAnswered.load(); }
  int Resent() const { return FResent; }
  const std::string& Failure() const { return FFailure; }
  const std::vector<std::string>& Acknowledged() const { return FAcknowledged; }
  // The session of the login, and the one the client sends now.
  const std::string& LoginSession() const { return FSession; }
  const std::string& SessionNow() const { return FClient.SessionID(); }

 private:
  // A protocol reply (success or error); a failure of the connection (or HAProxy's
  // answer for a node lost under the call) is sent again. Null past the patience.
  std::optional<rpc::Reply> Call(const wire::Function& aFunction, const rpc::Record& aParams) {
    for (auto giveUp = Clock::now() + kTestPatience; Clock::now() < giveUp;) {
      try {
        return FClient.Call(aFunction, aParams);
      } catch (const std::exception& e) {
        ++FResent;
        FLastConnectionFailure = e.what();
        FClient.Disconnect();
      }
    }
    Fail(fmt::format("{}: no answer within the patience; last failure: {}", aFunction.name, FLastConnectionFailure));
    return std::nullopt;
  }
  void Fail(std::string aWhat) {
    if (FFailure.empty()) FFailure = fmt::format("client {}: {}", FNumber, aWhat);
  }

  int FNumber;
  RpcClient FClient;
  std::string FSession;
  std::atomic<bool> FLoggedIn{false};
  std::atomic<int> FAnswered{0};
  int FResent = 0;
  std::string FLastConnectionFailure;
  std::string FFailure;
  std::vector<std::string> FAcknowledged;
};

// The status messages the database holds.
std::set<std::string> StoredMessages(const std::string& aURI) {
  std::set<std::string> messages;
  PGconn* conn = PQconnectdb(aURI.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << "Cannot connect: " << PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, "SELECT StatusMessage FROM VLMStatus2 WHERE StatusMessage LIKE 'nodes test:%'");
    if (PQresultStatus(result) != PGRES_TUPLES_OK) ADD_FAILURE() << PQresultErrorMessage(result);
    for (int row = 0; row < PQntuples(result); ++row) messages.insert(PQgetvalue(result, row, 0));
    PQclear(result);
  }
  PQfinish(conn);
  return messages;
}

TEST(NodesTest, ClientsKeepTheirSessionsAndWritesWhileANodeIsKilledAndStartedAgain) {
  TPgCluster* cluster = TPgCluster::Shared();
  if (cluster == nullptr) GTEST_SKIP() << "PostgreSQL: " << TPgCluster::UnavailableReason();
  const std::string haproxy = HaproxyProgram();
  if (haproxy.empty()) GTEST_SKIP() << "HAProxy is not installed";

  const std::string database = cluster->FreshSchema("vlmnodes");
  const auto nodeOptions = [&](const std::string& aId) {
    return ServiceOptions{.settings = {{"Database", database}, {"NodeId", aId}}};
  };
  // The first node takes the maintenance; it is the one that dies.
  ServiceProcess first(nodeOptions("node-a"));
  ASSERT_TRUE(WaitFor([&] { return StatusSays(first.Port(), "Maintenance On This Node = yes"); }))
      << StatusPage(first.Port());
  ServiceProcess second(nodeOptions("node-b"));
  EXPECT_TRUE(StatusSays(second.Port(), "Nodes Alive = 2")) << StatusPage(second.Port());
  EXPECT_TRUE(StatusSays(second.Port(), "Maintenance On This Node = no")) << StatusPage(second.Port());

  TempDir proxyDir;
  TNodesProxy proxy(haproxy, proxyDir, {first.Port(), second.Port()});
  ASSERT_TRUE(proxy.Started());
  // No stickiness: the requests of one connection reach both nodes.
  {
    RpcClient look("127.0.0.1", proxy.Port());
    std::set<std::string> answeredBy;
    ASSERT_TRUE(WaitFor([&] {
      try {
        const auto body = look.Request("GET", "/STATUS").body;
        for (const char* node : {"Node = node-a", "Node = node-b"})
          if (body.find(node) != std::string::npos) answeredBy.insert(node);
      } catch (const std::exception&) {
        look.Disconnect();
      }
      return answeredBy.size() == 2;
    }));
  }

  // A session begun on one node before its login on the other is logged in on both.
  {
    RpcClient early("127.0.0.1", proxy.Port());
    ASSERT_FALSE(early.Call(fn::Version).isError);
    const std::string session = early.SessionID();
    const auto login = early.Result(fn::Login, {P::Username("admin"), P::Password("")});
    ASSERT_NE(login.Text().find(R"("Success":true)"), std::string::npos) << login.Text();
    for (int call = 0; call < 4; ++call) EXPECT_EQ(early.Result(fn::MySessionID).Text(), session);
  }

  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<TClient>(i, proxy.Port()));
  std::atomic<bool> stop{false};
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (auto& client : clients) threads.emplace_back([&stop, c = client.get()] { c->Run(stop); });
  const auto answered = [&] {
    int total = 0;
    for (const auto& client : clients) total += client->Answered();
    return total;
  };
  const auto allLoggedIn = [&] {
    for (const auto& client : clients)
      if (!client->LoggedIn()) return false;
    return true;
  };

  ASSERT_TRUE(WaitFor([&] { return allLoggedIn() && answered() >= 4 * kClients; })) << answered();
  ::kill(first.Pid(), SIGKILL);
  ASSERT_TRUE(first.WaitForExit(kTestPatience).has_value());
  // The lock of the dead node's connection is free: the survivor takes it at a beat.
  EXPECT_TRUE(WaitFor([&] { return StatusSays(second.Port(), "Maintenance On This Node = yes"); }))
      << StatusPage(second.Port());
  const int beforeAlone = answered();
  EXPECT_TRUE(WaitFor([&] { return answered() >= beforeAlone + 4 * kClients; }));

  first.Launch();
  ASSERT_TRUE(first.WaitUntilAnswers(kTestPatience)) << first.Output();
  EXPECT_TRUE(StatusSays(first.Port(), "Maintenance On This Node = no")) << StatusPage(first.Port());
  const int beforeBack = answered();
  EXPECT_TRUE(WaitFor([&] { return answered() >= beforeBack + 4 * kClients; }));

  // The rest of the calling time (the clients call on meanwhile).
  while (Clock::now() < started + CallingTime()) std::this_thread::sleep_for(100ms);
  stop = true;
  for (auto& thread : threads) thread.join();

  const std::set<std::string> stored = StoredMessages(database);
  int acknowledged = 0, resent = 0;
  for (const auto& client : clients) {
    EXPECT_EQ(client->Failure(), "");
    // Never logged out: the session of the login is the one it sends at the end.
    EXPECT_EQ(client->SessionNow(), client->LoginSession());
    for (const auto& message : client->Acknowledged()) {
      ++acknowledged;
      EXPECT_TRUE(stored.contains(message)) << "lost: " << message;
    }
    resent += client->Resent();
  }
  RecordProperty("acknowledged_writes", acknowledged);
  RecordProperty("calls_sent_again", resent);
  EXPECT_GT(acknowledged, 0);
  EXPECT_TRUE(StatusSays(second.Port(), "Nodes Alive = 2")) << StatusPage(second.Port());
  const std::string metrics = second.Client().Request("GET", "/metrics").body;
  for (const char* line :
       {"vlm_node_info{node=\"node-b\"} 1\n", "vlm_nodes_alive 2\n", "vlm_node_runs_maintenance 1\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
}

void LogIn(RpcClient& aClient) {
  const auto login = aClient.Result(fn::Login, {P::Username("admin"), P::Password("")});
  ASSERT_NE(login.Text().find(R"("Success":true)"), std::string::npos) << login.Text();
}

void AddRun(RpcClient& aClient, const std::string& aComputer, TDateTime aStartUTC, int aResult,
            const std::string& aProfile = "Daily") {
  HistoryStruct run;
  run.Item.LoginUsername = "admin";
  run.Item.ProfileName = aProfile;
  run.Item.ComputerName = aComputer;
  run.Item.ThreadStartTime = aStartUTC;
  run.Item.RunResult = aResult;
  run.Item.BytesCopiedToDest = 2000000000;
  run.Item.FilesScannedCnt = 40000;
  ASSERT_EQ(aClient.Result(fn::AddHistory, {P::Details(ToJSON(run))}), rpc::Value(""));
}

std::map<std::string, FleetHealthStructRecord> Health(RpcClient& aClient) {
  std::map<std::string, FleetHealthStructRecord> pairs;
  for (const auto& record : FromJSON<FleetHealthArray>(aClient.Result(fn::GetFleetHealth).Text()))
    pairs[record.ComputerName] = record;
  return pairs;
}

// The fleet health lines of the status log, which both nodes write into the database.
std::vector<std::string> HealthLines(RpcClient& aClient) {
  std::vector<std::string> lines;
  const auto listed =
      aClient.Result(fn::GetStatus, {P::TimeOffSet(1), P::TimeType(ETL_Days), P::MinLevel(ESL_Info), P::MaxLevel(4)});
  for (const auto& row : FromJSON<StatusArray>(listed.Text()))
    if (row.StatusMessage.starts_with("Fleet health: ")) lines.push_back(row.StatusMessage);
  return lines;
}

int CountStarting(const std::vector<std::string>& aLines, std::string_view aStart) {
  return static_cast<int>(
      std::count_if(aLines.begin(), aLines.end(), [&](const std::string& aLine) { return aLine.starts_with(aStart); }));
}

TEST(NodesTest, FleetHealthIsTheSameOnEveryNodeAndEachChangeIsReportedOnce) {
  TPgCluster* cluster = TPgCluster::Shared();
  if (cluster == nullptr) GTEST_SKIP() << "PostgreSQL: " << TPgCluster::UnavailableReason();
  constexpr int kSuccess = 14;
  constexpr int kFailure = 13;
  const std::string database = cluster->FreshSchema("vlmnodeshealth");
  // Each node posts its reports to a path of its own.
  TTestCA ca;
  THttpsTestServer receiver(ca.Issue("IP:127.0.0.1"));
  TempDir caDir;
  ca.WriteCertificate((caDir / "ca.pem").string());
  const auto nodeOptions = [&](const std::string& aId) {
    receiver.Set("/" + aId, {200, "", {}});
    return ServiceOptions{.settings = {{"Database", database},
                                       {"NodeId", aId},
                                       {"TestHealthCheckMs", "50"},
                                       {"WebhookURLs", receiver.URL("127.0.0.1", "/" + aId)},
                                       {"WebhookCAFile", (caDir / "ca.pem").string()}}};
  };
  const auto posted = [&](const std::string& aId, std::string_view aComputer, std::string_view aState) {
    const auto posts = receiver.Received("/" + aId);
    return static_cast<int>(std::count_if(posts.begin(), posts.end(), [&](const auto& aPost) {
      return aPost.Body.find(fmt::format(R"("ComputerName":"{}")", aComputer)) != std::string::npos &&
             aPost.Body.find(fmt::format(R"("State":"{}")", aState)) != std::string::npos;
    }));
  };

  ServiceProcess first(nodeOptions("node-a"));
  ASSERT_TRUE(WaitFor([&] { return StatusSays(first.Port(), "Maintenance On This Node = yes"); }))
      << StatusPage(first.Port());
  ServiceProcess second(nodeOptions("node-b"));
  RpcClient a = first.Client();
  RpcClient b = second.Client();
  LogIn(a);
  LogIn(b);

  const TDateTime now = NowUTC();
  // Newest first, so that no check sees a pair half reported as overdue. Through the node
  // that does not report: a pair that keeps failing.
  for (int day = 1; day <= 5; ++day) AddRun(b, "pc-broken", now - day, kSuccess);
  for (int hour = 3; hour >= 1; --hour) AddRun(b, "pc-broken", now - hour / 24.0, kFailure);
  // Through the other: a pair that goes well, and one whose runs are deleted.
  for (int day = 0; day <= 5; ++day) AddRun(a, "pc-fine", now - day - 0.01, kSuccess);
  for (int day = 1; day <= 3; ++day) AddRun(a, "pc-gone", now - day, kSuccess, "Weekly");

  // Either node lists every run stored before, at once.
  const auto onA = Health(a);
  const auto onB = Health(b);
  ASSERT_EQ(onA.size(), 3u);
  EXPECT_EQ(onA.at("pc-broken").State, "failing");
  EXPECT_EQ(onA.at("pc-broken").RunsSeen, 8);
  EXPECT_EQ(onA.at("pc-fine").RunsSeen, 6);
  for (const auto& [computer, record] : onA) {
    ASSERT_TRUE(onB.contains(computer)) << computer;
    EXPECT_EQ(onB.at(computer).State, record.State) << computer;
    EXPECT_EQ(onB.at(computer).RunsSeen, record.RunsSeen) << computer;
    EXPECT_EQ(onB.at(computer).LastRunTime, record.LastRunTime) << computer;
    EXPECT_EQ(onB.at(computer).FailedInARow, record.FailedInARow) << computer;
  }

  // A delete through one node: the other rebuilds at its next look.
  ASSERT_FALSE(a.Call(fn::DeleteHistory,
                      {P::TimeOffSet(30), P::TimeType(ETL_Days), P::LoginUsername(""), P::Profilename("Weekly")})
                   .isError);
  EXPECT_TRUE(WaitFor([&] { return !Health(b).contains("pc-gone"); }));
  EXPECT_EQ(Health(b).at("pc-fine").RunsSeen, 6);

  // The node that runs the maintenance reports the pair that fails; what it reported is
  // kept in the database, not in its data folder.
  const std::string brokenWarning = "Fleet health: pc-broken / Daily is failing: 3 failed runs in a row";
  ASSERT_TRUE(WaitFor([&] { return CountStarting(HealthLines(b), brokenWarning) > 0; }));
  EXPECT_TRUE(WaitFor([&] { return posted("node-a", "pc-broken", "failing") == 1; }));
  EXPECT_FALSE(std::filesystem::exists(first.DataFolder() / "health_alerts.json"));

  // It dies; the other takes over and reports what changes from then on: the recovery of
  // the pair reported by the first, and a pair that fails now; not the first's report.
  ::kill(first.Pid(), SIGKILL);
  ASSERT_TRUE(first.WaitForExit(kTestPatience).has_value());
  ASSERT_TRUE(WaitFor([&] { return StatusSays(second.Port(), "Maintenance On This Node = yes"); }))
      << StatusPage(second.Port());
  AddRun(b, "pc-broken", NowUTC(), kSuccess);
  for (int minute = 3; minute >= 1; --minute) AddRun(b, "pc-fine", NowUTC() - minute / 1440.0 / 10, kFailure);
  const std::string recovered = "Fleet health: pc-broken / Daily has recovered (now ok)";
  const std::string fineFailing = "Fleet health: pc-fine / Daily is failing";
  std::vector<std::string> lines;
  EXPECT_TRUE(WaitFor([&] {
    lines = HealthLines(b);
    return CountStarting(lines, recovered) > 0 && CountStarting(lines, fineFailing) > 0;
  })) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(CountStarting(lines, brokenWarning), 1) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(CountStarting(lines, recovered), 1);
  EXPECT_EQ(CountStarting(lines, fineFailing), 1);
  EXPECT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
  // The second node posted only what it reported after it took over.
  EXPECT_TRUE(WaitFor([&] { return receiver.Received("/node-b").size() == 2; }));
  EXPECT_EQ(posted("node-b", "pc-broken", "ok"), 1);
  EXPECT_EQ(posted("node-b", "pc-fine", "failing"), 1);
  EXPECT_EQ(receiver.Received("/node-a").size(), 1u);
}

}  // namespace
}  // namespace vlm::test
