// The service behind a real HAProxy takes the client's own address from the balancer:
// in "mode tcp" with send-proxy-v2 (TLS passed through to the service, which reads the
// PROXY header before the handshake) and in "mode http" with "option forwardfor". The
// balancer connects from 127.0.0.5, the client from 127.0.0.1 (whose reverse name is
// not in the host-name list): an IP access list entry for 127.0.0.1 decides the client's
// login, whatever the list says of the balancer, and the session list and the status
// log name 127.0.0.1. The client's own X-Forwarded-For, naming the balancer, is never
// taken. Skipped when HAProxy is not installed.
#include "tests/support/haproxy.h"
#include "tests/support/service_process.h"

#include "model/json.h"
#include "model/wrappers.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <arpa/inet.h>
#include <netdb.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBalancer = "127.0.0.5";
constexpr const char* kClient = "127.0.0.1";

enum class EMode { Tcp, Http };

std::string ModeName(EMode aMode) { return aMode == EMode::Tcp ? "tcp" : "http"; }

// The balancer in front of one service: the PROXY header (version 2) in "mode tcp", the
// client's address added to X-Forwarded-For in "mode http"; either way it connects to the
// service from kBalancer and checks it every 200 ms.
std::string BalancerConfig(EMode aMode, std::uint16_t aPort, std::uint16_t aService) {
  const bool tcp = aMode == EMode::Tcp;
  return fmt::format(
      "global\n  maxconn 200\n"
      "defaults\n  mode {}\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
      "frontend vlm\n  bind 127.0.0.1:{}\n  default_backend node\n"
      "backend node\n{}"
      "  server node 127.0.0.1:{} source {} check inter 200ms{}\n",
      ModeName(aMode), aPort, tcp ? "" : "  option forwardfor\n  option http-server-close\n", aService, kBalancer,
      tcp ? " send-proxy-v2" : "");
}

// The reverse name of the address as the service's resolver gives it; "" for none.
std::string ReverseName(const char* aAddress) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, aAddress, &address.sin_addr) != 1) return {};
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof address, host, sizeof host, nullptr, 0, NI_NAMEREQD) !=
      0)
    return {};
  return host;
}

