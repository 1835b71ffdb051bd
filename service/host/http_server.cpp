/*
 * Accepts TCP connections, reads HTTP/1.x requests from them, in the clear or over TLS on the same
 * port, and hands them to an IHttpHandler that may answer later from any thread. The accept loop,
 * its restarts and its shutdown run on FListenStrand, while a connection's reads, writes and state
 * changes run on a strand of its own. A request travels with a TResponder, whose answer or
 * destruction is posted back to the connection. FMutex guards the set of connections, the port,
 * the addresses and the TLS context. Stopping compares the open and busy counts to decide which
 * connections still have to go.
 */
#include "service/host/http_server.h"

#include "model/rpc_value.h"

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
// streams in.
constexpr std::size_t kIdleBufferSize = 4096;
constexpr std::size_t kBodyReadSize = 256 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Compared without regard to case, so "100-Continue" counts as well; a request without the field
// gives false.
bool ExpectsContinue(const http::request<http::string_body>& request) {
  auto it = request.find(http::field::expect);
  return it != request.end() && beast::iequals(it->value(), "100-continue");
}

// A status without a case here goes out as 500, so a handler that wants a new status needs its
// line added first. Each line ends with CRLF because Answer appends the header fields directly
// after it.
std::string_view StatusLine(unsigned status) {
  switch (status) {
    case 200: return "HTTP/1.1 200 OK\r\n";
    case 400: return "HTTP/1.1 400 Bad Request\r\n";
    case 404: return "HTTP/1.1 404 Not Found\r\n";
    case 405: return "HTTP/1.1 405 Method Not Allowed\r\n";
    case 413: return "HTTP/1.1 413 Payload Too Large\r\n";
    case 500: return "HTTP/1.1 500 Internal Server Error\r\n";
    case 503: return "HTTP/1.1 503 Service Unavailable\r\n";
    default: return "HTTP/1.1 500 Internal Server Error\r\n";
  }
}

// The dual-stack listener sees IPv4 clients as IPv4-mapped IPv6 addresses. They are turned back
// into dotted form, so that a client has the same text whichever of the two listeners DoListen
// opened.
std::string PeerText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

// Compares the category and not one code, so every error of Beast's HTTP parser matches. That
// includes end_of_stream and partial_message, which OnRead excludes itself because they mean that
// the peer stopped sending.
bool IsHttpParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// Accept failures that concern one client only; the listener carries on at once.
bool IsTransientAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

