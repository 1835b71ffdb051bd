#include "service/transport/http_server.h"

#include "common/text.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <future>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace vlm::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
namespace ssl = asio::ssl;

namespace {

// How long a refused request's connection is drained before it is closed, so that the
// answer is not lost to a reset while the client is still sending.
constexpr std::chrono::milliseconds kLingerTime{2000};

// Read buffer of a connection: small while it waits for requests, larger while a body
// streams in. Each read takes at most one piece; the parser then takes what it can, and
// the next read is a new handler, so one busy connection never holds an I/O thread.
constexpr std::size_t kIdleBufferSize = 4096;
constexpr std::size_t kHeaderReadSize = 16 * 1024;
constexpr std::size_t kBodyReadSize = 256 * 1024;

// Accept failures are reported at most this often when they keep coming.
constexpr std::chrono::seconds kClientLimitReportInterval{10};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr std::string_view kForwardedForField = "X-Forwarded-For";

bool ExpectsContinue(const http::request<http::string_body>& request) {
  auto it = request.find(http::field::expect);
  return it != request.end() && beast::iequals(it->value(), "100-continue");
}

std::string_view StatusLine(unsigned status) {
  switch (status) {
    case 200:
      return "HTTP/1.1 200 OK\r\n";
    case 400:
      return "HTTP/1.1 400 Bad Request\r\n";
    case 401:
      return "HTTP/1.1 401 Unauthorized\r\n";
    case 403:
      return "HTTP/1.1 403 Forbidden\r\n";
    case 404:
      return "HTTP/1.1 404 Not Found\r\n";
    case 405:
      return "HTTP/1.1 405 Method Not Allowed\r\n";
    case 413:
      return "HTTP/1.1 413 Payload Too Large\r\n";
    case 500:
      return "HTTP/1.1 500 Internal Server Error\r\n";
    case 503:
      return "HTTP/1.1 503 Service Unavailable\r\n";
    default:
      return "HTTP/1.1 500 Internal Server Error\r\n";
  }
}

std::string PeerText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

// The only transfer coding a request may carry is a single "chunked": anything else
// either cannot be read here or frames the body differently for another reader of the
// same bytes.
bool AcceptableTransferEncoding(const http::request<http::string_body>& request) {
  int count = 0;
  for (auto it = request.find(http::field::transfer_encoding);
       it != request.end() && it->name() == http::field::transfer_encoding; ++it) {
    std::string_view value = it->value();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (++count > 1 || !beast::iequals(value, "chunked")) return false;
  }
  return true;
}

std::int64_t SteadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Accept failures that concern one client only; the listener carries on at once.
bool IsTransientAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset || ec == asio::error::try_again ||
         ec == asio::error::interrupted || ec.value() == EPROTO || ec.value() == EPERM;
}

bool IsResourceAcceptError(const error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

std::uint16_t ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || ptr != text.data() + text.size() || value == 0 || value > 65535)
    throw std::invalid_argument(fmt::format("Invalid port: {}", text));
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// One accepted connection. Every member is used on the connection's strand only.

class THttpConnection : public std::enable_shared_from_this<THttpConnection> {
 public:
  // What the client address rules make of the peer.
  struct TPeer {
    asio::ip::address address;
    std::string text;                                  // as THttpRequest::peerAddress names it
    std::string countedAs;                             // for the cap per address; "" for none
    std::shared_ptr<const TClientAddressRules> rules;  // null: the peer is the caller
    bool proxyHeader = false;                          // the connection begins with a PROXY header
    bool forwarder = false;                            // its requests name their client (X-Forwarded-For)
  };

  THttpConnection(THttpServer& server, tcp::socket socket, TPeer peer, std::shared_ptr<ssl::context> tlsContext)
      : FServer(server),
        FStream(std::move(socket)),
        FWatch(FStream.get_executor()),
        FBuffer(server.Options().headerLimit + kBodyReadSize),
        FTlsContext(std::move(tlsContext)),
        FPeer(std::move(peer.text)),
        FPeerAddress(peer.address),
        FCountedAs(std::move(peer.countedAs)),
        FRules(std::move(peer.rules)),
        FProxyHeader(peer.proxyHeader),
        FForwarder(peer.forwarder) {
    FBuffer.reserve(kIdleBufferSize);
    FIdleSince.store(SteadyTicks(), std::memory_order_relaxed);
  }

  ~THttpConnection() {
    if (FState == State::Busy) FServer.BusyChanged(-1);
    FServer.Unregister(this, FCountedAs);
  }

  // Any thread: since when the connection waits for its next request (steady clock
  // ticks), counted from the moment its last answer was handed to the socket; 0 while a
  // request is read or handled. Read by the server to find the connection that has
  // waited longest, so the order follows the order of the answers, whenever each
  // write's completion happens to run.
  std::int64_t IdleSince() const { return FIdleSince.load(std::memory_order_relaxed); }
  bool Evicted() const { return FEvicted; }