bool WaitFor(const std::function<bool()>& aDone) {
  for (auto giveUp = Clock::now() + kTestPatience; Clock::now() < giveUp;) {
    if (aDone()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return aDone();
}

// One login through the balancer on a connection of its own (TLS in "mode tcp", passed
// through to the service), with an X-Forwarded-For of the client's own that names the
// balancer. The body of the answer.
std::string LoginThroughBalancer(EMode aMode, std::uint16_t aPort, const std::string& aUser,
                                 const std::string& aPassword) {
  http::request<http::string_body> request{http::verb::post, "/rtc", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.set("X-Forwarded-For", kBalancer);
  request.body() = rpc::EncodeRequest(fn::Login.name, {P::Username(aUser), P::Password(aPassword)});
  request.prepare_payload();
  http::response<http::string_body> response;
  asio::io_context io;
  beast::flat_buffer buffer;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), aPort);
  if (aMode == EMode::Tcp) {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(io, context);
    beast::get_lowest_layer(stream).connect(endpoint);
    stream.handshake(asio::ssl::stream_base::client);
    http::write(stream, request);
    http::read(stream, buffer, response);
  } else {
    beast::tcp_stream stream(io);
    stream.connect(endpoint);
    http::write(stream, request);
    http::read(stream, buffer, response);
  }
  return response.body();
}

bool LoginSucceeds(EMode aMode, std::uint16_t aPort) {
  const rpc::Reply reply = rpc::DecodeReply(LoginThroughBalancer(aMode, aPort, "carol", "pw"));
  return !reply.isError && reply.result.Text().find(R"("Success":true)") != std::string::npos;
}

class ClientAddressE2E : public ::testing::TestWithParam<EMode> {};

TEST_P(ClientAddressE2E, TheClientsOwnAddressDecidesItsLoginAndNamesItsSession) {
  const std::string program = HaproxyProgram();
  if (program.empty()) GTEST_SKIP() << "HAProxy is not installed";
  const EMode mode = GetParam();
  ServiceProcess service(
      ServiceOptions{.settings = {{mode == EMode::Tcp ? "ProxyProtocolFrom" : "ForwardedFrom", kBalancer}}});
  RpcClient admin = service.Client();
  ASSERT_NE(admin.Result(fn::Login, {P::Username("admin"), P::Password("")}).Text().find(R"("Success":true)"),
            std::string::npos);
  UserStruct carol;
  carol.Item.Username = "carol";
  carol.Item.ClearPassword = "pw";
  carol.Item.SecurityProfile = "AllAccess";
  ASSERT_EQ(admin.Result(fn::AddUser, {P::Details(ToJSON(carol))}), rpc::Value(""));

  TempDir folder;
  const std::uint16_t port = FreeLoopbackPort();
  THaproxy balancer(program, folder, BalancerConfig(mode, port, service.Port()));
  ASSERT_TRUE(balancer.Started());
  ASSERT_TRUE(WaitFor([&] {
    try {
      return LoginSucceeds(mode, port);
    } catch (const std::exception&) {
      return false;
    }
  })) << balancer.Output();

  // The address lists: the balancer's address admitted, the client's not; the host-name
  // list admits none of them by name.
  const auto addIP = [&](const char* aPattern) {
    IPAddressStruct ip;
    ip.Item = {aPattern, true};
    return admin.Result(fn::AddIP, {P::IPAddress(ToJSON(ip))});
  };
  EXPECT_EQ(admin.Result(fn::DeleteIP, {P::IPAddress(kClient)}), rpc::Value(nullptr));
  EXPECT_EQ(addIP(kBalancer), rpc::Value(""));
  HostnameStruct office;
  office.Item = {"office-", true};
  EXPECT_EQ(admin.Result(fn::AddHostname, {P::Hostname(ToJSON(office))}), rpc::Value(""));
  const std::string clientName = ReverseName(kClient);
  if (clientName.empty()) {
    // A caller without a reverse name is admitted by the name list: only the entry that
    // admits the client can be shown here.
    ADD_FAILURE() << kClient << " has no reverse name here: the refusal cannot be shown";
  } else {
    EXPECT_FALSE(LoginSucceeds(mode, port));
    const auto messages = StatusMessages(admin);
    const std::string refused = fmt::format(
        "Login attempt from banned hostname or IP address [{}][{}] using username [carol]", clientName, kClient);
    EXPECT_NE(std::find(messages.begin(), messages.end(), refused), messages.end()) << refused;
  }
  // The entry for the client's own address admits it.
  EXPECT_EQ(addIP(kClient), rpc::Value(""));
  EXPECT_TRUE(LoginSucceeds(mode, port));

  const SessionArray sessions = FromJSON<SessionArray>(admin.Result(fn::GetSessions).Text());
  int carols = 0;
  for (const auto& session : sessions.Items()) {
    if (session.Username != "carol") continue;
    ++carols;
    EXPECT_EQ(session.IPAddress, kClient);
  }
  EXPECT_GE(carols, 1);
  // The balancer's checks and calls gave nothing to warn about.
  const std::string log = service.DebugLog();
  EXPECT_EQ(log.find("HttpServerClientAddressUnreadable"), std::string::npos) << log;
  EXPECT_NE(log.find("client addresses taken from (PROXY protocol, X-Forwarded-For)"), std::string::npos);
}

TEST(ClientAddressSettings, AnEntryThatIsNoAddressOrNetworkFailsTheStart) {
  for (const char* setting : {"ProxyProtocolFrom", "ForwardedFrom"}) {
    SCOPED_TRACE(setting);
    ServiceProcess service({.settings = {{setting, "127.0.0.5, balancer.example"}}, .start = false});
    service.Launch();
    EXPECT_EQ(service.WaitForExit(kTestPatience), 1);
    EXPECT_NE(service.Output().find(fmt::format("Unable to read the service settings: {} in {}: "
                                                "\"balancer.example\" is not an address or network",
                                                setting, service.SettingsFile().string())),
              std::string::npos)
        << service.Output();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientAddressE2E, ::testing::Values(EMode::Tcp, EMode::Http),
                         [](const auto& aInfo) { return ModeName(aInfo.param); });

}  // namespace
}  // namespace vlm::test
