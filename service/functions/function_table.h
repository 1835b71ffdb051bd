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
#include "service/protocol/call_context.h"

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