  // Under the server's lock: the connection is to make room; it closes at once when it
  // still waits, else after the answer to the request it is reading.
  void Evict() {
    FEvicted = true;
    asio::post(FStream.get_executor(), [self = shared_from_this()] {
      self->FClosing = true;
      if (self->FState == State::Reading && !self->FRequestBegun) self->CloseNow();
    });
  }

  void Start() {
    asio::dispatch(FStream.get_executor(), beast::bind_front_handler(FProxyHeader  ? &THttpConnection::ReadProxyHeader
                                                                     : FTlsContext ? &THttpConnection::Detect
                                                                                   : &THttpConnection::ReadRequest,
                                                                     shared_from_this()));
  }

  // Any thread.
  void Send(THttpResponse&& response) {
    // On the connection's own strand (a call answered on the I/O thread) the answer is
    // written at once; from another thread it is queued to the strand.
    asio::dispatch(FStream.get_executor(),
                   [self = shared_from_this(), r = std::move(response)]() mutable { self->Answer(std::move(r)); });
  }

  // Any thread: the handler gave the request up without an answer.
  void Abandon() {
    asio::post(FStream.get_executor(), [self = shared_from_this()] {
      if (self->FState != State::Busy) return;
      self->LeaveBusy();
      self->CloseNow();
    });
  }

  // Any thread: closes now when waiting for a request, else after the current answer.
  void RequestClose() {
    asio::post(FStream.get_executor(), [self = shared_from_this()] {
      self->FClosing = true;
      if (self->FState == State::Reading) self->CloseNow();
    });
  }

  // Any thread: closes now, whatever the connection is doing.
  void Cut() {
    asio::post(FStream.get_executor(), [self = shared_from_this()] {
      self->FClosing = true;
      self->CloseNow();
    });
  }

 private:
  enum class State { Reading, Busy, Writing, Lingering, Closed };

  // The plain stream, or the TLS stream over it once the connection began with a
  // handshake.
  template <class Operation>
  void WithStream(Operation&& operation) {
    if (FTls)
      operation(*FTls);
    else
      operation(FStream);
  }

  // A balancer's connection begins with its PROXY header, complete within the header
  // deadline of the accept. The bytes after it stay in the buffer for TLS or HTTP.
  void ReadProxyHeader() {
    FState = State::Reading;
    if (FClosing) return CloseNow();
    SetDeadline(std::chrono::steady_clock::now() + FServer.HeaderTimeout());
    ReadProxyHeaderSome();
  }

  void ReadProxyHeaderSome() {
    // Never empty: a header that fills the limit is refused before the next read.
    FStream.async_read_some(FBuffer.prepare(kProxyHeaderLimit - FBuffer.size()),
                            beast::bind_front_handler(&THttpConnection::OnProxyHeaderRead, shared_from_this()));
  }

