/*
 * Fetches or posts over HTTPS with a time limit, a size limit and an optional cancel flag, and
 * raises std::runtime_error with a readable text on failure. The three public functions each build
 * a TRequest, which parses the address and prepares TLS, and then call Run once with a parser for
 * text or file. Run resolves the host, starts the Exchange coroutine and drives the I/O loop in
 * short slices on the caller's thread. Between slices it looks at the flag and the clock, and
 * closes the socket to end an exchange early.
 */
#include "service/functions/https_get.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#include "common/text.h"

namespace vlm {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

[[noreturn]] void Fail(std::string aMessage) { throw std::runtime_error(std::move(aMessage)); }

constexpr const char* kUserAgent = "VLMService/" VLM_VERSION_TEXT;
// How often a request looks at its cancel flag and its time limit.
constexpr std::chrono::milliseconds kPollInterval{50};

// One GET on its own connection and its own I/O loop, run on the calling thread.
class TRequest {
 public:
  // The context must be complete before FStream is made, since an SSL object takes over the
  // context's settings when it is created. That is why the stream is an optional filled in the
  // body.
  TRequest(const std::string& aURL, const THttpsGetOptions& aOptions, const THttpsPost* aPost = nullptr)
      : FAddress(ParseHttpsAddress(aURL)), FOptions(aOptions), FPost(aPost), FContext(ssl::context::tls_client) {
    SSL_CTX_set_min_proto_version(FContext.native_handle(), TLS1_2_VERSION);
    error_code ec;
    // A given CAFile replaces the system's authorities instead of adding to them.
    if (FOptions.CAFile.empty()) {
      FContext.set_default_verify_paths(ec);
    } else {
      FContext.load_verify_file(FOptions.CAFile, ec);
    }
    if (ec) {
      Fail(fmt::format("Cannot load the trusted certificate authorities{}: {}",
                       FOptions.CAFile.empty() ? std::string() : " from " + FOptions.CAFile, ec.message()));
    }
    FContext.set_verify_mode(ssl::verify_peer);
    FStream.emplace(FIo, FContext);

    // The certificate must name the host of the address: an IP address as such, a name
    // by the name rules (which the name also selects on the server).
    SSL* handle = FStream->native_handle();
    // make_address serves only as a test: no error means that the host is an IP literal. Such a
    // host gets no server name extension, which is defined for DNS names only.
    error_code notIP;
    net::ip::make_address(FAddress.Host, notIP);
    if (!notIP) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), FAddress.Host.c_str());
    } else {
      // SSL_set_tlsext_host_name, spelled out: the macro casts the name's constness away.
      SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(FAddress.Host.c_str()));
      SSL_set1_host(handle, FAddress.Host.c_str());
    }
  }

  // Runs the exchange; aBeforeBody runs once the status line was accepted, before any
  // byte of the body reaches the parser's body.
  template <class Body>
  void Run(http::response_parser<Body>& aParser, const std::function<void()>& aBeforeBody) {
    // Set before anything is read, so that both an announced length and a body of unknown length
    // are held to MaxBytes.
    aParser.body_limit(FOptions.MaxBytes);
    // One deadline covers lookup, connection, handshake and transfer together; no phase starts the
    // time afresh.
    FDeadline = std::chrono::steady_clock::now() + FOptions.Timeout;
    Resolve();
    std::exception_ptr failure;
    bool done = false;
    // The coroutine and this completion refer to aParser, aBeforeBody and locals of Run, so Run
    // must not return before done is set, not even after a cancel.
    net::co_spawn(FIo, Exchange(aParser, aBeforeBody), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    while (!done) {
      FIo.run_for(kPollInterval);
      // Once a reason is set the socket is already closed, and the loop only waits for the
      // coroutine to finish.
      if (done || !FStopReason.empty()) continue;
      if (ShouldStop()) {
        // Ends whatever is pending; the exchange then fails and completes.
        error_code ignored;
        FStream->next_layer().close(ignored);
      }
    }
    if (failure) {
      // Closing the socket makes the exchange fail with some I/O error; the reason recorded
      // earlier is the true cause and takes its place.
      if (!FStopReason.empty()) Fail(FStopReason);
      std::rethrow_exception(failure);
    }
  }

 private:
  // A handshake error code says little about a refused certificate, so the verification result is
  // preferred when there is one, for example an expired certificate.
  std::string HandshakeFailure(const error_code& ec) {
    const long verify = SSL_get_verify_result(FStream->native_handle());
    if (verify != X509_V_OK)
      return fmt::format("certificate verify failed ({})", X509_verify_cert_error_string(verify));
    return ec.message();
  }

  // True, with the reason set, once the request is cancelled or its time is up.
  bool ShouldStop() {
    // A null Cancel means that the request can only end by itself or by its time limit. Cancelling
    // is tested first and wins if both apply.
    if (FOptions.Cancel && FOptions.Cancel->load()) {
      FStopReason = "The request was cancelled";
    } else if (std::chrono::steady_clock::now() >= FDeadline) {
      FStopReason = fmt::format("No complete answer within {} ms", FOptions.Timeout.count());
    }
    return !FStopReason.empty();
  }

  // The system resolver cannot be interrupted: it runs on a thread of its own, which is
  // left to finish by itself when the request is cancelled or out of time meanwhile.
  void Resolve() {
    if (ShouldStop()) Fail(FStopReason);
    struct TLookup {
      std::mutex Mutex;
      std::condition_variable Done;
      bool Finished = false;
      error_code Error;
      tcp::resolver::results_type Endpoints;
    };
    // Shared ownership lets the detached thread store its result even after this request has given
    // up and been destroyed. For the same reason host and port are copied into the thread and no
    // member is touched there.
    auto lookup = std::make_shared<TLookup>();
    std::thread([lookup, host = FAddress.Host, port = FAddress.Port] {
      net::io_context io;
      tcp::resolver resolver(io);
      error_code ec;
      auto endpoints = resolver.resolve(host, port, ec);
      std::lock_guard lock(lookup->Mutex);
      lookup->Error = ec;
      lookup->Endpoints = std::move(endpoints);
      lookup->Finished = true;
      lookup->Done.notify_all();
    }).detach();
    std::unique_lock lock(lookup->Mutex);
    // The predicate also covers a lookup that finished before the wait began. Each timeout of 50
    // ms gives ShouldStop a turn, and the mutex is free while waiting.
    while (!lookup->Done.wait_for(lock, kPollInterval, [&] { return lookup->Finished; })) {
      if (ShouldStop()) Fail(FStopReason);
    }
    if (lookup->Error) Fail(fmt::format("Cannot resolve host {}: {}", FAddress.Host, lookup->Error.message()));
    FEndpoints = std::move(lookup->Endpoints);
  }

  std::string TooLarge() const { return fmt::format("The answer is larger than {} bytes", FOptions.MaxBytes); }

  std::string HostHeader() const {
    // A colon in the host marks an IPv6 literal, which needs its brackets back: host ::1 with port
    // 8443 becomes [::1]:8443. The default port is left out.
    std::string host = FAddress.Host.find(':') != std::string::npos ? "[" + FAddress.Host + "]" : FAddress.Host;
    if (FAddress.Port != "443") host += ":" + FAddress.Port;
    return host;
  }

  template <class Body>
  net::awaitable<void> Exchange(http::response_parser<Body>& aParser, const std::function<void()>& aBeforeBody) {
    error_code ec;
    // With this token a failed step sets ec instead of throwing. Each step overwrites ec, so it
    // has to be looked at before the next one starts.
    auto token = net::redirect_error(net::use_awaitable, ec);
    co_await net::async_connect(FStream->next_layer(), FEndpoints, token);
    if (ec) Fail(fmt::format("Cannot connect to {}:{}: {}", FAddress.Host, FAddress.Port, ec.message()));
    co_await FStream->async_handshake(ssl::stream_base::client, token);
    if (ec) Fail(HandshakeFailure(ec));

    if (FPost != nullptr) {
      http::request<http::string_body> request{http::verb::post, FAddress.Target, 11};
      request.set(http::field::host, HostHeader());
      request.set(http::field::user_agent, kUserAgent);
      request.set(http::field::content_type, FPost->ContentType);
      // set replaces a field of the same name, so a header of the caller wins over the Host,
      // User-Agent and Content-Type above.
      for (const auto& [name, value] : FPost->Headers) request.set(name, value);
      request.body() = FPost->Body;
      // Derives Content-Length from the body, so it must follow the assignment of the body.
      request.prepare_payload();
      request.keep_alive(false);
      co_await http::async_write(*FStream, request, token);
    } else {
      http::request<http::empty_body> request{http::verb::get, FAddress.Target, 11};
      request.set(http::field::host, HostHeader());
      request.set(http::field::user_agent, kUserAgent);
      request.keep_alive(false);
      co_await http::async_write(*FStream, request, token);
    }
    if (ec) Fail(fmt::format("Cannot send the request: {}", ec.message()));

    beast::flat_buffer buffer;
    co_await http::async_read_header(*FStream, buffer, aParser, token);
    if (ec == http::error::body_limit) Fail(TooLarge());  // told by Content-Length
    if (ec) Fail(fmt::format("No valid answer: {}", ec.message()));
    const unsigned status = aParser.get().result_int();
    // Redirects are not followed: a 301 ends here as an error, like a 404.
    if (status < 200 || status > 299) {
      Fail(fmt::format("HTTP/1.1 {} {}", status, std::string_view(aParser.get().reason())));
    }
    // Called only for an accepted status, so an error page never causes the target file to be
    // opened and overwritten.
    aBeforeBody();
    // An answer without a body, such as one with Content-Length 0, is already complete after its
    // header.
    if (!aParser.is_done()) {
      co_await http::async_read(*FStream, buffer, aParser, token);
      // A server that ends the body by closing the connection without a TLS goodbye.
      if (ec == ssl::error::stream_truncated) aParser.put_eof(ec);
      if (ec == http::error::body_limit) Fail(TooLarge());
      // After a cut connection, put_eof clears ec only if the body was allowed to run until the
      // close. If Content-Length promised more bytes or chunks are unfinished, it sets an error
      // and the transfer fails here.
      if (ec) Fail(fmt::format("Incomplete answer: {}", ec.message()));
    }
  }

  THttpsAddress FAddress;
  // Options and post data are referred to, not copied; the caller's objects must outlive the
  // request.
  const THttpsGetOptions& FOptions;
  const THttpsPost* FPost;
  // Declared before FStream, so it is destroyed after the stream that uses it.
  net::io_context FIo;
  ssl::context FContext;
  tcp::resolver::results_type FEndpoints;
  std::chrono::steady_clock::time_point FDeadline;
  std::optional<ssl::stream<tcp::socket>> FStream;
  std::string FStopReason;
};

}  // namespace

