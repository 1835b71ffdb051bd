// Attacks on the HTTP transport of the real service, each as it was first tried: a chunked
// trailer that never ends, over-long lines, a header dribbled byte by byte, many
// connections from one address, requests smuggled behind a transfer coding the service
// does not read, and TLS callers that ask for weak suites. Loopback only; every attack
// is bounded in bytes and time and waits on the service's answer or close.
#include "tests/service/e2e/hardening_support.h"
#include "tests/support/raw_connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = kRawPatience;

constexpr std::string_view kChunkedHead = "POST /rtc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kStatusRequest = "GET /STATUS HTTP/1.1\r\nHost: x\r\n\r\n";

std::string Header(std::string_view answerBytes, std::string_view name) {
  return ParseHttpAnswer(answerBytes).Header(name);
}

TEST(TransportAttackTest, EndlessChunkedTrailerIsRefusedLongBeforeItEndsAndTheServiceKeepsAnswering) {
  ServiceProcess service(LoopbackOnly());
  // A small send buffer keeps what the kernel holds for the service small, so that what
  // was sent when the answer came shows how much the service took.
  RawConnection attack(service.Port(), 16 * 1024);
  ASSERT_TRUE(attack.Send(std::string(kChunkedHead) + "5\r\nhello\r\n0\r\n"));

  std::string lines;
  while (lines.size() < 8 * 1024) lines += "X-T: yyy\r\n";
  constexpr std::size_t kTotal = 2 * 1024 * 1024;
  bool statusChecked = false;
  std::size_t sentAtAnswer = 0;
  while (attack.Sent() < kTotal) {
    if (!attack.Send(lines, true)) break;
    if (!statusChecked && attack.Sent() >= 32 * 1024) {
      // Halfway to the limit, the request still open: others are served.
      statusChecked = true;
      EXPECT_EQ(service.Client().Request("GET", "/STATUS").status, 200u);
    }
  }
  sentAtAnswer = attack.Sent();
  ASSERT_TRUE(attack.WaitForAnswers(1)) << "no answer after " << sentAtAnswer << " bytes";
  EXPECT_TRUE(statusChecked);
  EXPECT_EQ(AnswerStatuses(attack.Received()), std::vector<unsigned>{400});
  EXPECT_EQ(Header(attack.Received(), "Connection"), "close");
  EXPECT_LT(sentAtAnswer, kTotal / 2) << "the service read far past its limit";
  EXPECT_TRUE(attack.WaitClosed());
  EXPECT_EQ(service.Client().Request("GET", "/STATUS").status, 200u);
}

TEST(TransportAttackTest, OverLongPartsOfARequestAreAnswered400AndClosed) {
  ServiceProcess service(LoopbackOnly());
  const std::string big(70 * 1024, 'y');
  const std::string call = R"({"method":"Version"})";  // 0x14 bytes
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"one trailer field over 64 KiB",
       std::string(kChunkedHead) + "14\r\n" + call + "\r\n0\r\nX-Big: " + big + "\r\n\r\n"},
      {"a chunk extension over 64 KiB", std::string(kChunkedHead) + "14;x=" + big + "\r\n" + call + "\r\n0\r\n\r\n"},
      {"a header over 64 KiB",
       "POST /rtc HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\nContent-Length: 20\r\n\r\n" + call},
      {"header and trailer over 64 KiB together", "POST /rtc HTTP/1.1\r\nHost: x\r\nX-A: " + big.substr(0, 40 * 1024) +
                                                      "\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + call +
                                                      "\r\n0\r\nX-B: " + big.substr(0, 40 * 1024) + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection attack(service.Port());
    attack.Send(c.request);  // may break off once the service has answered and closed
    ASSERT_TRUE(attack.WaitForAnswers(1));
    EXPECT_EQ(AnswerStatuses(attack.Received()), std::vector<unsigned>{400});
    EXPECT_NE(ParseHttpAnswer(attack.Received()).body.find("Malformed HTTP request"), std::string::npos);
    EXPECT_EQ(Header(attack.Received(), "Connection"), "close");
    EXPECT_TRUE(attack.WaitClosed());
  }
  EXPECT_FALSE(service.Client().Call(fn::Version).isError);
}