  void OnProxyHeaderRead(error_code ec, std::size_t received) {
    if (FState != State::Reading) return;
    if (ec) {
      // Closed, timed out or cut before the header was complete; a balancer's check that
      // only connects sends nothing.
      if (FBuffer.size() != 0 && !FClosing)
        Unreadable(fmt::format("PROXY protocol header from {} incomplete after {} bytes; the connection is closed",
                               FPeer, FBuffer.size()));
      return CloseNow();
    }
    FBuffer.commit(received);
    const auto data = FBuffer.data();
    const TProxyHeader header =
        host::ReadProxyHeader(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (header.state == TProxyHeader::EState::Malformed) {
      Unreadable(
          fmt::format("PROXY protocol header from {} refused: {}; the connection is closed", FPeer, header.reason));
      return CloseNow();
    }
    if (header.state == TProxyHeader::EState::Incomplete) return ReadProxyHeaderSome();
    if (FClosing) return CloseNow();
    FBuffer.consume(header.length);
    // LOCAL and UNKNOWN: the balancer's own connection.
    if (header.source) {
      FPeerAddress = *header.source;
      FPeer = AddressText(FPeerAddress);
    }
    FForwarder = AnyContains(FRules->forwardedFrom, FPeerAddress);
    if (!FForwarder) {
      if (!FServer.CountUnder(FPeer)) return CloseNow();
      FCountedAs = FPeer;
    }
    if (FTlsContext) return Detect();
    ReadRequest();
  }

  void Unreadable(const std::string& aWhat) { FServer.Events().HttpServerClientAddressUnreadable(aWhat); }

  // The caller of a request: the connection's peer, or the client a balancer names.
  std::string CallerOf(const THttpMessage& message) {
    if (!FForwarder) return FPeer;
    std::vector<std::string_view> values;
    const auto [first, last] = message.equal_range(kForwardedForField);
    for (auto it = first; it != last; ++it) values.push_back(it->value());
    const TForwardedClient client = ForwardedClient(FPeerAddress, values, FRules->forwardedFrom);
    if (client.unreadable) {
      std::string joined;
      for (const auto& value : values) {
        if (!joined.empty()) joined += ", ";
        joined += value;
      }
      Unreadable(fmt::format("X-Forwarded-For from {} cannot be read: \"{}\"; the request is taken as the peer's own",
                             FPeer, CutOutsideText(joined)));
    }
    return client.address == FPeerAddress ? FPeer : AddressText(client.address);
  }

  // The first bytes decide: a TLS handshake is answered with TLS, anything else is read
  // as HTTP in the clear. The bytes read stay in the buffer for the handshake or the
  // parser.
  void Detect() {
    FState = State::Reading;
    ExpiresAfter(FServer.Options().idleTimeout);
    beast::async_detect_ssl(FStream, FBuffer,
                            beast::bind_front_handler(&THttpConnection::OnDetect, shared_from_this()));
  }

  void OnDetect(error_code ec, bool tls) {
    if (ec || FClosing || FState != State::Reading) return CloseNow();
    if (!tls) return ReadRequest();
    FIdleSince.store(0, std::memory_order_relaxed);
    FTls = std::make_unique<beast::ssl_stream<beast::tcp_stream&>>(FStream, *FTlsContext);
    ExpiresAfter(FServer.Options().ioTimeout);
    FTls->async_handshake(ssl::stream_base::server, FBuffer.data(),
                          beast::bind_front_handler(&THttpConnection::OnHandshake, shared_from_this()));
  }

  void OnHandshake(error_code ec, std::size_t used) {
    // A refused or broken handshake (e.g. a console that does not trust the certificate
    // yet) ends the connection without an answer: there is no channel to answer on.
    if (ec || FClosing || FState != State::Reading) return CloseNow();
    FBuffer.consume(used);
    ReadRequest();
  }

  void ReadRequest() {
    if (FClosing) return CloseNow();
    FState = State::Reading;
    FContinued = false;
    FParser.emplace();
    FParser->body_limit(FServer.Options().bodyLimit);
    FParser->header_limit(FServer.Options().headerLimit);
    FHeaderBytes = 0;
    FBodyBytes = 0;
    FRequestBegun = false;
    // Bytes of the next request may have come with the last one.
    if (FBuffer.size() != 0) {
      BeginRequest();
      return Parse();
    }
    if (FIdleSince.load(std::memory_order_relaxed) == 0) FIdleSince.store(SteadyTicks(), std::memory_order_relaxed);
    ReadSome();
  }

  // The first byte of a request arrived: its header must be complete by the deadline.
  void BeginRequest() {
    FRequestBegun = true;
    FIdleSince.store(0, std::memory_order_relaxed);
    FHeaderDeadline = std::chrono::steady_clock::now() + FServer.HeaderTimeout();
  }

  void ReadSome() {
    const auto& options = FServer.Options();
    const bool inBody = FParser->is_header_done();
    if (!FRequestBegun)
      ExpiresAfter(options.idleTimeout);
    else if (!inBody)
      SetDeadline(std::min(FHeaderDeadline, std::chrono::steady_clock::now() + options.ioTimeout));
    else
      ExpiresAfter(options.ioTimeout);
    // A header is read into the room the buffer has (an idle connection keeps its small
    // buffer), at least a little and at most kHeaderReadSize at a time.
    const std::size_t room = FBuffer.max_size() - FBuffer.size();
    const std::size_t piece = std::min(
        inBody ? kBodyReadSize : std::clamp<std::size_t>(FBuffer.capacity() - FBuffer.size(), 512, kHeaderReadSize),
        room);
    if (piece == 0) return RefuseRequest(http::error::header_limit);  // cannot happen: Parse refuses first
    WithStream([this, piece](auto& stream) {
      stream.async_read_some(FBuffer.prepare(piece),
                             beast::bind_front_handler(&THttpConnection::OnRead, shared_from_this()));
    });
  }

  void OnRead(error_code ec, std::size_t received) {
    if (FState != State::Reading) return;
    if (ec) return CloseNow();  // closed by the peer, timed out or cut
    FBuffer.commit(received);
    if (!FRequestBegun) BeginRequest();
    Parse();
  }

  // Gives the parser what the buffer holds and counts it against the limits.
  void Parse() {
    const auto& options = FServer.Options();
    error_code ec;
    try {
      while (FBuffer.size() != 0 && !FParser->is_done()) {
        const bool inBody = FParser->is_header_done();
        // After the header the parser sees at most what the header left of its limit at
        // once: a chunk-size line or a trailer that does not end within it is too long,
        // however fast it came.
        const std::size_t room = options.headerLimit > FHeaderBytes ? options.headerLimit - FHeaderBytes : 1;
        const auto data = FBuffer.data();
        const std::size_t window = inBody ? std::min(data.size(), room) : data.size();
        const std::size_t used = FParser->put(asio::buffer(data.data(), window), ec);
        FBuffer.consume(used);
        (inBody ? FBodyBytes : FHeaderBytes) += used;
        if (ec == http::error::need_more) {
          ec = inBody && window == room ? error_code(http::error::header_limit) : error_code();
          break;
        }
        if (ec) break;
        if (!inBody && FParser->is_header_done() && !AcceptableTransferEncoding(FParser->get())) {
          ec = http::error::bad_transfer_encoding;
          break;
        }
        if (used == 0) break;
      }
    } catch (const std::exception&) {
      // A field longer than a header can hold.
      ec = http::error::header_limit;
    }
    // The chunk framing counts as body.
    if (!ec && !FParser->is_done() && FBodyBytes > options.bodyLimit) ec = http::error::body_limit;
    if (ec) return RefuseRequest(ec);
    if (!FParser->is_done()) {
      // A large body is read in large pieces; small requests keep the buffer small.
      if (FParser->is_header_done() && FBuffer.capacity() < kBodyReadSize) FBuffer.reserve(kBodyReadSize);
      if (FParser->is_header_done() && !FContinued && ExpectsContinue(FParser->get())) {
        // The client waits for leave to send its body.
        FContinued = true;
        ExpiresAfter(options.ioTimeout);
        WithStream([this](auto& stream) {
          asio::async_write(stream, asio::buffer(kContinue),
                            [self = shared_from_this()](error_code writeError, std::size_t) {
                              if (writeError || self->FState != State::Reading) return self->CloseNow();
                              self->ReadSome();
                            });
        });
        return;
      }
      return ReadSome();
    }
    SetDeadline(kNoDeadline);
    if (FBuffer.capacity() > kIdleBufferSize) FBuffer.shrink_to_fit();
    FState = State::Busy;
    FServer.BusyChanged(+1);
    auto message = FParser->release();
    FParser.reset();
    FKeepAlive = message.keep_alive();
    FHttp10 = message.version() < 11;
    FHead = message.method() == http::verb::head;
    try {
      std::string caller = CallerOf(message);
      if (!FServer.Deliver(THttpRequest{std::move(message), std::move(caller), FTls != nullptr},
                           TResponder(shared_from_this())))
        CloseNow();
    } catch (const std::exception& e) {
      FServer.Events().HttpServerException(e.what());
      Answer(FServer.Refusal(500, "Internal server error"));
    }
  }

  // A request the parser or a limit refuses: answered, and the connection closed after
  // the answer, since where the next request would begin is unknown.
  void RefuseRequest(const error_code& ec) {
    FServer.Events().HttpServerInvalidRequest();
    if (ec == http::error::body_limit) return Refuse(413, "Request body too large");
    Refuse(400, "Malformed HTTP request: " + ec.message());
  }

  // Answers a request the HTTP layer refuses and closes the connection afterwards.
  void Refuse(unsigned status, std::string_view reason) {
    FIdleSince.store(0, std::memory_order_relaxed);
    FState = State::Busy;
    FServer.BusyChanged(+1);
    FHead = false;
    Answer(FServer.Refusal(status, reason));
  }

  void LeaveBusy() {
    FState = State::Writing;
    FServer.BusyChanged(-1);
  }

  void Answer(THttpResponse&& response) {
    if (FState != State::Busy) return;  // cut meanwhile
    LeaveBusy();
    FCloseAfterWrite = response.close || FClosing || !FKeepAlive;
    if (!FCloseAfterWrite) FIdleSince.store(SteadyTicks(), std::memory_order_relaxed);
    FHeader.clear();
    FHeader += StatusLine(response.status);
    FHeader += "Content-Type: ";
    FHeader += response.contentType;
    FHeader += "\r\nContent-Length: ";
    FSharedBody = std::move(response.sharedBody);
    const std::string& body = FSharedBody ? *FSharedBody : response.body;
    FHeader += std::to_string(body.size());
    FHeader += "\r\n";
    FHeader += response.headers;
    if (FCloseAfterWrite)
      FHeader += "Connection: close\r\n";
    else if (FHttp10)
      FHeader += "Connection: keep-alive\r\n";
    FHeader += "\r\n";
    FBody = std::move(response.body);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(FHeader), asio::buffer(FSharedBody ? *FSharedBody : FBody)};
    if (FHead) buffers[1] = asio::const_buffer();
    ExpiresAfter(FServer.Options().ioTimeout);
    WithStream([this, &buffers](auto& stream) {
      asio::async_write(stream, buffers, beast::bind_front_handler(&THttpConnection::OnWrite, shared_from_this()));
    });
  }

