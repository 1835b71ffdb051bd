// How remote functions are registered and what a handler sees of its call.
//
// Each function module registers its functions from a table: the name callers use, whether
// the function needs no login or the "admin" role, and the handler. The server core owns
// the function group these tables fill and checks every call against the two name lists
// before the handler runs.
#pragma once

#include "common/hash.h"
#include "model/records.h"
#include "model/rpc_value.h"
#include "service/protocol/call_context.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

class TDBSessions;

namespace svc {

// Who may call a function.
enum class Access {
  LoggedIn,   // any logged-in user (in neither list)
  NoLogin,    // callable without a login (FNoLogin)
  AdminOnly,  // reserved to users whose Roles are exactly "admin" (FAdminOnly)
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

// A module's registration table: one row a function.
template <class Module>
struct FunctionRow {
  std::string_view name;
  Access access;
  rpc::Value (Module::*handler)(CallContext&);
};

template <class Module, std::size_t N>
void RegisterTable(FunctionRegistry& registry, Module* module, const FunctionRow<Module> (&rows)[N]) {
  for (const auto& row : rows) {
    auto fn = row.handler;
    registry.Register(std::string(row.name), row.access,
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
