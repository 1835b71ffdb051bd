#include "service/functions/access_list_modules.h"

#include "model/json.h"
#include "model/wrappers.h"
#include "service/log/debug_log.h"
#include "service/stores/hostnames_store.h"
#include "service/stores/ipaddresses_store.h"

namespace vlm {

using svc::Access;
using svc::CallContext;

// ---- IP-address list ----

const svc::FunctionRow<TIPServiceDataModule> TIPServiceDataModule::kFunctions[4] = {
    {"AddIP", Access::AdminOnly, &TIPServiceDataModule::F_AddIPExecute},
    {"DeleteIP", Access::AdminOnly, &TIPServiceDataModule::F_DeleteIPExecute},
    {"IPCanAccess", Access::AdminOnly, &TIPServiceDataModule::F_IPCanAccessExecute},
    {"IPGet", Access::AdminOnly, &TIPServiceDataModule::F_IPGetExecute},
};

void TIPServiceDataModule::Init(svc::FunctionRegistry& aRegistry) { svc::RegisterTable(aRegistry, this, kFunctions); }

rpc::Value TIPServiceDataModule::F_AddIPExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TIPServiceDataModule.F_AddIPExecute");
  const auto details = FromJSON<IPAddressStruct>(aCall.params.Text("IPAddress"));
  return TDBIPAddresses2::AddIP(details.Item.IPAddress, details.Item.Allowed);
}

rpc::Value TIPServiceDataModule::F_DeleteIPExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TIPServiceDataModule.F_DeleteIPExecute");
  TDBIPAddresses2::DeleteIP(aCall.params.Text("IPAddress"));
  return nullptr;
}

rpc::Value TIPServiceDataModule::F_IPCanAccessExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TIPServiceDataModule.F_IPCanAccessExecute");
  return TDBIPAddresses2::IPCanAccess(aCall.params.Text("IPAddress"));
}

rpc::Value TIPServiceDataModule::F_IPGetExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TIPServiceDataModule.F_IPGetExecute");
  return ToJSON(TDBIPAddresses2::Get());
}

// ---- host-name list ----

const svc::FunctionRow<THostnameDataModule> THostnameDataModule::kFunctions[4] = {
    {"AddHostname", Access::AdminOnly, &THostnameDataModule::F_AddExecute},
    {"DeleteHostname", Access::AdminOnly, &THostnameDataModule::F_DeleteExecute},
    {"HostnameCanAccess", Access::AdminOnly, &THostnameDataModule::F_CanAccessExecute},
    {"HostnameGet", Access::AdminOnly, &THostnameDataModule::F_GetExecute},
};

void THostnameDataModule::Init(svc::FunctionRegistry& aRegistry) { svc::RegisterTable(aRegistry, this, kFunctions); }

rpc::Value THostnameDataModule::F_AddExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THostnameDataModule.F_AddExecute");
  const auto details = FromJSON<HostnameStruct>(aCall.params.Text("Hostname"));
  return TDBHostnames2::AddHostname(details.Item.Hostname, details.Item.Allowed);
}

rpc::Value THostnameDataModule::F_DeleteExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THostnameDataModule.F_DeleteExecute");
  TDBHostnames2::DeleteHostname(aCall.params.Text("Hostname"));
  return nullptr;
}

rpc::Value THostnameDataModule::F_CanAccessExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THostnameDataModule.F_CanAccessExecute");
  return TDBHostnames2::HostnameCanAccess(aCall.params.Text("Hostname"));
}

rpc::Value THostnameDataModule::F_GetExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THostnameDataModule.F_GetExecute");
  return ToJSON(TDBHostnames2::Get());
}

}  // namespace vlm