  void OnWrite(error_code ec, std::size_t) {
    FBody = std::string();
    FSharedBody.reset();
    if (ec || FState != State::Writing) return CloseNow();
    if (FCloseAfterWrite) return Linger();
    ReadRequest();
  }

  // Half-closes and reads what the client still sends for a short time, so that it
  // reads the answer before the connection goes. A TLS connection first says that it
  // ends (close_notify), so that the client can tell the end from a cut.
  void Linger() {
    FState = State::Lingering;
    if (FTls) {
      ExpiresAfter(kLingerTime);
      FTls->async_shutdown([self = shared_from_this()](error_code) {
        if (self->FState != State::Lingering) return self->CloseNow();
        self->LingerPlain();
      });
      return;
    }
    LingerPlain();
  }

  void LingerPlain() {
    error_code ignored;
    FStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    ExpiresAfter(kLingerTime);
    FBuffer.clear();
    DrainSome();
  }

  void DrainSome() {
    FStream.async_read_some(FBuffer.prepare(16 * 1024), [self = shared_from_this()](error_code ec, std::size_t) {
      self->FBuffer.clear();
      if (ec || self->FState != State::Lingering) return self->CloseNow();
      self->DrainSome();
    });
  }

  // One deadline per connection: moving it is a store of a time; the timer that watches
  // it is armed again only when it fires before the deadline, or when the deadline moves
  // before the time it waits for.
  void ExpiresAfter(std::chrono::milliseconds timeout) { SetDeadline(std::chrono::steady_clock::now() + timeout); }

