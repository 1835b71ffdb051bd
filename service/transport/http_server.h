// The service's HTTP/1.1 listener: accepting, reading and writing on a small pool of
// I/O threads (Boost.Asio/Beast), keep-alive connections, one request at a time per
// connection.
//
// The server knows nothing about remote functions, sessions or cookies: every complete
// request goes to an IHttpHandler on the I/O thread that read it, together with a
// TResponder through which the answer (status, content type, header lines, body) is sent
// later from any thread. Requests the HTTP layer itself must refuse (malformed HTTP,
// bodies over the limit) and requests whose handler failed are answered with what the
// handler's Refusal makes of the status and reason, and the connection is closed after
// the answer.
//
// Every byte a client sends before its request is complete is counted: the header and a
// chunked body's trailer together may hold headerLimit bytes, the body with its chunk
// framing (size lines, extensions) bodyLimit. The read buffer of a connection never holds
// more than headerLimit plus one read; a request over a limit, a Transfer-Encoding other
// than plain "chunked" and anything the parser refuses are answered 4xx and the
// connection is closed after the answer. A request header must be complete within
// headerTimeout of its first byte.
//
// Open connections are capped per client address and in all; the cap in all stays
// below the process's descriptor limit. At that cap the connection that has waited
// longest for its next request is closed to make room; with none waiting, the new one is
// closed at once. When accepting fails for want of descriptors, accepting pauses (for
// acceptRetryDelay, doubling up to restartDelay while it keeps failing) and the oldest
// waiting connection is closed.
//
// TLS is offered on the same port once a server context is set: the first bytes of a
// new connection decide; a TLS handshake is served with TLS, anything else in the clear
// (THttpRequest::tls tells the handler which).
//
// Behind a load balancer the caller is the client the balancer names, for the peers the
// rules name (SetClientAddressRules, client_address.h): a PROXY protocol header read
// before anything else of the connection (within headerTimeout of the accept; a header
// that cannot be read closes the connection), or X-Forwarded-For on each request.
// THttpRequest::peerAddress is then the client's address. A connection from a peer
// named in ForwardedFrom is not capped per address (it carries many clients); one from
// a peer named in ProxyProtocolFrom counts under the address its header gives.
//
// Listening happens on all local addresses, IPv6 and IPv4 (one dual-stack socket where
// the system offers IPv6, else IPv4 only). A failure to listen, or a listener that is
// lost, is reported through IHttpServerEvents and retried after a delay until
// StopListen switches the retries off.
#pragma once

#include "service/transport/client_address.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace vlm::host {

class THttpConnection;

// Kinds of listen errors, as the listener events name them.
enum class ListenErrorKind {
  ClientLimit,  // no descriptor or memory left for another client
  Socket,       // the socket could not be opened, bound or set listening
  Fatal,        // the listening socket failed for good
  Other,
};

// What the HTTP layer reports to its owner. Called on I/O threads; keep them short.
class IHttpServerEvents {
 public:
  virtual ~IHttpServerEvents() = default;
  virtual void HttpServerListenStart() = 0;
  virtual void HttpServerListenStop() = 0;
  virtual void HttpServerListenLost() = 0;
  virtual void HttpServerListenError(ListenErrorKind kind, const std::string& message) = 0;
  virtual void HttpServerRestart() = 0;
  virtual void HttpServerException(const std::string& message) = 0;
  virtual void HttpServerInvalidRequest() = 0;
  // A peer the rules name as a balancer gave no client address that can be read: a
  // PROXY protocol header that cannot be read (the connection is closed) or an
  // X-Forwarded-For value that cannot be read (the request is the peer's own). aWhat
  // says which, in words.
  virtual void HttpServerClientAddressUnreadable(const std::string& /*aWhat*/) {}
};

using THttpMessage = boost::beast::http::request<boost::beast::http::string_body>;

// One complete request as read from a connection.
struct THttpRequest {
  THttpMessage message;
  // "127.0.0.1", "::1"; IPv4 callers on the dual-stack socket as IPv4. Behind a balancer
  // the rules name: the client's address it gives.
  std::string peerAddress;
  bool tls = false;  // the connection is encrypted
};

// The answer to one request. Content-Length and Connection are the transport's.
struct THttpResponse {
  unsigned status = 200;
  std::string_view contentType = "text/plain";  // a literal: it must outlive the write
  std::string headers;                          // further header lines, each ending in CR LF ("Allow: POST\r\n")
  std::string body;
  bool close = false;  // close the connection after this answer
  // When set, the body instead of `body`: bytes shared with other answers, written from
  // where they are and kept alive until the write is over.
  std::shared_ptr<const std::string> sharedBody;
};

