// The client's own address behind a balancer, in the transport: the PROXY protocol
// header reader and the X-Forwarded-For walk on their own (tables of good, bad,
// truncated and oversized input), then a listener that takes the word of the loopback
// peer 127.0.0.1 and of no other (127.0.0.2 plays the stranger).
#include "service/transport/client_address.h"
#include "service/transport/http_server.h"
#include "service/transport/tls_identity.h"

#include "tests/support/raw_connection.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlm::host {
namespace {

using namespace std::chrono_literals;
using test::AnswerStatuses;
using test::RawConnection;
using EState = TProxyHeader::EState;

constexpr std::string_view kRequest = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* kStranger = "127.0.0.2";

// ---- the header reader ----

std::string V2(unsigned char aVersionCommand, unsigned char aFamily, const std::string& aRest) {
  // The length 12 is spelled out because the fifth byte of the signature is a NUL; built from the
  // bare literal, the string would stop after four bytes.
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  // The high half of this byte is the version and the low half the command: 0x21 is version 2 with
  // PROXY, 0x20 version 2 with LOCAL.
  header += static_cast<char>(aVersionCommand);
  // The high half is the address family (1 IPv4, 2 IPv6, 3 UNIX), the low half the transport (1
  // stream, 2 datagram); 0x00 leaves both unspecified.
  header += static_cast<char>(aFamily);
  // The length covers only what follows the 16 fixed bytes, high byte first: an IPv4 block of 12
  // bytes gives 00 0C. Two bytes hold it, so aRest must stay within 65535 bytes.
  header += static_cast<char>(aRest.size() >> 8);
  header += static_cast<char>(aRest.size() & 0xFF);
  return header + aRest;
}

// Source and destination addresses, then the ports 56324 and 8100.
std::string AddressBlock(const char* aSource, const char* aDestination) {
  // An IPv4 pair makes 4 + 4 + 4 = 12 bytes, an IPv6 pair 16 + 16 + 4 = 36. Both addresses must be
  // of one family, and the family byte given to V2 must match it.
  std::string block;
  for (const char* text : {aSource, aDestination}) {
    const auto address = boost::asio::ip::make_address(text);
    if (address.is_v4())
      for (auto b : address.to_v4().to_bytes()) block += static_cast<char>(b);
    else
      for (auto b : address.to_v6().to_bytes()) block += static_cast<char>(b);
  }
  // The ports are high byte first: 0xDC04 is 220 * 256 + 4 = 56324 and 0x1FA4 is 31 * 256 + 164 =
  // 8100.
  return block + std::string("\xDC\x04\x1F\xA4", 4);
}

// Each case is read whole and then cut at every length below the header's own, so a header
// arriving in pieces of whatever size is neither refused early nor taken as finished too soon.
TEST(ProxyHeaderReader, GoodHeadersOfBothVersionsNameTheirSourceAndEveryShorterPartAsksForMore) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string source;  // "" for none: the peer stays the caller
    std::size_t length;  // of the header; 0: all the bytes
  };
  // "PROXY UNKNOWN " is 14 characters and the line end 2, so 91 fillers bring the line to exactly
  // 107 bytes, the longest that is accepted.
  const std::string longestV1 = "PROXY UNKNOWN " + std::string(107 - 16, 'x') + "\r\n";
  // Where bytes follow the header, the length is given by hand: the version 1 line ends after 39
  // bytes, and the version 2 header is 16 fixed bytes, 12 of addresses and 6 of one extension
  // (type, two length bytes, three of value). The longest version 2 case is 16 + 12 + 4068 = 4096
  // bytes.
  const Case cases[] = {
      {"v1 IPv4", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 8100\r\n", "192.0.2.7", 0},
      {"v1 IPv6", "PROXY TCP6 2001:db8::7 2001:db8::1 56324 8100\r\n", "2001:db8::7", 0},
      {"v1 IPv4 mapped into IPv6", "PROXY TCP6 ::ffff:192.0.2.7 ::1 0 65535\r\n", "192.0.2.7", 0},
      {"v1 followed by a request", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2\r\nGET / HTTP/1.1\r\n", "192.0.2.7", 39},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", "", 0},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n", "", 0},
      {"v1 of the longest length", longestV1, "", 0},
      {"v2 IPv4", V2(0x21, 0x11, AddressBlock("192.0.2.7", "198.51.100.1")), "192.0.2.7", 0},
      {"v2 IPv6", V2(0x21, 0x21, AddressBlock("2001:db8::7", "2001:db8::1")), "2001:db8::7", 0},
      {"v2 IPv4 mapped into IPv6", V2(0x21, 0x21, AddressBlock("::ffff:192.0.2.7", "::1")), "192.0.2.7", 0},
      {"v2 with extensions and a request after it",
       V2(0x21, 0x11, AddressBlock("192.0.2.7", "198.51.100.1") + std::string("\x04\x00\x03xyz", 6)) + "GET",
       "192.0.2.7", 16 + 12 + 6},
      {"v2 LOCAL", V2(0x20, 0x00, ""), "", 0},
      {"v2 LOCAL with addresses", V2(0x20, 0x11, AddressBlock("192.0.2.7", "198.51.100.1")), "", 0},
      {"v2 unspecified family", V2(0x21, 0x00, ""), "", 0},
      {"v2 datagram", V2(0x21, 0x12, AddressBlock("192.0.2.7", "198.51.100.1")), "", 0},
      {"v2 UNIX socket", V2(0x21, 0x31, std::string(216, '\0')), "", 0},
      {"v2 of the longest length", V2(0x21, 0x11, AddressBlock("192.0.2.7", "198.51.100.1") + std::string(4068, 'x')),
       "192.0.2.7", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t length = c.length == 0 ? c.bytes.size() : c.length;
    const TProxyHeader header = ReadProxyHeader(c.bytes);
    ASSERT_EQ(header.state, EState::Complete) << header.reason;
    EXPECT_EQ(header.length, length);
    // A complete header may carry no source, as with LOCAL, UNKNOWN, datagram and UNIX headers;
    // the empty string in the table stands for that.
    EXPECT_EQ(header.source ? AddressText(*header.source) : "", c.source);
    // The loop starts with no bytes at all, which must also ask for more, and stops short of the
    // header's length so that a request behind it plays no part.
    for (std::size_t part = 0; part < length; ++part)
      ASSERT_EQ(ReadProxyHeader(std::string_view(c.bytes).substr(0, part)).state, EState::Incomplete) << part;
  }
}

// Malformed is final while Incomplete means wait, so input that can no longer become a header must
// not come back as Incomplete; a connection would otherwise be held until its deadline.
TEST(ProxyHeaderReader, BadAndOversizedHeadersAreRefusedAsSoonAsTheyCannotBeOne) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string ipv4 = AddressBlock("192.0.2.7", "198.51.100.1");
  std::string badSignature = V2(0x21, 0x11, ipv4);
  // Index 5 is the carriage return after the NUL, so the first five bytes still match and the
  // mismatch sits in the middle of the signature.
  badSignature[5] = 'X';
  std::string controlCharacter = "PROXY TCP4 192.0.2.7 198.51.100.1 1 2\r\n";
  // Index 20 is the blank between the two addresses: 6 characters of "PROXY ", 5 of "TCP4 " and 9
  // of the source come before it. The line keeps its length and its end.
  controlCharacter[20] = '\0';
  // Several cases miss a limit by one: 92 fillers make a version 1 line of 108 bytes, 11 bytes are
  // one short of an IPv4 block, and 215 one short of a UNIX one. The version 2 header one byte too
  // long announces 12 + 4069 = 4081 bytes, 4097 with the fixed part, yet only its first 16 bytes
  // are handed over.
  const Case cases[] = {
      {"HTTP without a header", std::string(kRequest)},
      {"a TLS handshake without a header", std::string("\x16\x03\x01\x02\x00\x01", 6)},
      {"lower case", "proxy TCP4 192.0.2.7 198.51.100.1 1 2\r\n"},
      {"v1 unknown protocol", "PROXY TCP5 192.0.2.7 198.51.100.1 1 2\r\n"},
      {"v1 four fields", "PROXY TCP4 192.0.2.7 198.51.100.1 1\r\n"},
      {"v1 six fields", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2 3\r\n"},
      {"v1 trailing blank", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2 \r\n"},
      {"v1 two blanks", "PROXY TCP4 192.0.2.7  198.51.100.1 1 2\r\n"},
      {"v1 IPv6 address for TCP4", "PROXY TCP4 2001:db8::7 198.51.100.1 1 2\r\n"},
      {"v1 IPv4 address for TCP6", "PROXY TCP6 192.0.2.7 ::1 1 2\r\n"},
      {"v1 address with a zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n"},
      {"v1 address with leading zeros", "PROXY TCP4 192.0.2.07 198.51.100.1 1 2\r\n"},
      {"v1 port too large", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 2\r\n"},
      {"v1 port with a leading zero", "PROXY TCP4 192.0.2.7 198.51.100.1 01 2\r\n"},
      {"v1 port with a sign", "PROXY TCP4 192.0.2.7 198.51.100.1 +1 2\r\n"},
      {"v1 UNKNOWN run on", "PROXY UNKNOWNX\r\n"},
      {"v1 line feed alone", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2\n"},
      {"v1 carriage return alone", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2\rX"},
      {"v1 control character", controlCharacter},
      {"v1 one byte too long", "PROXY UNKNOWN " + std::string(107 - 15, 'x') + "\r\n"},
      {"v1 line without an end", "PROXY " + std::string(200, 'x')},
      {"v2 bad signature", badSignature},
      {"v2 version 1", V2(0x11, 0x11, ipv4)},
      {"v2 unknown command", V2(0x22, 0x11, ipv4)},
      {"v2 unknown family", V2(0x21, 0x41, ipv4)},
      {"v2 unknown protocol", V2(0x21, 0x13, ipv4)},
      {"v2 IPv4 too short", V2(0x21, 0x11, ipv4.substr(0, 11))},
      {"v2 IPv6 too short", V2(0x21, 0x21, ipv4)},
      {"v2 UNIX too short", V2(0x21, 0x31, std::string(215, '\0'))},
      // Refused from its length alone: the rest is never waited for.
      {"v2 one byte too long", V2(0x21, 0x11, ipv4 + std::string(4069, 'x')).substr(0, 16)},
      {"v2 longest length field", V2(0x21, 0x11, "").substr(0, 14) + "\xFF\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TProxyHeader header = ReadProxyHeader(c.bytes);
    EXPECT_EQ(header.state, EState::Malformed);
    // The reason must not be empty: the listener's report carries one after the word "refused", as
    // the cases further down expect.
    EXPECT_FALSE(header.reason.empty());
  }
  // A line is refused once it has run past the longest a header may be.
  const std::string endless = "PROXY " + std::string(200, 'x');
  // One byte below the limit the reader still waits, though what follows "PROXY " names no known
  // protocol: the line is judged once it has ended. With the limit reached and no line end seen,
  // no later byte could make it short enough.
  EXPECT_EQ(ReadProxyHeader(std::string_view(endless).substr(0, kProxyV1Limit - 1)).state, EState::Incomplete);
  EXPECT_EQ(ReadProxyHeader(std::string_view(endless).substr(0, kProxyV1Limit)).state, EState::Malformed);
}

// ---- the X-Forwarded-For walk ----

TEST(ForwardedForWalk, TheAddressTheLastTrustedHopSawIsTheCaller) {
  // One single address and one network, so the walk is tried with both forms; the peer below
  // matches the first and the 10.x hops the second.
  const auto trusted = ParseNetworks("192.0.2.10, 10.0.0.0/8");
  const auto peer = boost::asio::ip::make_address("192.0.2.10");
  struct Case {
    const char* name;
    // One entry for each X-Forwarded-For field, in the order received; the fields are read as one
    // long list.
    std::vector<std::string_view> values;
    const char* caller;
    bool unreadable;
  };
  const Case cases[] = {
      {"no field", {}, "192.0.2.10", false},
      {"one client", {"203.0.113.5"}, "203.0.113.5", false},
      {"what the client claimed is left of it", {"198.51.100.9, 203.0.113.5"}, "203.0.113.5", false},
      {"past a trusted hop", {"203.0.113.5, 10.1.2.3"}, "203.0.113.5", false},
      {"over two fields", {"198.51.100.9, 203.0.113.5", "10.1.2.3"}, "203.0.113.5", false},
      {"every hop trusted: the leftmost", {"10.4.5.6,10.1.2.3"}, "10.4.5.6", false},
      {"blanks and IPv6", {" 2001:db8::5\t,  10.1.2.3 "}, "2001:db8::5", false},
      {"IPv4 mapped into IPv6", {"::ffff:203.0.113.5"}, "203.0.113.5", false},
      {"garbage the client sent is never read", {"not an address, 203.0.113.5"}, "203.0.113.5", false},
      {"an unreadable hop", {"203.0.113.5, not an address"}, "192.0.2.10", true},
      {"an address with a port", {"203.0.113.5:443"}, "192.0.2.10", true},
      {"an address in brackets", {"[2001:db8::5]"}, "192.0.2.10", true},
      {"an address with a zone", {"fe80::1%eth0"}, "192.0.2.10", true},
      {"an empty field", {""}, "192.0.2.10", true},
      {"an empty entry", {"203.0.113.5,"}, "192.0.2.10", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TForwardedClient client = ForwardedClient(peer, c.values, trusted);
    EXPECT_EQ(AddressText(client.address), c.caller);
    EXPECT_EQ(client.unreadable, c.unreadable);
  }
  // A peer that is not trusted is the caller, whatever it sends.
  const auto stranger = boost::asio::ip::make_address("198.51.100.1");
  EXPECT_EQ(AddressText(ForwardedClient(stranger, {"203.0.113.5"}, trusted).address), "198.51.100.1");
}

// ---- the listener ----

// Answers every request with the caller's address as the transport names it.
class AnswerWithCaller : public IHttpHandler {
 public:
  void HandleRequest(THttpRequest&& request, TResponder responder) override {
    // Counted before the answer goes out, so once a client has its answer the count includes that
    // request; the refusal tests rely on it staying at zero.
    ++requests;
    responder.Send(THttpResponse{200, "text/plain", {}, request.peerAddress, false, {}});
  }
  std::atomic<int> requests{0};
};

// Keeps the two kinds of report the tests check and drops the rest, so an exception in the server
// shows up here only through what the client sees. The reports are made while the test's own
// thread is busy as a client, hence the lock and the atomic count.
class RecordingEvents : public IHttpServerEvents {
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
  void HttpServerClientAddressUnreadable(const std::string& aWhat) override {
    std::lock_guard lock(FLock);
    FUnreadable.push_back(aWhat);
    FChanged.notify_all();
  }
  // The reports so far once there are at least aCount (fewer past the patience).
  std::vector<std::string> Unreadable(std::size_t aCount) {
    std::unique_lock lock(FLock);
    // Returns as soon as enough reports are there, so a count of 0 never waits and gives a
    // snapshot; tests that expect silence therefore call AllClosed first. After a timeout the list
    // is shorter than asked, and the caller has to check its size.
    FChanged.wait_for(lock, test::kRawPatience, [&] { return FUnreadable.size() >= aCount; });
    return FUnreadable;
  }
  std::atomic<int> clientLimit{0};

 private:
  // Guards FUnreadable, which is handed out as a copy so that no test reads it while a report is
  // being added.
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FUnreadable;
};

// The body of the last complete answer in the bytes.
std::string LastBody(const std::string& aReceived) {
  // The search runs from the end because the bytes hold all answers so far: after two answers it
  // finds the blank line of the second. It relies on bodies without a blank line, which holds for
  // a plain address.
  const auto end = aReceived.rfind("\r\n\r\n");
  return end == std::string::npos ? std::string() : aReceived.substr(end + 4);
}

class ClientAddressTest : public ::testing::Test {
 protected:
  // The rules are set before listening starts, so the first connection already falls under them.
  // Call it once at the start of each test; server is null until then.
  void Listen(TClientAddressRules aRules, THttpServerOptions aOptions = {}) {
    server = std::make_unique<THttpServer>(handler, events, aOptions);
    port = test::FreeLoopbackPort();
    server->SetPort(std::to_string(port));
    server->SetClientAddressRules(std::move(aRules));
    server->Listen();
  }
  // The server goes first, while the handler and the events it was given still exist. Their
  // declaration ahead of server keeps the same order among the members.
  ~ClientAddressTest() override { server.reset(); }

  // The caller the server names for one request sent after aPrefix on a new connection.
  std::string CallerAfter(const std::string& aPrefix, const char* aFrom = nullptr) {
    RawConnection connection(port, 0, aFrom);
    // The placeholder equals no address, so a lost answer fails the caller's comparison and shows
    // in its message.
    if (!connection.Send(aPrefix + std::string(kRequest)) || !connection.WaitForAnswers(1)) return "<no answer>";
    return LastBody(connection.Received());
  }

  // Waits until the server holds no connection.
  bool AllClosed() {
    // Polls the server's own counter, since a client that has hung up cannot tell when the server
    // has let go of the connection.
    for (auto giveUp = std::chrono::steady_clock::now() + test::kRawPatience;;) {
      if (server->Counters().serverConnections == 0) return true;
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::yield();
    }
  }

  AnswerWithCaller handler;
  RecordingEvents events;
  std::unique_ptr<THttpServer> server;
  std::uint16_t port = 0;
};

TEST_F(ClientAddressTest, ATrustedPeersHeaderNamesTheCallerOfEveryRequestOnItsConnection) {
  // The first list names the peers whose PROXY header is read, the second those whose
  // X-Forwarded-For is; here the second is empty.
  Listen({ParseNetworks("127.0.0.1"), {}});
  {
    RawConnection connection(port);
    // The header and the request in pieces, then a second request on the same connection.
    const std::string first = "PROXY TCP4 203.0.113.5 127.0.0.1 56324 8100\r\n" + std::string(kRequest);
    // The header is 45 bytes long, so the seventh piece, bytes 42 to 48, carries its last three
    // bytes and the first four of the request. What is read past the header must reach the HTTP
    // reader, or the request would lack its start.
    for (std::size_t at = 0; at < first.size(); at += 7) ASSERT_TRUE(connection.Send(first.substr(at, 7)));
    ASSERT_TRUE(connection.WaitForAnswers(1));
    EXPECT_EQ(LastBody(connection.Received()), "203.0.113.5");
    // No header comes before this one: it is sent once per connection, and the address it named
    // has to last for later requests.
    ASSERT_TRUE(connection.Send(kRequest));
    ASSERT_TRUE(connection.WaitForAnswers(2));
    EXPECT_EQ(LastBody(connection.Received()), "203.0.113.5");
  }
  EXPECT_EQ(CallerAfter(V2(0x21, 0x21, AddressBlock("2001:db8::5", "::1") + std::string("\x04\x00\x01z", 4))),
            "2001:db8::5");
  EXPECT_EQ(CallerAfter(V2(0x21, 0x11, AddressBlock("192.0.2.7", "127.0.0.1"))), "192.0.2.7");
  // A balancer's health check keeps its own address.
  EXPECT_EQ(CallerAfter(V2(0x20, 0x00, "")), "127.0.0.1");
  EXPECT_EQ(CallerAfter("PROXY UNKNOWN\r\n"), "127.0.0.1");
  // Nothing of this was worth a report.
  EXPECT_TRUE(AllClosed());
  // The connections are closed by now, so a report made on the way would already be in the list.
  EXPECT_EQ(events.Unreadable(0), std::vector<std::string>{});
}

// Both ways to fail are covered: bytes that are refused at once, and a header that stops short
// because the peer leaves or the deadline passes. In each case the client gets no bytes back and
// the handler no request.
TEST_F(ClientAddressTest, AHeaderThatCannotBeReadClosesTheConnectionUnanswered) {
  THttpServerOptions options;
  options.headerTimeout = 200ms;
  options.idleTimeout = 10min;  // so that only the header deadline can end a slow header
  options.ioTimeout = 10min;
  Listen({ParseNetworks("127.0.0.1"), {}}, options);

  // A balancer's check that connects and goes sends nothing and is not reported.
  { RawConnection checked(port); }
  ASSERT_TRUE(AllClosed());
  EXPECT_EQ(events.Unreadable(0).size(), 0u);

  struct Case {
    const char* name;
    std::string bytes;
    // Set for the truncated header, where the peer's leaving is the point. The slow header leaves
    // it false and stays open, so the header deadline of 200 ms has to end it.
    bool closeAfterSending;  // else the server must close it by itself
    const char* report;      // the start of what is reported
  };
  const Case cases[] = {
      {"a request without a header", std::string(kRequest), false,
       "PROXY protocol header from 127.0.0.1 refused: not a PROXY protocol header"},
      {"a malformed line", "PROXY TCP4 203.0.113.5 127.0.0.1 99999 8100\r\n" + std::string(kRequest), false,
       "PROXY protocol header from 127.0.0.1 refused: a version 1 header whose ports"},
      {"an oversized binary header", V2(0x21, 0x11, "").substr(0, 14) + "\xFF\xFF", false,
       "PROXY protocol header from 127.0.0.1 refused: a version 2 header longer than 4096 bytes"},
      {"an endless line", "PROXY " + std::string(300, 'x'), false,
       "PROXY protocol header from 127.0.0.1 refused: a version 1 header longer than 107 bytes"},
      {"a truncated header", "PROXY TCP4 203.0.113.5 ", true,
       "PROXY protocol header from 127.0.0.1 incomplete after 23 bytes"},
      {"a slow header", V2(0x21, 0x11, AddressBlock("203.0.113.5", "127.0.0.1")).substr(0, 20), false,
       "PROXY protocol header from 127.0.0.1 incomplete after 20 bytes"},
  };
  std::size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawConnection connection(port);
      // The result of sending is not checked, as the server may close as soon as it has seen
      // enough.
      connection.Send(c.bytes);
      if (!c.closeAfterSending) {
        EXPECT_TRUE(connection.WaitClosed());
        EXPECT_EQ(connection.Received(), "");
      }
    }
    // Waits for one report more than the cases before made; the exact size then also catches a
    // case that was reported twice.
    const auto reported = events.Unreadable(++reports);
    ASSERT_EQ(reported.size(), reports);
    // Searching backwards from position 0 can match only at the start, so this checks a prefix and
    // leaves the rest of the wording open.
    EXPECT_EQ(reported.back().rfind(c.report, 0), 0u) << reported.back();
  }
  EXPECT_EQ(handler.requests.load(), 0);
  // The listener serves the next balancer's connection as ever.
  EXPECT_EQ(CallerAfter("PROXY TCP4 203.0.113.5 127.0.0.1 56324 8100\r\n"), "203.0.113.5");
}

// For a peer outside the list the bytes go straight to the HTTP reader, which finds no valid
// request line in either version of the header. That is why there is an answer of 400 here, where
// a listed peer's bad header is closed without one.
TEST_F(ClientAddressTest, FromAPeerNotNamedAProxyHeaderIsABadRequest) {
  Listen({ParseNetworks("127.0.0.1"), {}});
  for (const std::string& header : {std::string("PROXY TCP4 203.0.113.5 127.0.0.1 56324 8100\r\n"),
                                    V2(0x21, 0x11, AddressBlock("203.0.113.5", "127.0.0.1"))}) {
    RawConnection connection(port, 0, kStranger);
    connection.Send(header + std::string(kRequest));
    ASSERT_TRUE(connection.WaitForAnswers(1));
    EXPECT_EQ(AnswerStatuses(connection.Received()), std::vector<unsigned>{400});
    EXPECT_TRUE(connection.WaitClosed());
  }
  EXPECT_EQ(handler.requests.load(), 0);
  // The same peer without a header is served under its own address, so it was the header that was
  // refused and not the peer.
  EXPECT_EQ(CallerAfter("", kStranger), kStranger);
}

TEST_F(ClientAddressTest, TheHeaderComesBeforeTls) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  test::TempDir folder;
  const TTlsIdentity identity = SelfSignedTlsIdentity(folder.Path());
  Listen({ParseNetworks("127.0.0.1"), {}});
  // Set after listening has begun but before the first connection, which is then served over TLS.
  server->SetTlsContext(identity.context);

  asio::io_context io;
  asio::ssl::context client(asio::ssl::context::tls_client);
  // The server's certificate is self-signed and would not pass verification; the test is about the
  // order of the bytes only.
  client.set_verify_mode(asio::ssl::verify_none);
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // A server that never answers fails the test instead of holding it.
  const timeval patience{std::chrono::duration_cast<std::chrono::seconds>(test::kRawPatience).count(), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // Written to the bare socket, ahead of the handshake and unencrypted. The server has to take
  // exactly these 28 bytes off the stream, or the handshake would start in the wrong place.
  asio::write(socket, asio::buffer(V2(0x21, 0x11, AddressBlock("198.51.100.20", "127.0.0.1"))));
  // The stream holds a reference to the connected socket, so the handshake follows the header on
  // the same connection; socket has to outlive tls.
  asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, client);
  tls.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> request{http::verb::get, "/x", 11};
  request.set(http::field::host, "x");
  http::write(tls, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(tls, buffer, response);
  EXPECT_EQ(response.body(), "198.51.100.20");
}

TEST_F(ClientAddressTest, ConnectionsCountUnderTheClientTheHeaderNames) {
  THttpServerOptions options;
  options.maxConnectionsPerAddress = 1;
  Listen({ParseNetworks("127.0.0.1"), {}}, options);
  const std::string fromFive = "PROXY TCP4 203.0.113.5 127.0.0.1 1000 8100\r\n" + std::string(kRequest);
  const std::string fromSix = "PROXY TCP4 203.0.113.6 127.0.0.1 1001 8100\r\n" + std::string(kRequest);
  // The balancer itself holds two: one for each client.
  auto five = test::ServedConnection(port, fromFive);
  auto six = test::ServedConnection(port, fromSix);
  ASSERT_TRUE(five && six);
  // A second one for a client at its cap is closed once its header is read.
  {
    // This peer is already being served twice, so what closes the connection is the client's count
    // and not the peer's. It can only happen after the header is read, as the client is unknown
    // before.
    RawConnection again(port);
    again.Send(fromFive);
    EXPECT_TRUE(again.WaitClosed());
    EXPECT_EQ(again.Received(), "");
  }
  // The client may see the close before the report has been counted, so the count is polled for a
  // while.
  for (auto giveUp = std::chrono::steady_clock::now() + test::kRawPatience; events.clientLimit.load() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the refusal was never reported";
    std::this_thread::yield();
  }
  // Its place is free again once the first one goes.
  five.reset();
  EXPECT_TRUE(test::ServedConnection(port, fromFive));
}

TEST_F(ClientAddressTest, ForwardedForIsTakenFromANamedPeerOnlyWhichIsNotCappedPerAddress) {
  THttpServerOptions options;
  options.maxConnectionsPerAddress = 1;
  Listen({{}, ParseNetworks("127.0.0.1")}, options);
  // Each field in aFields brings its own line end; the one added after them is the blank line that
  // ends the request.
  const auto callerWith = [&](const std::string& aFields, const char* aFrom = nullptr) {
    RawConnection connection(port, 0, aFrom);
    if (!connection.Send("GET /x HTTP/1.1\r\nHost: x\r\n" + aFields + "\r\n") || !connection.WaitForAnswers(1))
      return std::string("<no answer>");
    return LastBody(connection.Received());
  };
  EXPECT_EQ(callerWith("X-Forwarded-For: 198.51.100.7, 203.0.113.5\r\n"), "203.0.113.5");
  // Field names match in either case, and the later field is the right-hand end of the list, so
  // its address is the caller.
  EXPECT_EQ(callerWith("x-forwarded-for: 198.51.100.7\r\nX-Forwarded-For: 203.0.113.5\r\n"), "203.0.113.5");
  EXPECT_EQ(callerWith(""), "127.0.0.1");
  EXPECT_EQ(callerWith("X-Forwarded-For: 203.0.113.5:8100\r\n"), "127.0.0.1");
  const auto reported = events.Unreadable(1);
  // Exactly one report shows that the two readable requests and the one without the field made
  // none.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(
      reported[0],
      "X-Forwarded-For from 127.0.0.1 cannot be read: \"203.0.113.5:8100\"; the request is taken as the peer's own");
  // Anyone else's field is never looked at, and a PROXY header is no part of this rule.
  EXPECT_EQ(callerWith("X-Forwarded-For: 203.0.113.5\r\n", kStranger), kStranger);
  {
    RawConnection proxied(port);
    proxied.Send("PROXY TCP4 203.0.113.5 127.0.0.1 1000 8100\r\n" + std::string(kRequest));
    ASSERT_TRUE(proxied.WaitForAnswers(1));
    // The peer is trusted for the other list only, so its PROXY header reaches the HTTP reader as
    // a broken request.
    EXPECT_EQ(AnswerStatuses(proxied.Received()), std::vector<unsigned>{400});
  }

  // The balancer holds many connections; anyone else one.
  ASSERT_TRUE(AllClosed());
  // The earlier connections must be gone first, or one of the stranger's could still fill its
  // single place. All three are opened before a request is sent, so they are held at the same
  // time.
  RawConnection one(port), two(port), other(port, 0, kStranger);
  for (RawConnection* c : {&one, &two, &other}) ASSERT_TRUE(c->Send(kRequest));
  EXPECT_TRUE(one.WaitForAnswers(1));
  EXPECT_TRUE(two.WaitForAnswers(1));
  EXPECT_TRUE(other.WaitForAnswers(1));
  RawConnection secondOther(port, 0, kStranger);
  secondOther.Send(kRequest);
  EXPECT_TRUE(secondOther.WaitClosed());
  EXPECT_EQ(secondOther.Received(), "");
}

}  // namespace
}  // namespace vlm::host