// Splits the address by cutting views: scheme, then fragment, then authority and target, then host
// and port. An authority h:8443 followed by ?x=1 gives host h, port 8443 and target /?x=1.
THttpsAddress ParseHttpsAddress(const std::string& aURL) {
  auto bad = [&](std::string_view why) -> THttpsAddress { Fail(fmt::format("Invalid address {} ({})", aURL, why)); };
  // Read as unsigned char, since a signed char would make bytes from 0x80 on negative and have
  // them refused as control characters.
  for (unsigned char c : aURL)
    if (c <= 0x20 || c == 0x7F) return bad("blank or control character");
  constexpr std::string_view kScheme = "https://";
  if (aURL.size() < kScheme.size() || !SameTextASCII(std::string_view(aURL).substr(0, kScheme.size()), kScheme))
    return bad("only https addresses are fetched");
  std::string_view rest = std::string_view(aURL).substr(kScheme.size());
  // A fragment is meant for the client alone and is never sent.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  THttpsAddress result;
  result.Target = authorityEnd == std::string_view::npos ? "/" : std::string(rest.substr(authorityEnd));
  if (result.Target.front() == '?') result.Target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed bracket");
    // Stored without brackets, as the resolver and the certificate check need it.
    result.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the host");
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    result.Host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (result.Host.empty()) return bad("no host");
  // Covers both a missing port and a bare colon after the host.
  if (port.empty()) {
    result.Port = "443";
  } else {
    unsigned value = 0;
    for (char c : port) {
      // Testing after every digit keeps value from overflowing, however long the text is.
      if (c < '0' || c > '9' || (value = value * 10 + unsigned(c - '0')) > 65535) return bad("invalid port");
    }
    if (value == 0) return bad("invalid port");
    // Written anew from the number, so 0443 becomes 443 and is recognised as the default port in
    // HostHeader.
    result.Port = std::to_string(value);
  }
  return result;
}