// Shortages of descriptors or memory. The waiting client stays in the queue, so accepting again at
// once would fail in the same way and spin; OnAccept pauses for restartDelay instead.
bool IsResourceAcceptError(const error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// The whole text must be a decimal number from 1 to 65535. "8080" passes; "0", "65536", "80a" and
// an empty text raise std::invalid_argument, "80a" because from_chars stops at the "a" before the
// end of the text.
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
  THttpConnection(THttpServer& server, tcp::socket socket, std::string peer,
                  std::shared_ptr<ssl::context> tlsContext)
      : FServer(server), FStream(std::move(socket)), FTlsContext(std::move(tlsContext)), FPeer(std::move(peer)) {
    FBuffer.reserve(kIdleBufferSize);
  }

  // Runs when the last shared reference goes, usually that of a finished asynchronous operation. A
  // connection destroyed while an answer is still owed gives back its share of the busy count
  // here, since LeaveBusy did not run for it.
  ~THttpConnection() {
    if (FState == State::Busy) FServer.BusyChanged(-1);
    FServer.Unregister(this);
  }

  // Called from the accept handler on the listen strand, so the first step is dispatched to the
  // connection's own strand. Without a TLS context the detection is skipped and the first bytes
  // are parsed as HTTP.
  void Start() {
    asio::dispatch(FStream.get_executor(), beast::bind_front_handler(
                                               FTlsContext ? &THttpConnection::Detect : &THttpConnection::ReadRequest,
                                               shared_from_this()));
  }

  // Any thread.
  void Send(THttpResponse&& response) {
    // Posted and not run in place, because a handler may answer from inside HandleRequest while
    // OnRead is still on the stack. The shared reference keeps the connection alive until the
    // answer is taken up.
    asio::post(FStream.get_executor(), [self = shared_from_this(), r = std::move(response)]() mutable {
      self->Answer(std::move(r));
    });
  }

  // Any thread: the handler gave the request up without an answer.
  void Abandon() {
    asio::post(FStream.get_executor(), [self = shared_from_this()] {
      // An answer may have come first: when the handler throws, OnRead answers 500 while the
      // dropped responder has already posted this call, which then finds the state Writing or
      // later and does nothing.
      if (self->FState != State::Busy) return;
      // Has to come before CloseNow, which in the Busy state closes the socket but keeps the state
      // and the count.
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
  // A request takes the connection from Reading through Busy (the handler owes an answer) to
  // Writing, and then back to Reading or on to Lingering and Closed. Busy is entered together with
  // BusyChanged(+1) and left through LeaveBusy or the destructor, which keeps the server's count
  // right. Completion handlers test the state first, because a cut may have come while they were
  // pending.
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

  // The first bytes decide: a TLS handshake is answered with TLS, anything else is read
  // as HTTP in the clear. The bytes read stay in the buffer for the handshake or the
  // parser.
  void Detect() {
    FState = State::Reading;
    FStream.expires_after(FServer.Options().idleTimeout);
    beast::async_detect_ssl(FStream, FBuffer, beast::bind_front_handler(&THttpConnection::OnDetect, shared_from_this()));
  }

  void OnDetect(error_code ec, bool tls) {
    if (ec || FClosing || FState != State::Reading) return CloseNow();
    if (!tls) return ReadRequest();
    // The TLS stream only refers to FStream, so the timeouts set on FStream also bound the
    // handshake and everything read or written through TLS.
    FTls = std::make_unique<beast::ssl_stream<beast::tcp_stream&>>(FStream, *FTlsContext);
    FStream.expires_after(FServer.Options().ioTimeout);
    FTls->async_handshake(ssl::stream_base::server, FBuffer.data(),
                          beast::bind_front_handler(&THttpConnection::OnHandshake, shared_from_this()));
  }

  void OnHandshake(error_code ec, std::size_t used) {
    // A refused or broken handshake (e.g. a console that does not trust the certificate
    // yet) ends the connection without an answer: there is no channel to answer on.
    if (ec || FClosing || FState != State::Reading) return CloseNow();
    // The handshake was given the bytes that detection had read. Those it used must leave the
    // buffer, or the parser would take them for the start of a request.
    FBuffer.consume(used);
    ReadRequest();
  }

  void ReadRequest() {
    // Catches a RequestClose that came while an answer was being written: FCloseAfterWrite had
    // been decided before it, so OnWrite still comes here for the next request.
    if (FClosing) return CloseNow();
    FState = State::Reading;
    FContinued = false;
    // A parser serves one message, so each request gets a new one with the limits set again.
    // FBuffer is kept, as it may already hold the start of a request the client sent without
    // waiting for the previous answer.
    FParser.emplace();
    FParser->body_limit(FServer.Options().bodyLimit);
    FParser->header_limit(FServer.Options().headerLimit);
    FStream.expires_after(FServer.Options().idleTimeout);
    ReadSome();
  }

  void ReadSome() {
    WithStream([this](auto& stream) {
      http::async_read_some(stream, FBuffer, *FParser,
                            beast::bind_front_handler(&THttpConnection::OnRead, shared_from_this()));
    });
  }

  void OnRead(error_code ec, std::size_t) {
    if (FState != State::Reading) return;
    if (ec) {
      if (ec == http::error::body_limit) {
        FServer.Events().HttpServerInvalidRequest();
        return Refuse(413, rpc::EncodeError("Request body too large"));
      }
      // Errors in the request itself, such as a header beyond headerLimit, are answered with 400.
      // A peer that closed between requests or in the middle of one gets no answer.
      if (IsHttpParseError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        FServer.Events().HttpServerInvalidRequest();
        return Refuse(400, rpc::EncodeError("Malformed HTTP request: " + ec.message()));
      }
      return CloseNow();  // closed by the peer, timed out or cut
    }
    if (!FParser->is_done()) {
      // A large body is read in large pieces; small requests keep the buffer small.
      if (FParser->is_header_done() && FBuffer.capacity() < kBodyReadSize) FBuffer.reserve(kBodyReadSize);
      // The time starts anew with each piece, so a long upload is not cut for its total duration,
      // only when a single step takes longer than ioTimeout. The idle timeout applies until the
      // first bytes of a request arrive.
      FStream.expires_after(FServer.Options().ioTimeout);
      if (FParser->is_header_done() && !FContinued && ExpectsContinue(FParser->get())) {
        // The client waits for leave to send its body.
        FContinued = true;
        WithStream([this](auto& stream) {
          asio::async_write(stream, asio::buffer(kContinue), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec || self->FState != State::Reading) return self->CloseNow();
            self->ReadSome();
          });
        });
        // Reading resumes in the write's completion handler; going on to ReadSome here would start
        // a second read beside that one.
        return;
      }
      return ReadSome();
    }
    // No time limit applies while the handler works; Answer sets a new one for the write.
    FStream.expires_never();
    // Gives back the large body buffer before the handler runs. Bytes of a following request that
    // are already in the buffer are kept.
    if (FBuffer.capacity() > kIdleBufferSize) FBuffer.shrink_to_fit();
    // The state and the count change before Deliver, because the handler may pass the responder to
    // another thread that answers before Deliver returns.
    FState = State::Busy;
    FServer.BusyChanged(+1);
    auto message = FParser->release();
    FParser.reset();
    // These three are read now because the message is moved to the handler, while Answer needs
    // them later to choose the connection header and to leave out a body.
    FKeepAlive = message.keep_alive();
    FHttp10 = message.version() < 11;
    FHead = message.method() == http::verb::head;
    try {
      // When the server is shutting down, Deliver returns false without taking the responder.
      // CloseNow then closes just the socket, and the Abandon posted by the responder's destructor
      // ends the Busy state.
      if (!FServer.Deliver(THttpRequest{std::move(message), FPeer, FTls != nullptr}, TResponder(shared_from_this()))) CloseNow();
    } catch (const std::exception& e) {
      FServer.Events().HttpServerException(e.what());
      // Asks for the connection to be closed, so that the Abandon still queued from the dropped
      // responder cannot meet a later request in the Busy state.
      Answer(THttpResponse{500, "application/json", {}, {}, rpc::EncodeError("Internal server error"), true});
    }
  }

  // Answers a request the HTTP layer refuses and closes the connection afterwards.
  void Refuse(unsigned status, std::string body) {
    // Passes through Busy although no handler is involved, because Answer ignores calls in other
    // states and LeaveBusy takes one off the count.
    FState = State::Busy;
    FServer.BusyChanged(+1);
    // The value may be left over from an earlier HEAD request on this connection and would
    // suppress the error body.
    FHead = false;
    Answer(THttpResponse{status, "application/json", {}, {}, std::move(body), true});
  }

  void LeaveBusy() {
    FState = State::Writing;
    FServer.BusyChanged(-1);
  }

  void Answer(THttpResponse&& response) {
    if (FState != State::Busy) return;  // cut meanwhile
    LeaveBusy();
    // Any one of the three reasons is enough: the response asks for it, a stop was requested, or
    // the client does not keep the connection. With none of them an HTTP/1.1 answer carries no
    // Connection field, since staying open is the default there; HTTP/1.0 needs it said.
    FCloseAfterWrite = response.close || FClosing || !FKeepAlive;
    FHeader.clear();
    FHeader += StatusLine(response.status);
    FHeader += "Content-Type: ";
    FHeader += response.contentType;
    FHeader += "\r\nContent-Length: ";
    FHeader += std::to_string(response.body.size());
    FHeader += "\r\n";
    if (!response.sessionID.empty()) {
      FHeader += "Set-Cookie: VLMSession=";
      FHeader += response.sessionID;
      FHeader += FTls ? std::string_view("; Path=/; HttpOnly; Secure\r\n") : std::string_view("; Path=/; HttpOnly\r\n");
    }
    // Inserted as it stands between complete fields, so every field in extraHeaders must end with
    // CRLF itself.
    FHeader += response.extraHeaders;
    if (FCloseAfterWrite)
      FHeader += "Connection: close\r\n";
    else if (FHttp10)
      FHeader += "Connection: keep-alive\r\n";
    FHeader += "\r\n";
    // Header and body are held in members because async_write only refers to their memory, which
    // must stay unchanged until OnWrite.
    FBody = std::move(response.body);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(FHeader), asio::buffer(FBody)};
    // A HEAD answer keeps the Content-Length of the full body but sends none of it.
    if (FHead) buffers[1] = asio::const_buffer();
    FStream.expires_after(FServer.Options().ioTimeout);
    WithStream([this, &buffers](auto& stream) {
      asio::async_write(stream, buffers, beast::bind_front_handler(&THttpConnection::OnWrite, shared_from_this()));
    });
  }

  void OnWrite(error_code ec, std::size_t) {
    FBody = std::string();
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
      // The farewell and the draining each get kLingerTime, so a TLS connection can stay up to
      // about 4 seconds after its answer, a plain one about 2.
      FStream.expires_after(kLingerTime);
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
    // Set once and not renewed by DrainSome, so a client that keeps sending is still closed when
    // the time is up.
    FStream.expires_after(kLingerTime);
    FBuffer.clear();
    DrainSome();
  }

  void DrainSome() {
    // Reads the TCP stream even on a TLS connection: the bytes are thrown away, so they need no
    // decrypting.
    FStream.async_read_some(FBuffer.prepare(16 * 1024), [self = shared_from_this()](error_code ec, std::size_t) {
      self->FBuffer.clear();
      if (ec || self->FState != State::Lingering) return self->CloseNow();
      self->DrainSome();
    });
  }

  void CloseNow() {
    // Closing makes pending operations finish with an error, and their handlers call this again;
    // the repeated call must change nothing.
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

  THttpServer& FServer;
  beast::tcp_stream FStream;
  beast::flat_buffer FBuffer;
  std::shared_ptr<ssl::context> FTlsContext;  // null: plain HTTP only
  // Declared after FStream, which it refers to, so that it is destroyed first.
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream&>> FTls;  // set once a handshake began
  std::optional<http::request_parser<http::string_body>> FParser;
  const std::string FPeer;
  State FState = State::Reading;
  bool FKeepAlive = true;
  bool FHttp10 = false;
  bool FHead = false;
  bool FClosing = false;
  bool FCloseAfterWrite = false;
  bool FContinued = false;  // "100 Continue" sent for the current request
  std::string FHeader;
  std::string FBody;

  friend class THttpServer;
};

// ---------------------------------------------------------------------------------------

TResponder::~TResponder() {
  // A responder dropped without an answer would otherwise leave its connection Busy for good, and
  // StopListen counts such connections as still waiting for their handler.
  if (FConnection) FConnection->Abandon();
}

void TResponder::Send(THttpResponse&& response) {
  if (!FConnection) return;
  // Empties the responder before sending, so that a second Send does nothing and the destructor
  // does not abandon the answered request.
  auto connection = std::move(FConnection);
  FConnection.reset();
  connection->Send(std::move(response));
}

// ---------------------------------------------------------------------------------------

THttpServer::THttpServer(IHttpHandler& handler, IHttpServerEvents& events, THttpServerOptions options)
    : FHandler(handler),
      FEvents(events),
      FOptions(options),
      FIo(static_cast<int>(options.ioThreads)),
      FWork(asio::make_work_guard(FIo)),
      FListenStrand(asio::make_strand(FIo)),
      FRestartTimer(FListenStrand) {
  FThreads.reserve(FOptions.ioThreads);
  for (unsigned i = 0; i < FOptions.ioThreads; ++i)
    FThreads.emplace_back([this] {
      // An exception thrown by a handler leaves run(); it is reported and the thread goes back to
      // work. FWork keeps run() from returning while there is nothing to do.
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
  // Needs the I/O threads still running, because it waits for work posted to the listen strand.
  // The context is stopped and the threads joined after it.
  Shutdown();
  FWork.reset();
  FIo.stop();
  for (auto& thread : FThreads) thread.join();
}

// Read when the listener is opened, so a new port takes effect at the next Listen or restart, not
// on a listener that is already open.
void THttpServer::SetPort(std::string port) {
  std::lock_guard lock(FMutex);
  FPort = std::move(port);
}

std::string THttpServer::Port() const {
  std::lock_guard lock(FMutex);
  return FPort;
}

// A connection copies the pointer when it is accepted: a new context applies to later clients, and
// existing ones keep theirs alive. Null turns TLS detection off for new connections.
void THttpServer::SetTlsContext(std::shared_ptr<ssl::context> aContext) {
  std::lock_guard lock(FMutex);
  FTlsContext = std::move(aContext);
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

THttpCounters THttpServer::Counters() const {
  THttpCounters c;
  // Counts connections from accept until their object is destroyed, so those still lingering after
  // an answer are included.
  c.serverConnections = FOpen.load();
  c.connections = c.serverConnections + c.clientConnections;
  return c;
}

// Returns after the first attempt to open the port, whether or not it succeeded; a failure is left
// in LastListenError and tried again after restartDelay. It blocks on FListenStrand, so it must
// not be called from code running there, such as a listener event.
void THttpServer::Listen() {
  ParsePort(Port());  // a port text that is no port fails the call itself
  FAutoRestart = true;
  {
    std::lock_guard lock(FMutex);
    FAccepting = true;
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
  // Does nothing while a listener is open, or when StopListen has cleared FAutoRestart since this
  // call was queued.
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
    // Lets the one IPv6 socket take IPv4 clients too, so that a single acceptor covers both.
    if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return;
    acceptor.bind(endpoint, ec);
    if (ec) return;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    // Reached only when every step succeeded; after a failure the local acceptor closes itself and
    // FAcceptors stays empty, so a retry can start afresh.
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
  FAcceptors[index].async_accept(
      asio::make_strand(FIo),
      asio::bind_executor(FListenStrand, [this, index](error_code ec, tcp::socket socket) {
        OnAccept(index, ec, std::move(socket));
      }));
}

void THttpServer::OnAccept(std::size_t index, error_code ec, tcp::socket socket) {
  // An accept may have completed just before CloseAcceptors emptied the list, so the index is
  // checked before it is used.
  if (ec == asio::error::operation_aborted || index >= FAcceptors.size() || !FAcceptors[index].is_open()) return;
  if (ec) {
    if (IsTransientAcceptError(ec)) return StartAccept(index);
    if (IsResourceAcceptError(ec)) {
      FEvents.HttpServerListenError(ListenErrorKind::ClientLimit, ec.message());
      // Give the process time to free descriptors before taking the next client.
      auto timer = std::make_shared<asio::steady_timer>(FListenStrand, FOptions.restartDelay);
      timer->async_wait([this, index, timer](error_code waitError) {
        if (!waitError && index < FAcceptors.size() && FAcceptors[index].is_open()) StartAccept(index);
      });
      return;
    }
    FEvents.HttpServerListenError(ListenErrorKind::Fatal, ec.message());
    FEvents.HttpServerListenLost();
    CloseAcceptors();
    ScheduleRestart();
    return;
  }

  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto endpoint = socket.remote_endpoint(ignored);
  std::shared_ptr<THttpConnection> connection;
  {
    std::lock_guard lock(FMutex);
    // Tested and registered under one lock, so StopListen, which clears FAccepting under it,
    // either finds the connection in FConnections or prevents it. A socket that is not taken over
    // closes at the end of this function.
    if (FAccepting) {
      connection = std::make_shared<THttpConnection>(*this, std::move(socket), PeerText(endpoint), FTlsContext);
      FConnections.insert(connection.get());
      FOpen.fetch_add(1);
    }
  }
  if (connection) connection->Start();
  StartAccept(index);
}

void THttpServer::ScheduleRestart() {
  if (!FAutoRestart) return;
  // Setting a new time cancels a wait already pending, whose handler then returns on its error, so
  // restarts do not pile up.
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
  // Read before CloseAcceptors clears it, so that the stop event is sent only if a listener was
  // open.
  bool was = FListening.load();
  CloseAcceptors();
  if (was) FEvents.HttpServerListenStop();
}

void THttpServer::StopListen(std::chrono::milliseconds wait) {
  // Cleared before the stop is posted, so that a restart handler already queued on the strand does
  // not open the port again.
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
    // With 3 open connections of which 1 is busy, the wait ends once the other 2 are gone (1 <=
    // 1). The busy one is left to finish, as RequestClose makes it close after its answer. If the
    // time runs out first, all that remain are cut, busy ones included.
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
  // The raw pointers stay valid under the lock, because a destructor must take it in Unregister
  // before the object goes. A connection whose last reference is already gone gives no shared
  // pointer and is left out.
  for (auto* connection : FConnections)
    if (auto alive = connection->weak_from_this().lock()) live.push_back(std::move(alive));
  return live;
}

bool THttpServer::Deliver(THttpRequest&& request, TResponder&& responder) {
  // Counted before FShutdown is read, while Shutdown sets the flag before it reads the count. So
  // either this call sees the flag, or Shutdown waits for it to leave the handler.
  FDelivering.fetch_add(1);
  struct Leave {
    std::atomic<int>& count;
    ~Leave() { count.fetch_sub(1); }
  } leave{FDelivering};
  if (FShutdown.load()) return false;
  FHandler.HandleRequest(std::move(request), std::move(responder));
  return true;
}

// When this returns, no HandleRequest call is running and none will start. It waits for running
// calls to leave, so calling it from inside HandleRequest would wait for itself.
void THttpServer::Shutdown() {
  StopListen(std::chrono::milliseconds(0));
  FShutdown = true;
  while (FDelivering.load() != 0) std::this_thread::yield();
  for (auto& connection : LiveConnections()) connection->Cut();
}

void THttpServer::Unregister(THttpConnection* connection) {
  std::lock_guard lock(FMutex);
  FConnections.erase(connection);
  FOpen.fetch_sub(1);
  FChanged.notify_all();
}

void THttpServer::BusyChanged(int delta) {
  FBusy.fetch_add(delta);
  // The lock is taken only while a stop waits for the connections.
  if (delta < 0 && FStopWaiting.load()) {
    std::lock_guard lock(FMutex);
    FChanged.notify_all();
  }
}

// Returns a view into the message, valid only as long as the message is. The first cookie of that
// exact name wins, and a missing cookie and an empty one both give an empty view. For a=1;
// VLMSession="abc" the first pair is skipped, the blank before the second is dropped, and the
// value loses its quotes to become abc.
std::string_view SessionCookie(const THttpMessage& message) {
  constexpr std::string_view kName = "VLMSession";
  for (auto it = message.find(http::field::cookie); it != message.end() && it->name() == http::field::cookie; ++it) {
    std::string_view header = it->value();
    while (!header.empty()) {
      auto end = header.find(';');
      auto pair = header.substr(0, end);
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      auto name = pair.substr(0, eq);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (name != kName) continue;
      auto value = pair.substr(eq + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return {};
}

}  // namespace vlm::host
