// The wire protocol of the real service: status codes, malformed requests, the body
// limit, "$ping" and the session cookie.
#include "tests/support/raw_connection.h"
#include "tests/support/service_process.h"

#include "model/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

// One service process serves the whole suite: it starts before the first test and is deleted after
// the last. Tests open their own clients or raw connections, so no session passes from one to the
// next, but anything a test changes inside the service stays for the later ones. A test that sends
// broken input therefore has to leave the process able to answer.
class ProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new ServiceProcess(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  static ServiceProcess* service;
};
ServiceProcess* ProtocolTest::service = nullptr;

TEST_F(ProtocolTest, VersionNeedsNoLoginAndSetsTheSessionCookie) {
  auto client = service->Client();
  auto reply = client.Call(fn::Version);
  ASSERT_FALSE(reply.isError) << reply.error;
  EXPECT_EQ(reply.result.Text(), R"({"Item":{"Major":2,"Minor":19,"Release":1,"Build":1}})");
  const auto& answer = client.LastAnswer();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  auto id = answer.SessionCookie();
  EXPECT_EQ(id.size(), 32u);
  // Nothing outside the lower-case hex digits may occur. An empty string would pass this check as
  // well, which is why the length is tested first.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(answer.Header("Set-Cookie").find("; Path=/; HttpOnly"), std::string::npos);
}

TEST_F(ProtocolTest, RequestsThatAreNotCallsGetTheirStatusAndNoSession) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
    const char* error;
  } cases[] = {
      {"GET", "/rtc", "", 405, "Method not allowed: remote functions are called with POST"},
      {"PUT", "/rtc", R"({"method":"Version"})", 405, "Method not allowed: remote functions are called with POST"},
      {"POST", "/rtc", "not json", 400, "The request body is not a JSON object"},
      {"POST", "/rtc", "", 400, "The request body is not a JSON object"},
      {"POST", "/rtc", R"([{"method":"Version"}])", 400, "The request body is not a JSON object"},
      {"POST", "/rtc", R"({"method":"Version")", 400, "The request body is not a JSON object"},
      {"POST", "/rtc", R"({"params":{}})", 400, "The request has no method name"},
      {"POST", "/rtc", R"({"method":7})", 400, "The request has no method name"},
      {"POST", "/rtc", R"({"method":"Version","params":[1]})", 400, "The parameters of the request are not an object"},
      {"POST", "/rtc", R"({"method":"Version","params":"x"})", 400, "The parameters of the request are not an object"},
      {"POST", "/", R"({"method":"Version"})", 404, "Not found"},
      {"POST", "/rtc/", R"({"method":"Version"})", 404, "Not found"},
      {"POST", "/RTC", R"({"method":"Version"})", 404, "Not found"},
      {"GET", "/STATUS/", "", 404, "Not found"},
      {"GET", "/favicon.ico", "", 404, "Not found"},
  };
  // One client sends all the rows, so a session opened by any of them would still show in
  // SessionID() after the loop.
  auto client = service->Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    auto answer = client.Request(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("Content-Type"), "application/json");
    // The body must equal the encoded error exactly, so a changed wording or an extra field fails
    // the row.
    EXPECT_EQ(answer.body, rpc::EncodeError(c.error));
    EXPECT_EQ(answer.SessionCookie(), "");
    EXPECT_TRUE(answer.keepAlive);  // the connection stays usable
  }
  // This reads the answer to the last row of the table, a 404. A row added at the end must not be
  // a 405, because that status carries the Allow header, as the next check shows.
  EXPECT_EQ(client.LastAnswer().Header("Allow"), "");
  EXPECT_EQ(client.Request("GET", "/rtc").Header("Allow"), "POST");
  // None of them opened a session; the same connection still serves calls.
  EXPECT_EQ(client.SessionID(), "");
  EXPECT_FALSE(client.Call(fn::Version).isError);
}

