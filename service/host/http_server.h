// The service's HTTP/1.1 listener: accepting, reading and writing on a small pool of
// I/O threads (Boost.Asio/Beast), keep-alive connections, one request at a time per
// connection.
//
// The server knows nothing about remote functions: every complete request goes to an
// IHttpHandler on the I/O thread that read it, together with a TResponder through which
// the answer is sent later from any thread. Requests the HTTP layer itself must refuse
// (malformed HTTP, bodies over the limit) are answered here with a JSON error body and
// the connection is closed after the answer.
//
// TLS is offered on the same port once a server context is set: the first bytes of a
// new connection decide; a TLS handshake is served with TLS, anything else in the clear.
// Over TLS the session cookie is marked Secure.
//
// Listening happens on all local addresses, IPv6 and IPv4 (one dual-stack socket where
// the system offers IPv6, else IPv4 only). A failure to listen, or a listener that is
// lost, is reported through IHttpServerEvents and retried after a delay until
// StopListen switches the retries off.
#pragma once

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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
};

using THttpMessage = boost::beast::http::request<boost::beast::http::string_body>;

// One complete request as read from a connection.
struct THttpRequest {
  THttpMessage message;
  std::string peerAddress;  // "127.0.0.1", "::1"; IPv4 callers on the dual-stack socket as IPv4
  bool tls = false;         // the connection is encrypted
};

// The answer to one request.
struct THttpResponse {
  unsigned status = 200;
  std::string_view contentType = "application/json";  // a literal: it must outlive the write
  std::string_view extraHeaders;  // literal header lines, each ending in CR LF ("Allow: POST\r\n")
  std::string sessionID;  // when not empty: Set-Cookie VLMSession=<id>; Path=/; HttpOnly (; Secure over TLS)
  std::string body;
  bool close = false;  // close the connection after this answer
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
};

struct THttpServerOptions {
  unsigned ioThreads = 2;
  std::uint64_t bodyLimit = 64ull * 1024 * 1024;      // larger bodies are answered 413
  std::uint32_t headerLimit = 64 * 1024;              // larger headers are answered 400
  std::chrono::milliseconds idleTimeout{300'000};     // waiting for a request to begin
  std::chrono::milliseconds ioTimeout{120'000};       // each receive and each send
  std::chrono::milliseconds restartDelay{5'000};      // between attempts to listen again
};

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
  void Unregister(THttpConnection* connection);
  void BusyChanged(int delta);
  // Hands a request to the handler unless the server is shutting down; false then.
  bool Deliver(THttpRequest&& request, TResponder&& responder);

 private:
  void DoListen();
  void DoStopListen();
  void StartAccept(std::size_t index);
  void OnAccept(std::size_t index, boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void ScheduleRestart();
  void CloseAcceptors();
  std::vector<std::shared_ptr<THttpConnection>> LiveConnections();

  IHttpHandler& FHandler;
  IHttpServerEvents& FEvents;
  const THttpServerOptions FOptions;

  mutable std::mutex FMutex;  // guards the fields below up to the I/O context
  std::string FPort = "8100";
  std::shared_ptr<boost::asio::ssl::context> FTlsContext;
  std::string FLastListenError;
  std::string FAddresses;
  bool FAccepting = false;  // new connections are taken (cleared by StopListen)
  std::unordered_set<THttpConnection*> FConnections;
  std::condition_variable FChanged;
  std::atomic<bool> FListening{false};
  std::atomic<bool> FAutoRestart{false};
  std::atomic<std::int64_t> FOpen{0};
  std::atomic<std::int64_t> FBusy{0};
  std::atomic<bool> FShutdown{false};
  std::atomic<bool> FStopWaiting{false};
  std::atomic<int> FDelivering{0};

  // Declared last: destroyed first, so handlers still queued release their
  // connections while the registry above is alive.
  boost::asio::io_context FIo;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> FWork;
  boost::asio::strand<boost::asio::io_context::executor_type> FListenStrand;
  std::vector<boost::asio::ip::tcp::acceptor> FAcceptors;
  boost::asio::steady_timer FRestartTimer;
  std::vector<std::thread> FThreads;
};

// The session identifier a request carries in its "VLMSession" cookie; empty when none.
std::string_view SessionCookie(const THttpMessage& message);

}  // namespace vlm::host
