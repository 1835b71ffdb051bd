/*
 * Turns Boost.Beast's asynchronous HTTP operations into blocking calls by running a private
 * io_context until the one queued operation ends. A remote call is encoded, posted to "/rtc" and
 * decoded from the answer's body, while the request code below it opens the connection when
 * needed, adds the session cookie and stores a new one from the answer. The connection is kept
 * between requests and dropped after an error or when the server will not keep it alive. The raw
 * functions at the end share none of this state: one exchanges bytes as they are, the other parses
 * them.
 */
#include "tests/support/rpc_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vlm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Field names are lowered first, so "Set-Cookie" and "set-cookie" meet in one map entry and their
// values are joined in the order received. The body is moved out, which leaves the response
// without it.
HttpAnswer ToAnswer(http::response<http::string_body>& response) {
  HttpAnswer answer;
  answer.status = response.result_int();
  for (const auto& field : response) {
    auto name = Lower(field.name_string());
    auto& value = answer.headers[name];
    if (!value.empty()) value += ", ";
    value += std::string(field.value());
  }
  answer.body = std::move(response.body());
  answer.keepAlive = response.keep_alive();
  return answer;
}

}  // namespace

std::string HttpAnswer::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string HttpAnswer::SessionCookie() const {
  auto cookie = Header("set-cookie");
  constexpr std::string_view kPrefix = "VLMSession=";
  auto pos = cookie.find(kPrefix);
  if (pos == std::string::npos) return {};
  // The prefix is 11 characters, so "VLMSession=abc; Path=/" gives start 11 and end 14, hence
  // "abc". Without a semicolon the rest of the header is the identifier.
  auto start = pos + kPrefix.size();
  auto end = cookie.find(';', start);
  return cookie.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct RpcClient::Connection {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  bool used = false;

  // Runs the queued operation to its end.
  void Run() {
    // An io_context that has run out of work stays stopped; without the restart, the next run
    // would return at once and leave the operation undone.
    io.restart();
    io.run();
  }
};

RpcClient::RpcClient(std::string host, std::uint16_t port) : FHost(std::move(host)), FPort(port) {}
// Defaulted here and not in the header, because the unique_ptr needs the complete Connection type
// to delete it.
RpcClient::~RpcClient() = default;
RpcClient::RpcClient(RpcClient&&) noexcept = default;
RpcClient& RpcClient::operator=(RpcClient&&) noexcept = default;

void RpcClient::Disconnect() { FConnection.reset(); }

const HttpAnswer& RpcClient::LastAnswer() const { return FLast; }

HttpAnswer RpcClient::Request(std::string_view method, std::string_view target, std::string_view body,
                              std::string_view contentType) {
  // Makes at most two passes: the second happens only after a stale reused connection, and the
  // other paths return or throw.
  for (int attempt = 0;; ++attempt) {
    if (!FConnection) {
      auto connection = std::make_unique<Connection>();
      tcp::resolver resolver(connection->io);
      error_code ec;
      auto endpoints = resolver.resolve(FHost, std::to_string(FPort), ec);
      if (ec) throw std::runtime_error("Cannot resolve " + FHost + ": " + ec.message());
      // The stream's time limit acts on asynchronous operations only, which is why even this
      // blocking client uses them. It is set anew before the connect, the write and the read, so
      // one request may take longer than FTimeout in all.
      connection->stream.expires_after(FTimeout);
      connection->stream.async_connect(endpoints, [&](error_code e, const tcp::endpoint&) { ec = e; });
      connection->Run();
      if (ec)
        throw std::runtime_error("Cannot connect to " + FHost + ":" + std::to_string(FPort) + ": " + ec.message());
      FConnection = std::move(connection);
    }
    auto& c = *FConnection;
    // Noted before the flag is set, since a failure on a fresh connection must not be retried.
    const bool reused = c.used;
    c.used = true;

    http::request<http::string_body> request{http::string_to_verb(method), std::string(target), 11};
    request.set(http::field::host, FHost + ":" + std::to_string(FPort));
    if (!body.empty() || method == "POST") request.set(http::field::content_type, contentType);
    if (!FSessionID.empty()) request.set(http::field::cookie, "VLMSession=" + FSessionID);
    request.keep_alive(true);
    request.body() = std::string(body);
    request.prepare_payload();

    error_code ec;
    c.stream.expires_after(FTimeout);
    http::async_write(c.stream, request, [&](error_code e, std::size_t) { ec = e; });
    c.Run();
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response body is far smaller; this one is 512 MiB, and a larger
    // body fails the read.
    parser.body_limit(512ull * 1024 * 1024);
    if (!ec) {
      c.stream.expires_after(FTimeout);
      http::async_read(c.stream, c.buffer, parser, [&](error_code e, std::size_t) { ec = e; });
      c.Run();
    }
    if (ec) {
      FConnection.reset();
      // A kept-alive connection the server closed meanwhile: once more on a new one.
      bool stale = ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
                   ec == asio::error::broken_pipe || ec == asio::error::eof;
      if (reused && stale && attempt == 0) continue;
      throw std::runtime_error("HTTP request failed: " + ec.message());
    }
    auto response = parser.release();
    HttpAnswer answer = ToAnswer(response);
    if (!answer.keepAlive) FConnection.reset();
    // An answer that sets no session cookie, or an empty one, leaves the current session in place.
    if (auto id = answer.SessionCookie(); !id.empty()) FSessionID = id;
    FLast = answer;
    return answer;
  }
}

rpc::Reply RpcClient::Call(std::string_view method, const rpc::Record& params) {
  auto answer = Request("POST", "/rtc", rpc::EncodeRequest(method, params));
  // An error reply of the protocol also comes with status 200 and is left to the caller; another
  // status counts as a failed transport.
  if (answer.status != 200)
    throw std::runtime_error("HTTP status " + std::to_string(answer.status) + " for " + std::string(method) + ": " +
                             answer.body);
  return rpc::DecodeReply(answer.body);
}

rpc::Value RpcClient::Result(std::string_view method, const rpc::Record& params) {
  auto reply = Call(method, params);
  if (reply.isError) throw std::runtime_error(std::string(method) + " failed: " + reply.error);
  return std::move(reply.result);
}

std::string RpcClient::Error(std::string_view method, const rpc::Record& params) {
  auto reply = Call(method, params);
  if (!reply.isError) throw std::runtime_error(std::string(method) + " succeeded but was expected to fail");
  return reply.error;
}

std::string SendRawHttp(const std::string& host, std::uint16_t port, std::string_view bytes,
                        std::chrono::milliseconds timeout) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  tcp::resolver resolver(io);
  error_code ec;
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) throw std::runtime_error("Cannot resolve " + host + ": " + ec.message());
  stream.expires_after(timeout);
  stream.async_connect(endpoints, [&](error_code e, const tcp::endpoint&) { ec = e; });
  io.run();
  if (ec) throw std::runtime_error("Cannot connect: " + ec.message());
  std::string sent(bytes);
  io.restart();
  stream.expires_after(timeout);
  asio::async_write(stream, asio::buffer(sent), [&](error_code e, std::size_t) { ec = e; });
  io.run();
  // A write cut short by the server (it answered and closed) still leaves its answer to read.
  std::string received;
  std::array<char, 16384> chunk{};
  // Reads until an error ends the loop, be it end of stream, a reset or the time limit. These are
  // not reported: the caller gets the bytes received so far, possibly none. The limit starts again
  // with each read, so a server that keeps sending can hold the loop beyond `timeout`.
  for (;;) {
    io.restart();
    std::size_t n = 0;
    stream.expires_after(timeout);
    stream.async_read_some(asio::buffer(chunk), [&](error_code e, std::size_t count) {
      ec = e;
      n = count;
    });
    io.run();
    received.append(chunk.data(), n);
    if (ec) break;
  }
  return received;
}

HttpAnswer ParseHttpAnswer(std::string_view bytes) {
  http::response_parser<http::string_body> parser;
  // Eager parsing lets one put go on from the header into the body; otherwise it would stop after
  // the header.
  parser.eager(true);
  parser.body_limit(512ull * 1024 * 1024);
  error_code ec;
  std::size_t offset = 0;
  while (!parser.is_done() && offset < bytes.size()) {
    auto used = parser.put(asio::buffer(bytes.data() + offset, bytes.size() - offset), ec);
    // Running out of input is no failure here: the loop ends on its own when nothing was used or
    // no bytes are left.
    if (ec == http::error::need_more) ec = {};
    if (ec || used == 0) break;
    offset += used;
  }
  // Tells the parser that the stream ended, which completes a body that has no declared length.
  // The error is not looked at afterwards: once the header is whole, a body cut short still gives
  // an answer with the part that came.
  if (!parser.is_done() && !ec) parser.put_eof(ec);
  if (!parser.is_header_done()) throw std::runtime_error("No HTTP answer in: " + std::string(bytes.substr(0, 200)));
  auto response = parser.release();
  return ToAnswer(response);
}

}  // namespace vlm::test
