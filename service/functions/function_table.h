// How remote functions are registered and what a handler sees of its call.
//
// Each function module registers its functions from a table: the function's entry in the
// wire contract (model/wire_contract.h: its name, parameters, result kind and access) and
// the handler. The server core owns the function group these tables fill and checks every
// call against the access the contract declares before the handler runs.
#pragma once

#include "common/hash.h"
#include "model/records.h"
#include "model/rpc_value.h"
#include "model/wire_contract.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vlm {

class TDBSessions;

namespace svc {

// Who may call a function: LoggedIn (in neither list), NoLogin (FNoLogin), AdminOnly
// (FAdminOnly).
using Access = wire::Access;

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

  // Asks for the answer to wait at least aDelay.
  void DelayAnswer(std::chrono::milliseconds aDelay) { answerDelay = std::max(answerDelay, aDelay); }

  // What stands for the session in log lines: a short tag that cannot be turned back
  // into the identifier (SecretLogTag); "?" when the call has no session.
  std::string LogSessionID() const { return session ? SecretLogTag(session->ID()) : std::string("?"); }
};

using Handler = std::function<rpc::Value(CallContext&)>;

// What the server core offers the function modules.
class IServerCore {
 public:
  virtual ~IServerCore() = default;
  virtual ConfigStructRecord ServiceConfig(bool runtime) = 0;
  virtual bool SetServiceConfig(const ConfigStructRecord& config) = 0;
  // True when the call's session carries a logged-in user; raises EVLMNotLoggedIn when
  // not and raise is true.
  virtual bool IsLoggedIn(const CallContext& call, bool raise) = 0;
  // The login-session store (owned by the server core).
  virtual TDBSessions& Sessions() = 0;
  // Stops and starts the whole server in place; empty on success, else the failure text.
  // Called from a worker thread by the RestartService function.
  virtual std::string RestartFromCall(const CallContext& call) = 0;
};

// The function group a module registers into.
class FunctionRegistry {
 public:
  virtual ~FunctionRegistry() = default;
  virtual void Register(std::string name, Access access, Handler handler) = 0;
};

// A module's registration table: one row a function, its contract entry and its handler.
// A module keeps its rows in `const auto kFunctions = std::to_array<FunctionRow<M>>({...})`.
template <class Module>
struct FunctionRow {
  wire::Function function;
  rpc::Value (Module::*handler)(CallContext&);
};

template <class Module>
void RegisterTable(FunctionRegistry& registry, Module* module,
                   std::type_identity_t<std::span<const FunctionRow<Module>>> rows) {
  for (const auto& row : rows) {
    auto fn = row.handler;
    registry.Register(std::string(row.function.name), row.function.access,
                      [module, fn](CallContext& call) { return (module->*fn)(call); });
  }
}

// A group of remote functions. The server core creates the modules at every start in a
// fixed order, calls Init, and destroys them at stop.
class FunctionModule {
 public:
  virtual ~FunctionModule() = default;
  virtual void Init(FunctionRegistry& registry) = 0;
};

}  // namespace svc
}  // namespace vlm