std::string HttpsGetText(const std::string& aURL, const THttpsGetOptions& aOptions) {
  TRequest request(aURL, aOptions);
  http::response_parser<http::string_body> parser;
  request.Run(parser, [] {});
  return std::move(parser.get().body());
}

std::string HttpsPostText(const std::string& aURL, const THttpsPost& aPost, const THttpsGetOptions& aOptions) {
  TRequest request(aURL, aOptions, &aPost);
  http::response_parser<http::string_body> parser;
  request.Run(parser, [] {});
  return std::move(parser.get().body());
}

// The file is opened by the hook that Run calls after the status check, and the parser then writes
// the body straight into it. The function never removes aFile: after an exception past that point
// the caller decides what becomes of it.
void HttpsGetToFile(const std::string& aURL, const std::filesystem::path& aFile, const THttpsGetOptions& aOptions) {
  TRequest request(aURL, aOptions);
  http::response_parser<http::file_body> parser;
  request.Run(parser, [&] {
    error_code ec;
    // Write mode creates the file or empties an existing one.
    parser.get().body().open(aFile.c_str(), beast::file_mode::write, ec);
    if (ec) Fail(fmt::format("Cannot create {}: {}", aFile.string(), ec.message()));
  });
  auto& file = parser.get().body().file();
  // Forces the data to disk before success is reported; close alone doesn't do that.
  if (::fsync(file.native_handle()) != 0) {
    Fail(fmt::format("Cannot write {}: {}", aFile.string(), std::strerror(errno)));
  }
  error_code ec;
  // Closed explicitly because the destructor could not report an error.
  file.close(ec);
  if (ec) Fail(fmt::format("Cannot write {}: {}", aFile.string(), ec.message()));
}

}  // namespace vlm