TEST_F(ProtocolTest, FunctionsNeedALoginUnlessTheyAreOpenToEveryone) {
  // These calls carry no parameters, so some may fail for reasons of their own. The loop accepts a
  // success or any error other than the one that asks for a login.
  const std::string_view open[] = {fn::Version.name,         fn::Login.name,  fn::LoginEx.name,
                                   fn::Logout.name,          fn::Verify.name, fn::UploadLYNXInstaller.name,
                                   fn::CheckLYNXVersion.name};
  // Without a login, an unknown name gets the same error as an existing closed function, so the
  // answer does not reveal which names exist. "$pingx" shows that "$ping" is matched as a whole
  // name and not as a prefix.
  const std::string_view closed[] = {fn::GetUsers.name, fn::MySessionID.name, fn::GetConfig.name, fn::AddHistory.name,
                                     fn::GetUserNames.name, fn::GetSessions.name, fn::RestartService.name,
                                     fn::GetManagedProfiles.name, fn::Backup.name,
                                     // names no function has, a wrong letter case included
                                     "version", "LOGIN", "NoSuchFunction", "", "$pingx"};
  auto client = service->Client();
  for (std::string_view name : open) {
    SCOPED_TRACE(name);
    auto reply = client.Call(name);
    if (reply.isError) {
      EXPECT_NE(reply.error, kNotLoggedInMessage);
    }
  }
  // The same client goes on here, so this also requires that the Login and LoginEx calls without
  // parameters left it logged out.
  for (std::string_view name : closed) {
    SCOPED_TRACE(name);
    EXPECT_EQ(client.Error(name), kNotLoggedInMessage);
  }
}

TEST_F(ProtocolTest, UnknownFunctionOfALoggedInCallerIsNamedInTheError) {
  auto client = service->Client();
  auto login = client.Result(fn::Login, {P::Username("admin"), P::Password("")});
  // Login reports its outcome inside the result, so a reply without an error is not enough.
  // Without a real login the calls below would get the not-logged-in error instead of the
  // function's name.
  ASSERT_NE(login.Text().find(R"("Success":true)"), std::string::npos);
  EXPECT_EQ(client.Error("NoSuchFunction"), R"(Function "NoSuchFunction" not found)");
  // Names are case-sensitive, and the error repeats the spelling that was sent.
  EXPECT_EQ(client.Error("getusers"), R"(Function "getusers" not found)");
  EXPECT_TRUE(client.Result(fn::Logout).Boolean());
}

TEST_F(ProtocolTest, PingKeepsOrOpensTheSessionWithoutALogin) {
  auto client = service->Client();
  auto first = client.Call("$ping");
  ASSERT_FALSE(first.isError);
  EXPECT_TRUE(first.result.IsNull());
  auto id = client.SessionID();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_TRUE(client.Call("$ping").result.IsNull());
  // The cookie is sent again with the second ping and still holds the first identifier, so a ping
  // continues a session instead of opening another.
  EXPECT_EQ(client.LastAnswer().SessionCookie(), id);
  // The session the ping opened is the one a call then uses.
  EXPECT_EQ(client.Error(fn::MySessionID), kNotLoggedInMessage);
  EXPECT_EQ(client.SessionID(), id);
}

TEST_F(ProtocolTest, SessionCookieIsKeptAndAForeignOneReplaced) {
  auto client = service->Client();
  client.Call(fn::Version);
  auto id = client.SessionID();
  client.Call(fn::Version);
  // The answer carries the cookie even when the client already sent a valid one, and its value
  // does not change.
  EXPECT_EQ(client.LastAnswer().SessionCookie(), id);

  // The three values differ in kind: the first has the right length and alphabet but was never
  // issued, the second is too short, and the third contains path characters. None may be adopted
  // as a session identifier.
  for (std::string foreign : {std::string(32, 'a'), std::string("x"), std::string("../etc")}) {
    client.SetSessionID(foreign);
    client.Call(fn::Version);
    auto fresh = client.LastAnswer().SessionCookie();
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_NE(fresh, foreign);
    // The client no longer sends its first identifier, so getting it back would mean the service
    // had tied the caller to the earlier session by some other means.
    EXPECT_NE(fresh, id);
  }
}