  void SetDeadline(std::chrono::steady_clock::time_point deadline) {
    FDeadline = deadline;
    if (deadline == kNoDeadline || FState == State::Closed) return;
    if (!FWatching || deadline < FWatchAt) Watch(deadline);
  }

  void Watch(std::chrono::steady_clock::time_point at) {
    FWatching = true;
    FWatchAt = at;
    FWatch.expires_at(at);
    FWatch.async_wait([self = shared_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // moved earlier, or closed
      self->FWatching = false;
      if (self->FState == State::Closed || self->FDeadline == kNoDeadline) return;
      if (std::chrono::steady_clock::now() < self->FDeadline) return self->Watch(self->FDeadline);
      // Past the deadline: what waits for the socket ends with an error and closes.
      error_code ignored;
      self->FStream.socket().close(ignored);
    });
  }

  void CloseNow() {
    FIdleSince.store(0, std::memory_order_relaxed);
    FWatch.cancel();
    FWatching = false;
    if (FState == State::Closed) return;
    if (FState == State::Busy) {
      // An answer is still expected: keep the state so that it is counted until then,
      // but nothing more is read or written.
      FClosing = true;
      error_code ignored;
      FStream.socket().close(ignored);
      return;
    }
    FState = State::Closed;
    error_code ignored;
    FStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    FStream.socket().close(ignored);
  }

  static constexpr std::chrono::steady_clock::time_point kNoDeadline = std::chrono::steady_clock::time_point::max();

  THttpServer& FServer;
  beast::tcp_stream FStream;
  asio::steady_timer FWatch;  // watches FDeadline
  std::chrono::steady_clock::time_point FDeadline = kNoDeadline;
  std::chrono::steady_clock::time_point FWatchAt{};  // what FWatch waits for while FWatching
  bool FWatching = false;
  beast::flat_buffer FBuffer;
  std::shared_ptr<ssl::context> FTlsContext;                    // null: plain HTTP only
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream&>> FTls;  // set once a handshake began
  std::optional<http::request_parser<http::string_body>> FParser;
  std::string FPeer;               // the caller's address; set once, by the PROXY header
  asio::ip::address FPeerAddress;  // the same
  std::string FCountedAs;          // the address counted for the cap per address; "" for none
  const std::shared_ptr<const TClientAddressRules> FRules;
  const bool FProxyHeader;
  bool FForwarder;
  State FState = State::Reading;
  bool FKeepAlive = true;
  bool FHttp10 = false;
  bool FHead = false;
  bool FClosing = false;
  bool FCloseAfterWrite = false;
  bool FContinued = false;     // "100 Continue" sent for the current request
  bool FRequestBegun = false;  // a byte of the current request has arrived
  std::chrono::steady_clock::time_point FHeaderDeadline;
  std::size_t FHeaderBytes = 0;  // of the current request, as the parser took them
  std::size_t FBodyBytes = 0;    // after the header: data and chunk framing
  std::atomic<std::int64_t> FIdleSince{0};
  bool FEvicted = false;  // under the server's lock
  std::string FHeader;
  std::string FBody;
  std::shared_ptr<const std::string> FSharedBody;  // the body when the answer shares it

  friend class THttpServer;
};

// ---------------------------------------------------------------------------------------

TResponder::~TResponder() {
  if (FConnection) FConnection->Abandon();
}

void TResponder::Send(THttpResponse&& response) {
  if (!FConnection) return;
  auto connection = std::move(FConnection);
  FConnection.reset();
  connection->Send(std::move(response));
}

// ---------------------------------------------------------------------------------------

std::size_t ConnectionCapOfDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const auto limit = static_cast<std::size_t>(files.rlim_cur);
  const std::size_t reserve = std::clamp<std::size_t>(limit / 8, 64, 1024);
  return limit > reserve + 1 ? limit - reserve : 1;
}

THttpServer::THttpServer(IHttpHandler& handler, IHttpServerEvents& events, THttpServerOptions options)
    : FHandler(handler),
      FEvents(events),
      FOptions(options),
      FLimits{options.maxConnections, options.maxConnectionsPerAddress, options.headerTimeout},
      FHeaderTimeoutMs(options.headerTimeout.count()),
      FIo(static_cast<int>(options.ioThreads)),
      FWork(asio::make_work_guard(FIo)),
      FListenStrand(asio::make_strand(FIo)),
      FRestartTimer(FListenStrand) {
  FThreads.reserve(FOptions.ioThreads);
  for (unsigned i = 0; i < FOptions.ioThreads; ++i)
    FThreads.emplace_back([this] {
      for (;;) {
        try {
          FIo.run();
          return;
        } catch (const std::exception& e) {
          FEvents.HttpServerException(e.what());
        }
      }
    });
}