TEST(TransportAttackTest, RequestTheParserRefusesClosesTheConnectionAndWhatFollowsIsNeverAnswered) {
  ServiceProcess service(LoopbackOnly());
  const std::string smuggled(kStatusRequest);
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"xchunked", "POST /rtc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled},
      {"chunked, gzip", "POST /rtc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled},
      {"chunked and gzip in two fields",
       "POST /rtc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n" +
           smuggled},
      {"xchunked beside a length",
       "POST /rtc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n{}" + smuggled},
      {"a bad chunk", std::string(kChunkedHead) + "ZZ\r\n\r\n" + smuggled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection attack(service.Port());
    attack.Send(c.request);
    EXPECT_TRUE(attack.WaitClosed());
    EXPECT_EQ(AnswerStatuses(attack.Received()), std::vector<unsigned>{400}) << attack.Received();
    EXPECT_EQ(Header(attack.Received(), "Connection"), "close");
  }
  // Plain "chunked" in any letter case is still a call.
  RawConnection honest(service.Port());
  honest.Send(
      "POST /rtc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n14\r\n{\"method\":\"Version\"}\r\n0\r\n\r\n");
  ASSERT_TRUE(honest.WaitForAnswers(1));
  EXPECT_EQ(AnswerStatuses(honest.Received()), std::vector<unsigned>{200});
}

TEST(TransportAttackTest, HeaderDribbledByteByByteIsCutAtItsDeadlineWhileIdleConnectionsStay) {
  ServiceProcess service(LoopbackOnly({.settings = {{"TestHeaderDeadlineSecs", "1"}}}));
  // Waits between requests: the header deadline does not concern it.
  RawConnection idle(service.Port());
  ASSERT_TRUE(idle.Send(kStatusRequest));
  ASSERT_TRUE(idle.WaitForAnswers(1));

  RawConnection slow(service.Port());
  ASSERT_TRUE(slow.Send("POST /rtc HTTP/1.1\r\nHost: x\r\n"));
  const auto deadline = Clock::now() + kPatience;
  constexpr std::string_view kField = "X-Slow: 1\r\n";
  std::size_t dribbled = 0;
  while (!slow.Closed() && Clock::now() < deadline) {
    // One byte of a well-formed header, then wait for the close for a while before the next.
    if (!slow.Send(kField.substr(dribbled % kField.size(), 1))) break;
    ++dribbled;
    slow.WaitClosed(200ms);
  }
  EXPECT_TRUE(slow.WaitClosed()) << "still open after " << dribbled << " bytes";
  EXPECT_EQ(AnswerStatuses(slow.Received()), std::vector<unsigned>{});

  // The idle connection has waited at least as long as the deadline, and still serves.
  ASSERT_TRUE(idle.Send(kStatusRequest));
  ASSERT_TRUE(idle.WaitForAnswers(2));
  EXPECT_EQ(AnswerStatuses(idle.Received()), (std::vector<unsigned>{200, 200}));
  EXPECT_FALSE(service.Client().Call(fn::Version).isError);
}

TEST(TransportAttackTest, ConnectionOverThePerAddressCapIsClosedWhileTheOthersWork) {
  ServiceProcess service(LoopbackOnly({.settings = {{"MaxConnectionsPerAddress", "2"}}}));
  auto first = ServedConnection(service.Port(), kStatusRequest);
  auto second = ServedConnection(service.Port(), kStatusRequest);
  ASSERT_TRUE(first && second);

  RawConnection third(service.Port());
  third.Send(kStatusRequest);
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_EQ(third.Received(), "");

  ASSERT_TRUE(first->Send(kStatusRequest));
  EXPECT_TRUE(first->WaitForAnswers(2));
  // A closed connection makes room again.
  second.reset();
  EXPECT_TRUE(ServedConnection(service.Port(), kStatusRequest));
}

// The outcome of a TLS handshake with the service from a client limited to the given
// protocol versions and TLS 1.2 suites.
bool TlsHandshakeSucceeds(std::uint16_t port, int minVersion, int maxVersion, const char* suites) {
  namespace asio = boost::asio;
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_security_level(native, 0);  // let the client offer what an old one would
  SSL_CTX_set_min_proto_version(native, minVersion);
  SSL_CTX_set_max_proto_version(native, maxVersion);
  if (suites && SSL_CTX_set_cipher_list(native, suites) != 1) throw std::runtime_error("cipher list");
  context.set_verify_mode(asio::ssl::verify_none);
  asio::io_context io;
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream(io, context);
  boost::beast::get_lowest_layer(stream).expires_after(kPatience);
  boost::beast::get_lowest_layer(stream).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  return !ec;
}

TEST(TransportAttackTest, TlsOffersOnlyAeadSuitesOfTls12AndTls13) {
  ServiceProcess service(LoopbackOnly());
  struct Case {
    const char* what;
    int minVersion, maxVersion;
    const char* suites;
    bool served;
  } cases[] = {
      {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "ALL:@SECLEVEL=0", false},
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0", false},
      {"TLS 1.2, CBC with SHA-1", TLS1_2_VERSION, TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-SHA:AES128-SHA:AES256-SHA", false},
      {"TLS 1.2, CBC with SHA-256", TLS1_2_VERSION, TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:AES128-SHA256", false},
      {"TLS 1.2, GCM without ECDHE", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384", false},
      {"TLS 1.2, ECDHE with AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"TLS 1.2, ECDHE with ChaCha20-Poly1305", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TlsHandshakeSucceeds(service.Port(), c.minVersion, c.maxVersion, c.suites), c.served);
  }
}

}  // namespace
}  // namespace vlm::test
