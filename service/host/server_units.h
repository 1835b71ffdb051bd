// The pieces the server core connects and creates at every start, in their order, and
// the order in which it lets them go at stop. A new store or function module is one
// line in these tables.
#pragma once

#include "service/functions/function_table.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vlm::host {

// A store unit connected at start. The row without `connect` is the server core's own
// login-session store.
struct TStoreUnit {
  std::string_view trace;  // debug line written before connecting; empty for none
  void (*connect)(std::string& aError);
  std::string_view failure;  // the start result when connecting fails; {} is the error text
};

// Stores in the order they are connected; the first failure ends the start.
std::span<const TStoreUnit> StoresToConnect();
// Store units in the order they are disconnected at stop.
std::span<void (*const)()> StoresToDisconnect();

// A function module created at start (after the status page), in this order.
struct TModuleUnit {
  std::string_view name;
  std::unique_ptr<svc::FunctionModule> (*create)(svc::IServerCore& aServer);
  int freeRank;  // modules are freed at stop by ascending rank
};

std::span<const TModuleUnit> ModulesToCreate();

template <class TModule>
std::unique_ptr<svc::FunctionModule> CreateModule(svc::IServerCore& aServer) {
  return std::make_unique<TModule>(aServer);
}

}  // namespace vlm::host
