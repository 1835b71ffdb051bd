/*
 * Connects remote calls to the stores of the two access lists, one module for addresses and one
 * for host names. Init hands a constant table to RegisterTable, and from then on a call reaches
 * its handler through the registered member pointer. A handler writes a debug line, reads its
 * argument and lets the store do the work; the modules keep no state between calls. The answer is
 * the store's result, a listing turned into JSON, or null after a delete.
 */
#include "service/functions/access_list_modules.h"

#include <array>

#include "model/json.h"
#include "model/wrappers.h"
#include "service/log/debug_log.h"
#include "service/stores/hostnames_store.h"
#include "service/stores/ipaddresses_store.h"

namespace vlm {

namespace fn = wire::fn;
namespace P = wire::param;
using svc::CallContext;

// ---- IP-address list ----

namespace {
// Each row ties a contract entry to a handler. The public name and the access level come from that
// entry, so neither can be changed here, only which method answers.
const auto kIPServiceFunctions = std::to_array<svc::FunctionRow<TIPServiceDataModule>>({
    {fn::AddIP, &TIPServiceDataModule::F_AddIPExecute},
    {fn::DeleteIP, &TIPServiceDataModule::F_DeleteIPExecute},
    {fn::IPCanAccess, &TIPServiceDataModule::F_IPCanAccessExecute},
    {fn::IPGet, &TIPServiceDataModule::F_IPGetExecute},
});
}  // namespace

void TIPServiceDataModule::Init(svc::FunctionRegistry& aRegistry) {
  // The registered handlers keep the raw this pointer, so the module must live as long as the
  // registry may call them.
  svc::RegisterTable(aRegistry, this, kIPServiceFunctions);
}

rpc::Value TIPServiceDataModule::F_AddIPExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TIPServiceDataModule.F_AddIPExecute");
  // The same parameter name carries different content by function: a JSON record with pattern and
  // Allowed flag here, but the bare text in the delete and test functions.
  const auto details = FromJSON<IPAddressStruct>(aCall.Arg(P::IPAddress));
  return TDBIPAddresses2::AddIP(details.Item.IPAddress, details.Item.Allowed);
}

rpc::Value TIPServiceDataModule::F_DeleteIPExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TIPServiceDataModule.F_DeleteIPExecute");
  TDBIPAddresses2::DeleteIP(aCall.Arg(P::IPAddress));
  // Null only says that DeleteIP returned; nothing about what was removed is passed on.
  return nullptr;
}

rpc::Value TIPServiceDataModule::F_IPCanAccessExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TIPServiceDataModule.F_IPCanAccessExecute");
  return TDBIPAddresses2::IPCanAccess(aCall.Arg(P::IPAddress));
}

rpc::Value TIPServiceDataModule::F_IPGetExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TIPServiceDataModule.F_IPGetExecute");
  return ToJSON(TDBIPAddresses2::Get());
}

// ---- host-name list ----

namespace {
const auto kHostnameFunctions = std::to_array<svc::FunctionRow<THostnameDataModule>>({
    {fn::AddHostname, &THostnameDataModule::F_AddExecute},
    {fn::DeleteHostname, &THostnameDataModule::F_DeleteExecute},
    {fn::HostnameCanAccess, &THostnameDataModule::F_CanAccessExecute},
    {fn::HostnameGet, &THostnameDataModule::F_GetExecute},
});
}  // namespace

void THostnameDataModule::Init(svc::FunctionRegistry& aRegistry) {
  svc::RegisterTable(aRegistry, this, kHostnameFunctions);
}

rpc::Value THostnameDataModule::F_AddExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THostnameDataModule.F_AddExecute");
  // Decoding comes first, so the store is handed the two fields and never sees the JSON text.
  const auto details = FromJSON<HostnameStruct>(aCall.Arg(P::Hostname));
  return TDBHostnames2::AddHostname(details.Item.Hostname, details.Item.Allowed);
}

rpc::Value THostnameDataModule::F_DeleteExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THostnameDataModule.F_DeleteExecute");
  TDBHostnames2::DeleteHostname(aCall.Arg(P::Hostname));
  return nullptr;
}

rpc::Value THostnameDataModule::F_CanAccessExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THostnameDataModule.F_CanAccessExecute");
  return TDBHostnames2::HostnameCanAccess(aCall.Arg(P::Hostname));
}

rpc::Value THostnameDataModule::F_GetExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THostnameDataModule.F_GetExecute");
  return ToJSON(TDBHostnames2::Get());
}

}  // namespace vlm