// Sends the answer to one request; may be used from any thread, once. Dropping it
// without sending closes the connection.
class TResponder {
 public:
  TResponder() = default;
  explicit TResponder(std::shared_ptr<THttpConnection> connection) : FConnection(std::move(connection)) {}
  TResponder(TResponder&&) noexcept = default;
  TResponder& operator=(TResponder&&) noexcept = default;
  TResponder(const TResponder&) = delete;
  TResponder& operator=(const TResponder&) = delete;
  ~TResponder();

  void Send(THttpResponse&& response);
  explicit operator bool() const { return FConnection != nullptr; }

 private:
  std::shared_ptr<THttpConnection> FConnection;
};

// Receives every complete request on the I/O thread that read it. Must not block: hand
// anything slow to another thread and answer through the responder from there.
class IHttpHandler {
 public:
  virtual ~IHttpHandler() = default;
  virtual void HandleRequest(THttpRequest&& request, TResponder responder) = 0;
  // The answer to a request the transport refuses itself (400 malformed, 413 too large)
  // or whose HandleRequest threw (500); aReason says why in words. The transport sends
  // it with the status given and closes the connection after it. This default answers
  // the reason as plain text.
  virtual THttpResponse Refusal(unsigned aStatus, std::string_view aReason);
};

// The reason as a plain-text answer with the status given, closing the connection.
THttpResponse PlainRefusal(unsigned aStatus, std::string_view aReason);

// Open connections from one client address unless the settings say otherwise.
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress = 2000;

