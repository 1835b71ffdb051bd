// The HTTP listener and the remote-function endpoint in one process, with a call target
// whose "Slow" function holds its worker until the test lets it go: the I/O side must
// keep serving while every worker is busy, and the gate must let calls in flight end.
#include "service/transport/http_server.h"
#include "service/protocol/rpc_server_module.h"

#include "tests/support/rpc_client.h"
#include "tests/support/service_process.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

namespace vlm::host {
namespace {

using namespace std::chrono_literals;

// Runs "Slow..." (blocks until released), "Echo" (answers its parameter "Text"), "WhoAmI"
// (the session's user) and "CloseMe" (closes the caller's session); records session
// events. Once told to share sessions it stands for a store shared with other nodes.
class TestTarget : public IRpcTarget {
 public:
  rpc::Value Execute(svc::CallContext& call) override {
    if (call.method.starts_with("Slow")) {
      std::unique_lock lock(FLock);
      ++FSlowRunning;
      FChanged.notify_all();
      FChanged.wait(lock, [&] { return FReleased > 0; });
      --FReleased;
      --FSlowRunning;
      return "slow done";
    }
    if (call.method == "Echo") return call.params.Text("Text");
    if (call.method == "WhoAmI") return call.session->Value(svc::kSessionUsername);
    if (call.method == "CloseMe") {
      call.closeSession();
      return true;
    }
    throw std::runtime_error("Function \"" + call.method + "\" not found");
  }
  void SessionOpen(svc::Session& session) override {
    std::lock_guard lock(FLock);
    FOpened.push_back(session.ID());
  }
  void SessionClose(svc::Session& session) override {
    std::lock_guard lock(FLock);
    FClosed.push_back(session.ID());
    FChanged.notify_all();
  }
  void SessionsClosed(const std::vector<std::shared_ptr<svc::Session>>& sessions) override {
    for (const auto& s : sessions) SessionClose(*s);
  }
  std::string StatusPage() override { return "status"; }

  // ---- the shared store ----
  bool SharesSessions() const override { return FShared.load(); }
  std::shared_ptr<svc::Session> SessionLookUp(std::string_view id) override {
    std::lock_guard lock(FLock);
    auto it = FStore.find(std::string(id));
    if (it == FStore.end()) return nullptr;
    auto session = std::make_shared<svc::Session>(it->first);
    session->SetValue(svc::kSessionUsername, it->second);
    return session;
  }
  std::vector<std::string> SessionsConfirm(const std::vector<std::string>& held,
                                           const std::vector<std::string>& used) override {
    std::lock_guard lock(FLock);
    FUsed.insert(used.begin(), used.end());
    std::vector<std::string> ended;
    for (const auto& id : held)
      if (!FStore.contains(id)) ended.push_back(id);
    FChanged.notify_all();
    return ended;
  }
  std::optional<std::chrono::milliseconds> SessionIdleFor(std::string_view id) override {
    std::lock_guard lock(FLock);
    ++FIdleQuestions;
    FChanged.notify_all();
    if (!FStore.contains(std::string(id))) return std::nullopt;
    return FCalledElsewhere ? 0ms : std::chrono::milliseconds(std::chrono::hours(1));
  }
  void ShareSessions() { FShared = true; }
  // A session another node began (aUser logged in), or ended (logout there).
  void StoreSession(const std::string& id, const std::string& user) {
    std::lock_guard lock(FLock);
    FStore[id] = user;
  }
  void ForgetSession(const std::string& id) {
    std::lock_guard lock(FLock);
    FStore.erase(id);
  }
  // While set, the sessions of the store have just had a call on another node.
  void SetCalledElsewhere(bool called) {
    std::lock_guard lock(FLock);
    FCalledElsewhere = called;
  }
  bool WaitForUse(const std::string& id) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, test::kTestPatience, [&] { return FUsed.contains(id); });
  }
  bool WaitForIdleQuestions(int count) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, test::kTestPatience, [&] { return FIdleQuestions >= count; });
  }

  bool WaitForSlow(int count) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, test::kTestPatience, [&] { return FSlowRunning == count; });
  }
  int SlowRunning() {
    std::lock_guard lock(FLock);
    return FSlowRunning;
  }
  void Release(int count) {
    std::lock_guard lock(FLock);
    FReleased += count;
    FChanged.notify_all();
  }
  bool WaitForClosed(const std::string& id) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, test::kTestPatience,
                             [&] { return std::count(FClosed.begin(), FClosed.end(), id) > 0; });
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(FLock);
    return FOpened;
  }
  std::vector<std::string> Closed() {
    std::lock_guard lock(FLock);
    return FClosed;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FSlowRunning = 0;
  int FReleased = 0;
  std::vector<std::string> FOpened, FClosed;
  std::atomic<bool> FShared{false};
  std::map<std::string, std::string> FStore;  // identifier, user
  std::set<std::string> FUsed;
  bool FCalledElsewhere = false;
  int FIdleQuestions = 0;
};