THttpServer::~THttpServer() {
  Shutdown();
  FWork.reset();
  FIo.stop();
  for (auto& thread : FThreads) thread.join();
}

void THttpServer::SetPort(std::string port) {
  std::lock_guard lock(FMutex);
  FPort = std::move(port);
}

std::string THttpServer::Port() const {
  std::lock_guard lock(FMutex);
  return FPort;
}

void THttpServer::SetTlsContext(std::shared_ptr<ssl::context> aContext) {
  std::lock_guard lock(FMutex);
  FTlsContext = std::move(aContext);
}

void THttpServer::SetClientAddressRules(TClientAddressRules aRules) {
  std::lock_guard lock(FMutex);
  FClientAddressRules = aRules.Empty() ? nullptr : std::make_shared<const TClientAddressRules>(std::move(aRules));
}

bool THttpServer::TlsEnabled() const {
  std::lock_guard lock(FMutex);
  return FTlsContext != nullptr;
}

std::string THttpServer::ListenAddresses() const {
  std::lock_guard lock(FMutex);
  return FAddresses;
}

std::string THttpServer::LastListenError() const {
  std::lock_guard lock(FMutex);
  return FLastListenError;
}

void THttpServer::SetLimits(const THttpLimits& aLimits) {
  std::lock_guard lock(FMutex);
  FLimits = aLimits;
  FHeaderTimeoutMs = aLimits.headerTimeout.count();
}

std::size_t THttpServer::MaxConnections() const {
  std::lock_guard lock(FMutex);
  return FMaxConnections;
}

std::size_t THttpServer::MaxConnectionsPerAddress() const {
  std::lock_guard lock(FMutex);
  return FLimits.maxConnectionsPerAddress;
}

THttpCounters THttpServer::Counters() const {
  THttpCounters c;
  c.serverConnections = FOpen.load();
  c.connections = c.serverConnections + c.clientConnections;
  return c;
}

void THttpServer::Listen() {
  ParsePort(Port());  // a port text that is no port fails the call itself
  FAutoRestart = true;
  {
    std::lock_guard lock(FMutex);
    FAccepting = true;
    // Read now: the program may have raised its descriptor limit since the last start.
    const std::size_t cap = ConnectionCapOfDescriptorLimit();
    FMaxConnections = FLimits.maxConnections == 0 ? cap : std::min(FLimits.maxConnections, cap);
  }
  std::promise<void> done;
  auto future = done.get_future();
  asio::post(FListenStrand, [this, &done] {
    DoListen();
    done.set_value();
  });
  future.get();
}

void THttpServer::DoListen() {
  if (!FAcceptors.empty() || !FAutoRestart) return;
  std::uint16_t port = 0;
  try {
    port = ParsePort(Port());
  } catch (const std::exception& e) {
    FEvents.HttpServerListenError(ListenErrorKind::Other, e.what());
    return;
  }

  auto open = [&](const tcp::endpoint& endpoint, bool dualStack, error_code& ec) {
    tcp::acceptor acceptor(FListenStrand);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return;
    if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return;
    acceptor.bind(endpoint, ec);
    if (ec) return;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    FAcceptors.push_back(std::move(acceptor));
  };

  error_code ec;
  std::string addresses;
  open(tcp::endpoint(asio::ip::address_v6::any(), port), true, ec);
  if (!ec) {
    addresses = fmt::format("[::]:{}", port);
  } else if (ec == asio::error::address_family_not_supported || ec.value() == EAFNOSUPPORT ||
             ec.value() == EADDRNOTAVAIL) {
    // No IPv6 on this machine: IPv4 only.
    ec.clear();
    open(tcp::endpoint(asio::ip::address_v4::any(), port), false, ec);
    if (!ec) addresses = fmt::format("0.0.0.0:{}", port);
  }
  if (ec) {
    auto message = fmt::format("Unable to listen on port {}: {}", port, ec.message());
    {
      std::lock_guard lock(FMutex);
      FLastListenError = message;
    }
    FEvents.HttpServerListenError(ListenErrorKind::Socket, message);
    ScheduleRestart();
    return;
  }
  {
    std::lock_guard lock(FMutex);
    FLastListenError.clear();
    FAddresses = addresses;
  }
  FListening = true;
  FEvents.HttpServerListenStart();
  for (std::size_t i = 0; i < FAcceptors.size(); ++i) StartAccept(i);
}

void THttpServer::StartAccept(std::size_t index) {
  FAcceptors[index].async_accept(asio::make_strand(FIo),
                                 asio::bind_executor(FListenStrand, [this, index](error_code ec, tcp::socket socket) {
                                   OnAccept(index, ec, std::move(socket));
                                 }));
}

