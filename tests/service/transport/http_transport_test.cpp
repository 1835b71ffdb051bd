// The HTTP listener alone, with a handler that answers at once: the cap on open
// connections closes the one that has waited longest for its next request, and accepting
// that fails for want of descriptors makes room the same way and carries on.
#include "service/transport/http_server.h"

#include "tests/support/raw_connection.h"
#include "tests/support/service_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlm::host {
namespace {

using namespace std::chrono_literals;
using test::AnswerStatuses;
using test::RawConnection;

constexpr std::string_view kRequest = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
// The header of a request whose body the client sends only once told to: the interim
// answer shows that the server has read the header, so the request has begun.
constexpr std::string_view kBegunRequest =
    "POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";

class AnswerAtOnce : public IHttpHandler {
 public:
  void HandleRequest(THttpRequest&& request, TResponder responder) override {
    if (request.message.target() == "/fail") throw std::runtime_error("handler failed");
    if (request.message.target() == "/hold") {
      // Answered when the test says so.
      std::lock_guard lock(heldLock);
      held = std::move(responder);
      return;
    }
    responder.Send(THttpResponse{200, "text/plain", "X-Answer: at once\r\n", "ok", false, {}});
  }
  // With ownRefusal the handler words the refusals itself; else the transport's plain text.
  THttpResponse Refusal(unsigned aStatus, std::string_view aReason) override {
    if (!ownRefusal) return IHttpHandler::Refusal(aStatus, aReason);
    return THttpResponse{200, "application/x-refusal", {}, "refused: " + std::string(aReason), false, {}};
  }
  std::atomic<bool> ownRefusal{false};
  bool Holding() {
    std::lock_guard lock(heldLock);
    return static_cast<bool>(held);
  }
  void Release() {
    std::lock_guard lock(heldLock);
    held.Send(THttpResponse{200, "text/plain", {}, "late", false, {}});
  }
  std::mutex heldLock;
  TResponder held;
};

class CountingEvents : public IHttpServerEvents {
 public:
  void HttpServerListenStart() override {}
  void HttpServerListenStop() override {}
  void HttpServerListenLost() override {}
  void HttpServerListenError(ListenErrorKind kind, const std::string&) override {
    if (kind == ListenErrorKind::ClientLimit) ++clientLimit;
  }
  void HttpServerRestart() override {}
  void HttpServerException(const std::string&) override {}
  void HttpServerInvalidRequest() override {}
  std::atomic<int> clientLimit{0};
};

class HttpTransportTest : public ::testing::Test {
 protected:
  void Listen(THttpServerOptions options) {
    server = std::make_unique<THttpServer>(handler, events, options);
    port = test::FreeLoopbackPort();
    server->SetPort(std::to_string(port));
    server->Listen();
  }
  ~HttpTransportTest() override { server.reset(); }

  std::unique_ptr<RawConnection> Served() { return test::ServedConnection(port, kRequest); }

  // Sends the header of a request and waits until the server has read it.
  static void Begin(RawConnection& connection) {
    const std::size_t before = AnswerStatuses(connection.Received()).size();
    ASSERT_TRUE(connection.Send(kBegunRequest));
    ASSERT_TRUE(connection.WaitForAnswers(before + 1));
    ASSERT_EQ(AnswerStatuses(connection.Received()).back(), 100u);
  }

  AnswerAtOnce handler;
  CountingEvents events;
  std::unique_ptr<THttpServer> server;
  std::uint16_t port = 0;
};

// The transport writes the handler's header lines as given, and what it refuses itself
// (malformed, too large, a handler that threw) is worded by the handler's Refusal with
// the transport's status, and the connection closed after it.
TEST_F(HttpTransportTest, RefusalsAreWordedByTheHandlerAndCloseTheConnection) {
  THttpServerOptions options;
  options.bodyLimit = 8;
  Listen(options);
  RawConnection served(port);
  ASSERT_TRUE(served.Send(kRequest));
  ASSERT_TRUE(served.WaitForAnswers(1));
  EXPECT_NE(served.Received().find("\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nX-Answer: at once\r\n\r\nok"),
            std::string::npos)
      << served.Received();

  struct Case {
    std::string_view request;
    unsigned status;
    std::string_view reason;  // the start of the reason handed to Refusal
  };
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400, "Malformed HTTP request: "},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n01234567890123456789", 413, "Request body too large"},
      {"GET /fail HTTP/1.1\r\nHost: x\r\n\r\n", 500, "Internal server error"},
  };
  for (const bool own : {false, true}) {
    handler.ownRefusal = own;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.request << (own ? " (handler's words)" : " (plain)"));
      RawConnection connection(port);
      connection.Send(c.request);
      ASSERT_TRUE(connection.WaitForAnswers(1));
      const std::string& answer = connection.Received();
      ASSERT_EQ(AnswerStatuses(answer), std::vector<unsigned>{c.status});
      EXPECT_NE(answer.find(own ? "Content-Type: application/x-refusal\r\n" : "Content-Type: text/plain\r\n"),
                std::string::npos);
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
      const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
      EXPECT_EQ(body.rfind(std::string(own ? "refused: " : "") + std::string(c.reason), 0), 0u) << body;
      EXPECT_TRUE(connection.WaitClosed());
    }
  }
}