class QuietEvents : public IHttpServerEvents {
 public:
  void HttpServerListenStart() override {}
  void HttpServerListenStop() override {}
  void HttpServerListenLost() override {}
  void HttpServerListenError(ListenErrorKind, const std::string&) override {}
  void HttpServerRestart() override {}
  void HttpServerException(const std::string&) override {}
  void HttpServerInvalidRequest() override {}
};

class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest()
      : module(std::make_unique<TRpcServerModule>(target)), server(std::make_unique<THttpServer>(*module, events)) {
    port = test::FreeLoopbackPort();
    server->SetPort(std::to_string(port));
    module->Open();
    server->Listen();
  }
  ~EndpointTest() override {
    target.Release(1000);
    module->Close(10s);
    // The endpoint goes first, while the I/O threads can still take the answers it drops.
    server->Shutdown();
    module.reset();
    server.reset();
  }
  test::RpcClient Client() { return test::RpcClient("127.0.0.1", port); }

  TestTarget target;
  QuietEvents events;
  std::unique_ptr<TRpcServerModule> module;
  std::unique_ptr<THttpServer> server;
  std::uint16_t port = 0;
};

int ConnectIdle(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(EndpointTest, BusyWorkersAndManyIdleConnectionsDoNotHoldUpTheIoSide) {
  // Room for 1,000 idle connections on both ends in this one process.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2500 && limit.rlim_max >= 2500) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 2500) GTEST_SKIP() << "not enough file descriptors for the test";

  // Two functions, so that all ten workers are taken.
  std::vector<std::future<rpc::Reply>> slow;
  for (int i = 0; i < 10; ++i)
    slow.push_back(std::async(std::launch::async, [this, i] { return Client().Call(i % 2 ? "SlowA" : "SlowB"); }));
  ASSERT_TRUE(target.WaitForSlow(10));

  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = ConnectIdle(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }

  // Answered on the I/O side while every worker is taken.
  auto client = Client();
  EXPECT_EQ(client.Request("GET", "/STATUS").body, "status");
  EXPECT_EQ(client.Request("GET", "/nothing").status, 404u);
  EXPECT_EQ(client.Post("/rtc", "{").status, 400u);
  auto ping = client.Call("$ping");  // a new session: opened off the I/O threads
  EXPECT_TRUE(ping.result.IsNull());
  EXPECT_TRUE(client.Call("$ping").result.IsNull());

  // A call waits in line for a worker and runs as soon as one is free.
  auto queued = std::async(std::launch::async, [this] { return Client().Call("Echo", {{"Text", "queued"}}); });
  EXPECT_EQ(queued.wait_for(200ms), std::future_status::timeout);
  target.Release(1);
  EXPECT_EQ(queued.get().result.Text(), "queued");

  target.Release(9);
  for (auto& f : slow) EXPECT_EQ(f.get().result.Text(), "slow done");
  for (int fd : idle) ::close(fd);
}

TEST_F(EndpointTest, OneFunctionNeverTakesEveryWorker) {
  std::vector<std::future<rpc::Reply>> slow;
  for (int i = 0; i < 10; ++i) slow.push_back(std::async(std::launch::async, [this] { return Client().Call("Slow"); }));
  ASSERT_TRUE(target.WaitForSlow(8));
  // Two workers stay free: another function runs at once, while two "Slow" calls wait.
  EXPECT_EQ(Client().Call("Echo", {{"Text", "free"}}).result.Text(), "free");
  EXPECT_EQ(target.SlowRunning(), 8);

  target.Release(1);  // the next waiting "Slow" takes the freed place
  ASSERT_TRUE(target.WaitForSlow(8));
  target.Release(9);
  for (auto& f : slow) EXPECT_EQ(f.get().result.Text(), "slow done");
}

TEST_F(EndpointTest, ClosingWaitsForCallsInFlightAndRefusesNewOnes) {
  auto running = std::async(std::launch::async, [this] { return Client().Call("Slow"); });
  ASSERT_TRUE(target.WaitForSlow(1));

  auto closed = std::async(std::launch::async, [this] { module->Close(10s); });
  // Once the close has begun it waits for the call that still runs.
  for (auto giveUp = std::chrono::steady_clock::now() + test::kTestPatience;
       module->IsOpen() && std::chrono::steady_clock::now() < giveUp;)
    std::this_thread::yield();
  EXPECT_FALSE(module->IsOpen());
  EXPECT_EQ(closed.wait_for(0s), std::future_status::timeout);
  auto late = Client().Call("Echo", {{"Text", "late"}});
  EXPECT_TRUE(late.isError);
  EXPECT_EQ(late.error, kNotServingMessage);

  target.Release(1);
  closed.get();
  EXPECT_EQ(running.get().result.Text(), "slow done");  // its answer still arrives
  module->Open();
  EXPECT_EQ(Client().Call("Echo", {{"Text", "again"}}).result.Text(), "again");
}

TEST_F(EndpointTest, SessionEventsRunOncePerSession) {
  auto client = Client();
  EXPECT_EQ(client.Call("Echo", {{"Text", "a"}}).result.Text(), "a");
  auto id = client.SessionID();
  client.Call("Echo", {{"Text", "b"}});
  EXPECT_EQ(target.Opened(), std::vector<std::string>{id});

  EXPECT_TRUE(client.Call("CloseMe").result.Boolean());
  EXPECT_EQ(target.Closed(), std::vector<std::string>{id});
  client.Call("Echo", {{"Text", "c"}});
  EXPECT_NE(client.SessionID(), id);
  EXPECT_EQ(target.Opened().size(), 2u);

  // The rest close together when the endpoint lets every session go.
  module->CloseAllSessions();
  EXPECT_TRUE(target.WaitForClosed(client.SessionID()));
  EXPECT_EQ(target.Closed().size(), 2u);
}

TEST_F(EndpointTest, IdleSessionIsClosedByTheSweepWithoutItsClient) {
  module->Sessions().SetLifeTime(300ms);
  auto client = Client();
  client.Call("Echo", {{"Text", "x"}});
  auto id = client.SessionID();
  client.Disconnect();
  EXPECT_TRUE(target.WaitForClosed(id));
  EXPECT_EQ(module->Sessions().Count().total, 0u);
}

// Several nodes: a cookie this node does not know is the shared store's session; its
// calls reach the store with the confirmations, it does not expire while it is called
// elsewhere, and it ends here when it ended there.
TEST_F(EndpointTest, SessionsOfTheSharedStoreAreAdoptedKeptAndEnded) {
  target.ShareSessions();
  module->Sessions().SetLifeTime(300ms);
  target.StoreSession("elsewhere", "bob");
  target.SetCalledElsewhere(true);
  auto client = Client();
  client.SetSessionID("elsewhere");
  EXPECT_EQ(client.Result("WhoAmI").Text(), "bob");
  EXPECT_EQ(client.SessionID(), "elsewhere");
  EXPECT_TRUE(target.Opened().empty()) << "adopted, not opened";
  EXPECT_TRUE(target.WaitForUse("elsewhere"));

  // Idle here for longer than its life, but called elsewhere: asked again and kept.
  ASSERT_TRUE(target.WaitForIdleQuestions(3));
  EXPECT_TRUE(target.Closed().empty());
  EXPECT_EQ(client.Result("WhoAmI").Text(), "bob");
  EXPECT_EQ(client.SessionID(), "elsewhere");

  // Logged out on the other node: it ends here too, and the cookie is no session.
  target.ForgetSession("elsewhere");
  EXPECT_TRUE(target.WaitForClosed("elsewhere"));
  EXPECT_EQ(client.Result("WhoAmI").Text(), "");
  EXPECT_NE(client.SessionID(), "elsewhere");
}

TEST_F(EndpointTest, StopClosesIdleConnectionsAndAnswersTheBusyOnes) {
  auto idle = Client();
  idle.Call("Echo", {{"Text", "x"}});
  auto running = std::async(std::launch::async, [this] { return Client().Call("Slow"); });
  ASSERT_TRUE(target.WaitForSlow(1));

  auto stopped = std::async(std::launch::async, [this] { server->StopListen(test::kTestPatience); });
  EXPECT_EQ(stopped.wait_for(test::kTestPatience), std::future_status::ready);  // only the busy one is left
  EXPECT_FALSE(server->Listening());
  target.Release(1);
  auto reply = running.get();
  EXPECT_EQ(reply.result.Text(), "slow done");
  EXPECT_THROW(test::RpcClient("127.0.0.1", port).Call("Echo"), std::runtime_error);  // nothing listens
}

}  // namespace
}  // namespace vlm::host
