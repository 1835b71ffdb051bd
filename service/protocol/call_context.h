// What the protocol layer hands a remote function: the caller's session and one call.
//
// The endpoint (rpc_server_module.h) keeps the sessions and builds a CallContext for
// every call; the function modules above it read and answer through it.
#pragma once

#include "common/hash.h"
#include "common/later.h"
#include "common/json_text.h"
#include "model/rpc_value.h"
#include "model/wire_contract.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::svc {

// One server session of the protocol layer with its named string values
// ("Username", "Roles", "IP"). Shared by the calls that carry its cookie.
class Session {
 public:
  explicit Session(std::string id) : id_(std::move(id)) {}
  const std::string& ID() const { return id_; }

  std::string Value(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }
  void SetValue(std::string_view name, std::string value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(name), std::move(value));
  }

 private:
  const std::string id_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

// Names of the session values the login functions set.
inline constexpr std::string_view kSessionUsername = "Username";
inline constexpr std::string_view kSessionRoles = "Roles";
inline constexpr std::string_view kSessionIP = "IP";

// One call as a handler sees it.
struct CallContext {
  std::string method;                // the function name as the caller spelled it
  rpc::Params params;                // named parameters
  std::shared_ptr<Session> session;  // the caller's session; null when the call has none
  std::string peerAddress;           // the caller's address, textual ("127.0.0.1", "::1")
  // Closes the caller's session once this call has been answered (Logout).
  std::function<void()> closeSession;
  // How long the answer waits before it is sent (failed-login throttling); the endpoint
  // sends it from a timer, so no worker waits.
  std::chrono::milliseconds answerDelay{0};

  // A parameter read as its contract entry declares it (model/wire_contract.h).
  std::string Arg(wire::param::TextParam aParam) const { return params.Text(aParam.name); }
  std::string Arg(wire::param::InstantParam aParam) const { return params.Text(aParam.name); }
  std::int32_t Arg(wire::param::IntegerParam aParam) const { return params.Int(aParam.name); }
  std::int64_t Arg(wire::param::LargeIntParam aParam) const { return params.Int64(aParam.name); }
  bool Arg(wire::param::BooleanParam aParam) const { return params.Boolean(aParam.name); }
  rpc::Bytes Arg(wire::param::BytesParam aParam) const { return params.ByteArray(aParam.name); }

  // ---- answers made later ----
  using Outcome = TOutcome<rpc::Value>;
  using Completion = TThen<rpc::Value>;
  // For a handler whose answer waits for work that ends on another thread (a write that
  // waits for its store's group commit): once the handler has returned, aStart runs on
  // the same thread, begins that work and hands it the completion, which the work calls
  // once with the outcome. The worker is free meanwhile and the call is answered when
  // the completion runs; the value the handler returns is not used. A failure aStart
  // raises before it has handed the completion on is the call's failure.
  void AnswerLater(std::function<void(Completion)> aStart) { laterStart = std::move(aStart); }
  bool AnsweredLater() const { return static_cast<bool>(laterStart); }
  // For the layers around the handler: a step the later outcome passes through on its
  // way out (the innermost first); it makes its answer from the inner outcome.
  void ThenLater(std::function<rpc::Value(const Outcome&)> aStep) { laterSteps.push_back(std::move(aStep)); }
  std::function<void(Completion)> laterStart;
  std::vector<std::function<rpc::Value(const Outcome&)>> laterSteps;

  // ---- answers written by the handler ----
  // For a handler whose result is one long text of JSON the service wrote itself (ASCII,
  // every control character escaped): aAppendEscaped appends that text to the answer with
  // its quotes and backslashes escaped, so the answer is written in one pass, the same
  // bytes as the text result would give. The value the handler returns then only stands
  // for the answer in the audit trail.
  void AnswerJSONText(const std::function<void(std::string&)>& aAppendEscaped) {
    answerBody = JSONTextAnswer(aAppendEscaped);
  }
  // The same for a text that is written already.
  void AnswerJSONText(std::string_view aJSON) { answerBody = JSONTextAnswer(aJSON); }
  // The answers AnswerJSONText gives.
  static std::string JSONTextAnswer(const std::function<void(std::string&)>& aAppendEscaped) {
    std::string body = "{\"result\":\"";
    aAppendEscaped(body);
    body += "\"}";
    return body;
  }
  static std::string JSONTextAnswer(std::string_view aJSON) {
    return JSONTextAnswer([aJSON](std::string& aOut) { AppendEscapedJSONText(aOut, aJSON); });
  }
  std::optional<std::string> answerBody;

  // For a handler that hands many calls the same answer it made once (a whole answer
  // body, as the endpoint would have written it): the body is written from where it is
  // kept, without a copy. The value the handler returns then only stands for the
  // answer in the audit trail.
  void AnswerShared(std::shared_ptr<const std::string> aBody) { sharedAnswerBody = std::move(aBody); }
  std::shared_ptr<const std::string> sharedAnswerBody;

  // Asks for the answer to wait at least aDelay.
  void DelayAnswer(std::chrono::milliseconds aDelay) { answerDelay = std::max(answerDelay, aDelay); }

  // What stands for the session in log lines: a short tag that cannot be turned back
  // into the identifier (SecretLogTag); "?" when the call has no session.
  std::string LogSessionID() const { return session ? SecretLogTag(session->ID()) : std::string("?"); }
};

// The answer a caller gets from a handler that is run directly (tests): an answer made
// later is waited for, an answer the handler wrote itself is read back.
inline rpc::Value AnswerOf(CallContext& aCall, rpc::Value aReturned) {
  if (aCall.AnsweredLater()) {
    auto start = std::move(aCall.laterStart);
    return WaitFor<rpc::Value>([&](CallContext::Completion aDone) { start(std::move(aDone)); });
  }
  const std::string* body = aCall.sharedAnswerBody ? aCall.sharedAnswerBody.get()
                            : aCall.answerBody     ? &*aCall.answerBody
                                                   : nullptr;
  if (body) {
    rpc::Reply reply = rpc::DecodeReply(*body);
    if (reply.isError) throw std::runtime_error(reply.error);
    return reply.result;
  }
  return aReturned;
}

}  // namespace vlm::svc
