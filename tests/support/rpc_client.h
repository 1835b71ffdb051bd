// A synchronous client of the service's wire protocol for tests: calls remote functions
// with typed parameters over one keep-alive connection and keeps the session cookie, as
// the console does; and sends raw HTTP for tests of the protocol itself.
#pragma once

#include "tests/support/patience.h"

#include "model/rpc_value.h"
#include "model/wire_contract.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vlm::test {

// One HTTP answer as received.
struct HttpAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; repeated ones joined by ", "
  std::string body;
  bool keepAlive = false;

  std::string Header(std::string_view name) const;  // "" when absent (name in any case)
  // The identifier of the "VLMSession" cookie the answer sets; "" when none.
  std::string SessionCookie() const;
};

class RpcClient {
 public:
  RpcClient(std::string host, std::uint16_t port);
  ~RpcClient();
  RpcClient(RpcClient&&) noexcept;
  RpcClient& operator=(RpcClient&&) noexcept;

  // Calls a function; the reply is a result or an error message. Throws std::runtime_error
  // when the transport fails or the answer is not a protocol reply.
  rpc::Reply Call(std::string_view method, const rpc::Record& params = {});
  // The result of a call; throws std::runtime_error with the error message of an error reply.
  rpc::Value Result(std::string_view method, const rpc::Record& params = {});
  // The error message of a call that must fail; throws std::runtime_error when it succeeded.
  std::string Error(std::string_view method, const rpc::Record& params = {});
  // The same for a declared function; its parameters are written with its entries
  // (wire::param::Username("bob")).
  rpc::Reply Call(const wire::Function& function, const rpc::Record& params = {}) {
    return Call(function.name, params);
  }
  rpc::Value Result(const wire::Function& function, const rpc::Record& params = {}) {
    return Result(function.name, params);
  }
  std::string Error(const wire::Function& function, const rpc::Record& params = {}) {
    return Error(function.name, params);
  }

  // The last full answer (status, headers, body) of Call or Post.
  const HttpAnswer& LastAnswer() const;

  // Sends one request on the client's connection with its cookie, e.g. Post("/rtc", body)
  // for bodies Call cannot make.
  HttpAnswer Request(std::string_view method, std::string_view target, std::string_view body = {},
                     std::string_view contentType = "application/json");
  HttpAnswer Post(std::string_view target, std::string_view body) { return Request("POST", target, body); }

  // The session the client sends ("" for none); replaced by every Set-Cookie it receives.
  const std::string& SessionID() const { return FSessionID; }
  void SetSessionID(std::string id) { FSessionID = std::move(id); }
  // Closes the connection; the next call opens a new one.
  void Disconnect();

  void SetTimeout(std::chrono::milliseconds timeout) { FTimeout = timeout; }

 private:
  struct Connection;
  std::string FHost;
  std::uint16_t FPort;
  std::string FSessionID;
  std::chrono::milliseconds FTimeout{60000};
  std::unique_ptr<Connection> FConnection;
  HttpAnswer FLast;
};

// A declared parameter with a value of any kind: for a value whose kind the test picks
// at run time, and for calls that send a wrong kind on purpose (the typed form,
// P::TimeType(3), sends only the declared kind).
inline rpc::Record::value_type AnyKind(const wire::Param& param, rpc::Value value) {
  return {std::string(param.name), std::move(value)};
}

// Connects, writes the bytes as they are, and reads what comes back until the server
// closes the connection or `timeout` passes. For malformed requests.
std::string SendRawHttp(const std::string& host, std::uint16_t port, std::string_view bytes,
                        std::chrono::milliseconds timeout = kTestPatience);
// Reads one HTTP answer from the bytes that came back (the first one when several).
HttpAnswer ParseHttpAnswer(std::string_view bytes);

}  // namespace vlm::test