void THttpServer::OnAccept(std::size_t index, error_code ec, tcp::socket socket) {
  if (!ec && FOptions.acceptFault) {
    if (error_code fault = FOptions.acceptFault()) {
      error_code ignored;
      socket.close(ignored);
      ec = fault;
    }
  }
  if (ec == asio::error::operation_aborted || index >= FAcceptors.size() || !FAcceptors[index].is_open()) return;
  if (ec) {
    if (IsTransientAcceptError(ec)) return StartAccept(index);
    if (IsResourceAcceptError(ec)) {
      // No descriptor (or memory) for the client: make room by closing the connection
      // that has waited longest, and pause before taking the next one, longer each time
      // it fails again. The waiting client stays in the listen queue meanwhile.
      FEvents.HttpServerListenError(ListenErrorKind::ClientLimit,
                                    fmt::format("Accepting a connection failed: {}", ec.message()));
      {
        // One closing connection at a time: while one is still closing, its descriptor
        // is what the next attempt waits for, and no further idle client is dropped.
        std::lock_guard lock(FMutex);
        if (FEvicting == 0) EvictOldestIdleLocked();
      }
      FAcceptBackoff =
          FAcceptBackoff.count() == 0 ? FOptions.acceptRetryDelay : std::min(FAcceptBackoff * 2, FOptions.restartDelay);
      ResumeAcceptAfter(index, FAcceptBackoff);
      return;
    }
    FEvents.HttpServerListenError(ListenErrorKind::Fatal, ec.message());
    FEvents.HttpServerListenLost();
    CloseAcceptors();
    ScheduleRestart();
    return;
  }

  FAcceptBackoff = std::chrono::milliseconds(0);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto endpoint = socket.remote_endpoint(ignored);
  THttpConnection::TPeer peer;
  peer.address = endpoint.address();
  peer.text = PeerText(endpoint);
  std::shared_ptr<THttpConnection> connection;
  std::string refusal;
  {
    std::lock_guard lock(FMutex);
    if (FAccepting) {
      if (FClientAddressRules) {
        // A balancer's connection is counted under the client its header names, or never.
        peer.rules = FClientAddressRules;
        peer.proxyHeader = AnyContains(peer.rules->proxyProtocolFrom, peer.address);
        peer.forwarder = !peer.proxyHeader && AnyContains(peer.rules->forwardedFrom, peer.address);
      }
      if (!peer.proxyHeader && !peer.forwarder) peer.countedAs = peer.text;
      std::size_t notCounted = 0;
      std::size_t& fromPeer = peer.countedAs.empty() ? notCounted : FPerAddress[peer.countedAs];
      const std::size_t perAddress = FLimits.maxConnectionsPerAddress;
      if (perAddress != 0 && fromPeer >= perAddress) {
        refusal =
            fmt::format("Connection from {} closed: {} connections from that address are open", peer.text, fromPeer);
      } else if (static_cast<std::size_t>(FOpen.load()) - FEvicting >= FMaxConnections && !EvictOldestIdleLocked()) {
        refusal = fmt::format("Connection from {} closed: {} connections are open, none of them idle", peer.text,
                              FOpen.load());
      } else {
        connection = std::make_shared<THttpConnection>(*this, std::move(socket), peer, FTlsContext);
        FConnections.insert(connection.get());
        FOpen.fetch_add(1);
        ++fromPeer;
      }
      if (fromPeer == 0 && !peer.countedAs.empty()) FPerAddress.erase(peer.countedAs);
    }
  }
  if (connection) connection->Start();
  if (!refusal.empty()) {
    socket.close(ignored);
    ReportClientLimit(refusal);
  }
  StartAccept(index);
}

void THttpServer::ResumeAcceptAfter(std::size_t index, std::chrono::milliseconds delay) {
  auto timer = std::make_shared<asio::steady_timer>(FListenStrand, delay);
  timer->async_wait([this, index, timer](error_code waitError) {
    if (!waitError && index < FAcceptors.size() && FAcceptors[index].is_open()) StartAccept(index);
  });
}

bool THttpServer::EvictOldestIdleLocked() {
  THttpConnection* oldest = nullptr;
  std::int64_t oldestSince = 0;
  for (auto* connection : FConnections) {
    const std::int64_t since = connection->IdleSince();
    if (since == 0 || connection->Evicted() || connection->weak_from_this().expired()) continue;
    if (!oldest || since < oldestSince) {
      oldest = connection;
      oldestSince = since;
    }
  }
  if (!oldest) return false;
  // Registered connections are alive: a connection unregisters in its destructor, which
  // waits for this lock.
  auto alive = oldest->weak_from_this().lock();
  if (!alive) return false;
  alive->Evict();
  ++FEvicting;
  // The last reference may be this one; the destructor takes the lock, so it must run
  // after the caller has let go of it.
  asio::post(FIo, [keep = std::move(alive)] {});
  return true;
}

void THttpServer::ReportClientLimit(const std::string& message) {
  // Refusals come in floods; one line now and then tells the administrator enough.
  const auto now = std::chrono::steady_clock::now();
  if (FLastClientLimitReport.time_since_epoch().count() != 0 &&
      now - FLastClientLimitReport < kClientLimitReportInterval)
    return;
  FLastClientLimitReport = now;
  FEvents.HttpServerListenError(ListenErrorKind::ClientLimit, message);
}