// The connection's deadlines: a keep-alive connection waiting for its next request is
// closed after the idle time, a request header that does not end in time closes its
// connection, and a connection whose answer is being made is never cut meanwhile.
TEST_F(HttpTransportTest, DeadlinesCloseIdleAndUnfinishedRequestsButNotOneWaitingForItsAnswer) {
  THttpServerOptions options;
  options.idleTimeout = 100ms;
  options.headerTimeout = 100ms;
  options.ioTimeout = 10min;  // so that only the header deadline can end the unfinished header
  Listen(options);
  RawConnection waiting(port);
  ASSERT_TRUE(waiting.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (auto giveUp = std::chrono::steady_clock::now() + test::kRawPatience; !handler.Holding();) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the request never reached the handler";
    std::this_thread::yield();
  }
  // Each closing shows that more than the deadline has passed since the request above.
  auto idle = Served();
  EXPECT_TRUE(idle->WaitClosed());
  RawConnection unfinished(port);
  ASSERT_TRUE(unfinished.Send("GET /x HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(unfinished.WaitClosed());
  handler.Release();
  ASSERT_TRUE(waiting.WaitForAnswers(1));
  EXPECT_NE(waiting.Received().find("\r\n\r\nlate"), std::string::npos);
  // After its answer it waits for the next request like any other.
  EXPECT_TRUE(waiting.WaitClosed());
}

TEST_F(HttpTransportTest, AtTheCapTheConnectionIdleLongestMakesRoomAndBusyOnesAreKept) {
  THttpServerOptions options;
  options.maxConnections = 3;
  Listen(options);
  auto first = Served();
  auto second = Served();
  ASSERT_TRUE(first && second);
  RawConnection third(port);
  Begin(third);
  // The first one waits again, from now on: the second has waited longest.
  ASSERT_TRUE(first->Send(kRequest));
  ASSERT_TRUE(first->WaitForAnswers(2));

  auto fourth = Served();
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(second->WaitClosed());
  ASSERT_TRUE(third.Send("{}"));
  EXPECT_TRUE(third.WaitForAnswers(2));
  ASSERT_TRUE(first->Send(kRequest));
  EXPECT_TRUE(first->WaitForAnswers(3));

  // Every place taken by a request in progress: a new connection is closed unanswered.
  Begin(*first);
  Begin(third);
  Begin(*fourth);
  RawConnection fifth(port);
  fifth.Send(kRequest);
  EXPECT_TRUE(fifth.WaitClosed());
  EXPECT_EQ(fifth.Received(), "");
  ASSERT_TRUE(first->Send("{}"));
  EXPECT_TRUE(first->WaitForAnswers(5));
  EXPECT_EQ(AnswerStatuses(first->Received()).back(), 200u);
}

TEST_F(HttpTransportTest, AcceptFailingForWantOfDescriptorsClosesTheOldestIdleConnectionAndCarriesOn) {
  // The process plays out of descriptors while two connections are open: a real limit
  // cannot be used in this process, whose sanitizers need descriptors of their own.
  std::atomic<bool> full{false};
  THttpServerOptions options;
  options.acceptRetryDelay = 20ms;
  options.acceptFault = [&]() -> boost::system::error_code {
    if (full && server->Counters().serverConnections >= 2) return {EMFILE, boost::system::system_category()};
    return {};
  };
  Listen(options);
  auto oldest = Served();
  auto other = Served();
  ASSERT_TRUE(oldest && other);
  ASSERT_TRUE(other->Send(kRequest));
  ASSERT_TRUE(other->WaitForAnswers(2));

  const auto start = std::chrono::steady_clock::now();
  full = true;
  auto late = Served();
  EXPECT_TRUE(late);
  EXPECT_TRUE(oldest->WaitClosed());
  full = false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  // Reported, and paused between attempts instead of spinning.
  EXPECT_GE(events.clientLimit.load(), 1);
  EXPECT_LE(events.clientLimit.load(), 1 + elapsed.count() / options.acceptRetryDelay.count());
  ASSERT_TRUE(other->Send(kRequest));
  EXPECT_TRUE(other->WaitForAnswers(3));
}

}  // namespace
}  // namespace vlm::host