TEST_F(ProtocolTest, MalformedHttpIsAnsweredAndTheServiceCarriesOn) {
  // In order: a request line without its parts, a length that is not a number, a header line
  // without a colon, and a chunk size that is not hexadecimal.
  const char* requests[] = {
      "GARBAGE\r\n\r\n",
      "POST /rtc HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "POST /rtc HTTP/1.1\r\nHost x\r\n\r\n",
      "POST /rtc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    auto answer = ParseHttpAnswer(SendRawHttp("127.0.0.1", service->Port(), request));
    EXPECT_EQ(answer.status, 400u);
    // After a parse error the start of the next request cannot be found in the stream, so the
    // connection closes. Requests that are valid HTTP but not valid calls keep theirs open.
    EXPECT_EQ(answer.Header("Connection"), "close");
    // Only the beginning of the message is fixed; the detail after the colon may differ for each
    // request.
    EXPECT_NE(answer.body.find(R"({"error":"Malformed HTTP request: )"), std::string::npos) << answer.body;
  }
  EXPECT_FALSE(service->Client().Call(fn::Version).isError);
}

TEST_F(ProtocolTest, BodyOverTheLimitIsRefusedWith413) {
  // Announced larger than 64 MiB: refused as soon as the header is read.
  auto answer = ParseHttpAnswer(SendRawHttp(
      "127.0.0.1", service->Port(), "POST /rtc HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n{\"method\""));
  // 67108865 is 64 * 1024 * 1024 + 1, one byte over the limit. Only the first few bytes of the
  // body are sent, so an answer that waited for the rest would not come.
  EXPECT_EQ(answer.status, 413u);
  EXPECT_EQ(answer.body, rpc::EncodeError("Request body too large"));
  // The announced body is left unread, and on an open connection its bytes would be taken for the
  // next request.
  EXPECT_EQ(answer.Header("Connection"), "close");

  // Chunked, growing past the limit while it is read.
  std::string chunked = "POST /rtc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 0x4000001 is 67108865. No chunk data follows, so the size line
  // alone has to bring the refusal.
  chunked += "4000001\r\n";  // 64 MiB + 1 in one chunk
  answer = ParseHttpAnswer(SendRawHttp("127.0.0.1", service->Port(), chunked));
  EXPECT_EQ(answer.status, 413u);

  EXPECT_FALSE(service->Client().Call(fn::Version).isError);
}

TEST_F(ProtocolTest, ClientThatWaitsForContinueIsToldToSendItsBody) {
  // Header only: the answer so far is the interim "100 Continue"; the body sent after it
  // is the call.
  RawConnection waiting(service->Port());
  // The length of 20 is exactly that of {"method":"Version"}, sent below. A longer call needs a
  // new number here, or its tail would be read as another request.
  ASSERT_TRUE(waiting.Send("POST /rtc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n"));
  ASSERT_TRUE(waiting.WaitForAnswers(1));
  EXPECT_EQ(waiting.Received(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(waiting.Send(R"({"method":"Version"})"));
  // The count covers the whole connection, the interim answer included, so the answer to the call
  // is the second.
  ASSERT_TRUE(waiting.WaitForAnswers(2));
  EXPECT_EQ(AnswerStatuses(waiting.Received()), (std::vector<unsigned>{100, 200}));
  // Too large: refused at once instead.
  auto refused = ParseHttpAnswer(
      SendRawHttp("127.0.0.1", service->Port(),
                  "POST /rtc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 67108865\r\n\r\n"));
  EXPECT_EQ(refused.status, 413u);
}

TEST_F(ProtocolTest, BodyJustUnderTheLimitIsACall) {
  // The JSON around the filler takes 40 bytes, so the body is 64 MiB - 64 + 40, which is 24 bytes
  // below the limit.
  std::string filler(64 * 1024 * 1024 - 64, 'x');
  std::string body = R"({"method":"Version","params":{"Pad":")" + filler + R"("}})";
  // Guards the test itself: a longer wrapper could push the body over the limit, and the call
  // would then fail for the wrong reason.
  ASSERT_LE(body.size(), 64u * 1024 * 1024);
  auto client = service->Client();
  auto answer = client.Post("/rtc", body);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_NE(answer.body.find("Major"), std::string::npos);
}

TEST_F(ProtocolTest, StatusPathInAnyLetterCase) {
  auto client = service->Client();
  // The query string is ignored when the path is matched. A trailing slash is not: "/STATUS/" gets
  // a 404 in the table of refused requests.
  for (const char* path : {"/STATUS", "/status", "/Status", "/STATUS?x=1"}) {
    SCOPED_TRACE(path);
    auto answer = client.Request("GET", path);
    EXPECT_EQ(answer.status, 200u);
    // rfind with position 0 can match only at the start, which makes this a prefix check; the rest
    // of the page is left open.
    EXPECT_EQ(answer.body.rfind("<html><header></header><body>VLMService V2.19.1.1<br>", 0), 0u) << answer.body;
    EXPECT_EQ(answer.SessionCookie(), "");
  }
  // The status page answers a POST too, and a body that is not JSON does not matter there.
  auto post = client.Request("POST", "/status", "ignored body");
  EXPECT_EQ(post.status, 200u);
}

}  // namespace
}  // namespace vlm::test