void THttpServer::ScheduleRestart() {
  if (!FAutoRestart) return;
  FRestartTimer.expires_after(FOptions.restartDelay);
  FRestartTimer.async_wait([this](error_code ec) {
    if (ec || !FAutoRestart) return;
    FEvents.HttpServerRestart();
    DoListen();
  });
}

void THttpServer::CloseAcceptors() {
  error_code ignored;
  for (auto& acceptor : FAcceptors) acceptor.close(ignored);
  FAcceptors.clear();
  if (FListening.exchange(false)) {
    std::lock_guard lock(FMutex);
    FAddresses.clear();
  }
}

void THttpServer::DoStopListen() {
  FRestartTimer.cancel();
  bool was = FListening.load();
  CloseAcceptors();
  if (was) FEvents.HttpServerListenStop();
}

void THttpServer::StopListen(std::chrono::milliseconds wait) {
  FAutoRestart = false;
  std::promise<void> done;
  auto future = done.get_future();
  asio::post(FListenStrand, [this, &done] {
    DoStopListen();
    done.set_value();
  });
  future.get();

  {
    std::lock_guard lock(FMutex);
    FAccepting = false;
  }
  for (auto& connection : LiveConnections()) connection->RequestClose();
  // Wait until only connections that wait for an answer remain; they close after it.
  {
    std::unique_lock lock(FMutex);
    FStopWaiting = true;
    auto deadline = std::chrono::steady_clock::now() + wait;
    FChanged.wait_until(lock, deadline, [this] { return FOpen.load() <= FBusy.load(); });
    FStopWaiting = false;
    if (FOpen.load() <= FBusy.load()) return;
  }
  for (auto& connection : LiveConnections()) connection->Cut();
}

std::vector<std::shared_ptr<THttpConnection>> THttpServer::LiveConnections() {
  // The references are dropped by the caller outside the lock: the last one of a
  // connection runs its destructor, which takes the lock itself.
  std::vector<std::shared_ptr<THttpConnection>> live;
  std::lock_guard lock(FMutex);
  live.reserve(FConnections.size());
  for (auto* connection : FConnections)
    if (auto alive = connection->weak_from_this().lock()) live.push_back(std::move(alive));
  return live;
}

bool THttpServer::Deliver(THttpRequest&& request, TResponder&& responder) {
  FDelivering.fetch_add(1);
  struct Leave {
    std::atomic<int>& count;
    ~Leave() { count.fetch_sub(1); }
  } leave{FDelivering};
  if (FShutdown.load()) return false;
  FHandler.HandleRequest(std::move(request), std::move(responder));
  return true;
}

THttpResponse THttpServer::Refusal(unsigned status, std::string_view reason) {
  FDelivering.fetch_add(1);
  struct Leave {
    std::atomic<int>& count;
    ~Leave() { count.fetch_sub(1); }
  } leave{FDelivering};
  // Past Shutdown the handler may be gone: the reason goes out as plain text.
  THttpResponse response = FShutdown.load() ? PlainRefusal(status, reason) : FHandler.Refusal(status, reason);
  response.status = status;
  response.close = true;
  return response;
}

void THttpServer::Shutdown() {
  StopListen(std::chrono::milliseconds(0));
  FShutdown = true;
  while (FDelivering.load() != 0) std::this_thread::yield();
  for (auto& connection : LiveConnections()) connection->Cut();
}

void THttpServer::Unregister(THttpConnection* connection, const std::string& aCountedAs) {
  std::lock_guard lock(FMutex);
  FConnections.erase(connection);
  if (connection->Evicted()) --FEvicting;
  if (!aCountedAs.empty())
    if (auto it = FPerAddress.find(aCountedAs); it != FPerAddress.end() && --it->second == 0) FPerAddress.erase(it);
  FOpen.fetch_sub(1);
  FChanged.notify_all();
}

bool THttpServer::CountUnder(const std::string& aAddress) {
  std::string refusal;
  {
    std::lock_guard lock(FMutex);
    std::size_t& fromPeer = FPerAddress[aAddress];
    const std::size_t perAddress = FLimits.maxConnectionsPerAddress;
    if (perAddress == 0 || fromPeer < perAddress) {
      ++fromPeer;
      return true;
    }
    refusal = fmt::format("Connection from {} closed: {} connections from that address are open", aAddress, fromPeer);
  }
  // Reported on the listen strand, with the refusals at the accept.
  asio::post(FListenStrand, [this, refusal = std::move(refusal)] { ReportClientLimit(refusal); });
  return false;
}

void THttpServer::BusyChanged(int delta) {
  FBusy.fetch_add(delta);
  // The lock is taken only while a stop waits for the connections.
  if (delta < 0 && FStopWaiting.load()) {
    std::lock_guard lock(FMutex);
    FChanged.notify_all();
  }
}

THttpResponse IHttpHandler::Refusal(unsigned aStatus, std::string_view aReason) {
  return PlainRefusal(aStatus, aReason);
}

THttpResponse PlainRefusal(unsigned aStatus, std::string_view aReason) {
  THttpResponse response;
  response.status = aStatus;
  response.body = aReason;
  response.close = true;
  return response;
}

}  // namespace vlm::host