struct THttpServerOptions {
  unsigned ioThreads = 2;
  std::uint64_t bodyLimit = 64ull * 1024 * 1024;    // larger bodies (chunk framing included) are answered 413
  std::uint32_t headerLimit = 64 * 1024;            // larger header + trailer are answered 400
  std::chrono::milliseconds idleTimeout{300'000};   // waiting for a request to begin
  std::chrono::milliseconds ioTimeout{120'000};     // each receive and each send
  std::chrono::milliseconds restartDelay{5'000};    // between attempts to listen again
  std::chrono::milliseconds headerTimeout{30'000};  // a whole request header, from its first byte
  std::size_t maxConnections = 0;                   // in all; 0: as many as the descriptor limit leaves room for
  std::size_t maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;  // 0: no cap
  std::chrono::milliseconds acceptRetryDelay{100};  // first pause after accepting failed for want of descriptors
  // For tests: asked after each accept; an error returned is taken as the accept's
  // failure (the accepted socket is closed), e.g. to play a process out of descriptors.
  std::function<boost::system::error_code()> acceptFault;
};

// The caps and the header deadline as the settings give them; see THttpServer::SetLimits.
struct THttpLimits {
  std::size_t maxConnections = 0;
  std::size_t maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
  std::chrono::milliseconds headerTimeout{30'000};
};

// The cap in all that the descriptor limit of the process leaves room for: the soft
// RLIMIT_NOFILE less a reserve for stores, logs and files (an eighth, at least 64 and at
// most 1024 descriptors).
std::size_t ConnectionCapOfDescriptorLimit();

// Counters of the HTTP layer for the status page.
struct THttpCounters {
  std::int64_t connections = 0;        // all open connections
  std::int64_t clientConnections = 0;  // outgoing connections of this layer (none)
  std::int64_t serverConnections = 0;  // accepted connections
};

class THttpServer {
 public:
  THttpServer(IHttpHandler& handler, IHttpServerEvents& events, THttpServerOptions options = {});
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // The port to listen on, as text (the server core sets it from the settings).
  void SetPort(std::string port);
  std::string Port() const;

  // The server context for TLS connections; null serves every connection in the clear.
  // Connections accepted from now on use it; open ones keep the context they began with.
  void SetTlsContext(std::shared_ptr<boost::asio::ssl::context> aContext);
  bool TlsEnabled() const;

  // Replaces the caps and the header deadline of the options: the cap per address takes
  // effect at once, the deadline with the next request, the cap in all at the next
  // Listen, lowered there to what the descriptor limit leaves room for.
  void SetLimits(const THttpLimits& aLimits);
  // Whose word is taken for a client's address; connections accepted from now on use
  // them, open ones keep the rules they began with.
  void SetClientAddressRules(TClientAddressRules aRules);
  // The caps in force (after the last Listen).
  std::size_t MaxConnections() const;
  std::size_t MaxConnectionsPerAddress() const;
  std::chrono::milliseconds HeaderTimeout() const { return std::chrono::milliseconds(FHeaderTimeoutMs.load()); }

  // Starts listening on all local addresses at the port, unless already listening.
  // A failure to listen is reported through HttpServerListenError and retried every
  // restartDelay; this call itself throws only when the port text is not a port.
  void Listen();

  // Switches the retries off, stops listening, closes the idle connections at once and
  // the others after the answer they are waiting for, and waits up to `wait` for that.
  // Connections still reading or writing after the wait are cut.
  void StopListen(std::chrono::milliseconds wait);

  // For the owner's end: stops listening, stops handing requests to the handler (waiting
  // for a hand-over in progress) and cuts every connection. The I/O threads keep running
  // until destruction, so answers sent later are dropped safely.
  void Shutdown();

  bool Listening() const { return FListening.load(); }
  // The addresses listened on, e.g. "[::]:8100"; empty when not listening.
  std::string ListenAddresses() const;
  // The message of the last failure to listen; empty after a successful listen.
  std::string LastListenError() const;

  THttpCounters Counters() const;

  // Internal to the connections.
  IHttpHandler& Handler() { return FHandler; }
  IHttpServerEvents& Events() { return FEvents; }
  const THttpServerOptions& Options() const { return FOptions; }
  // aCountedAs: the address the connection is counted under for the cap per address
  // ("" for none).
  void Unregister(THttpConnection* connection, const std::string& aCountedAs);
  // A connection whose client is known only now (its PROXY header) counts under that
  // address from now on; false when that address is at its cap (nothing is counted then,
  // and the refusal is reported).
  bool CountUnder(const std::string& aAddress);
  void BusyChanged(int delta);
  // Hands a request to the handler unless the server is shutting down; false then.
  bool Deliver(THttpRequest&& request, TResponder&& responder);
  // The handler's refusal (plain text once the server is shutting down), with the status
  // given and the connection to be closed after it.
  THttpResponse Refusal(unsigned status, std::string_view reason);

 private:
  void DoListen();
  void DoStopListen();
  void StartAccept(std::size_t index);
  void OnAccept(std::size_t index, boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void ResumeAcceptAfter(std::size_t index, std::chrono::milliseconds delay);
  // Closes the connection that has waited longest for its next request; false when none
  // waits. Called with FMutex held.
  bool EvictOldestIdleLocked();
  void ReportClientLimit(const std::string& message);
  void ScheduleRestart();
  void CloseAcceptors();
  std::vector<std::shared_ptr<THttpConnection>> LiveConnections();

  IHttpHandler& FHandler;
  IHttpServerEvents& FEvents;
  const THttpServerOptions FOptions;

  mutable std::mutex FMutex;  // guards the fields below up to the I/O context
  std::string FPort = "8100";
  std::shared_ptr<boost::asio::ssl::context> FTlsContext;
  std::shared_ptr<const TClientAddressRules> FClientAddressRules;  // null: the peer is the caller
  std::string FLastListenError;
  std::string FAddresses;
  bool FAccepting = false;  // new connections are taken (cleared by StopListen)
  std::unordered_set<THttpConnection*> FConnections;
  std::unordered_map<std::string, std::size_t> FPerAddress;  // open connections by client address
  std::size_t FEvicting = 0;                                 // connections closed to make room that are not gone yet
  THttpLimits FLimits;                                       // as set; FMaxConnections is what Listen made of it
  std::size_t FMaxConnections = 0;
  std::condition_variable FChanged;
  std::atomic<bool> FListening{false};
  std::atomic<bool> FAutoRestart{false};
  std::atomic<std::int64_t> FOpen{0};
  std::atomic<std::int64_t> FBusy{0};
  std::atomic<bool> FShutdown{false};
  std::atomic<bool> FStopWaiting{false};
  std::atomic<int> FDelivering{0};
  std::atomic<std::int64_t> FHeaderTimeoutMs{30'000};

  // Declared last: destroyed first, so handlers still queued release their
  // connections while the registry above is alive.
  boost::asio::io_context FIo;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> FWork;
  boost::asio::strand<boost::asio::io_context::executor_type> FListenStrand;
  std::vector<boost::asio::ip::tcp::acceptor> FAcceptors;
  boost::asio::steady_timer FRestartTimer;
  // Used on the listen strand only.
  std::chrono::milliseconds FAcceptBackoff{0};
  std::chrono::steady_clock::time_point FLastClientLimitReport{};
  std::vector<std::thread> FThreads;
};

}  // namespace vlm::host
