// The remote functions with which an administrator lists, adds, deletes and tests the
// patterns of the IP-address and host-name access lists. All eight are reserved to
// administrators. The test functions apply one list's rule to the text given; they do
// not resolve names or combine the two lists as a login does.
#pragma once

#include "service/functions/function_table.h"

namespace vlm {

class TIPServiceDataModule : public svc::FunctionModule {
 public:
  TIPServiceDataModule() = default;
  explicit TIPServiceDataModule(svc::IServerCore&) {}

  void Init(svc::FunctionRegistry& aRegistry) override;

  // "IPAddress": the JSON of an IPAddressStruct; answers the store's message.
  rpc::Value F_AddIPExecute(svc::CallContext& aCall);
  // "IPAddress": the pattern; answers null.
  rpc::Value F_DeleteIPExecute(svc::CallContext& aCall);
  // "IPAddress": an address; answers the list's decision.
  rpc::Value F_IPCanAccessExecute(svc::CallContext& aCall);
  // Answers the JSON of the IPAddressArray.
  rpc::Value F_IPGetExecute(svc::CallContext& aCall);
};

class THostnameDataModule : public svc::FunctionModule {
 public:
  THostnameDataModule() = default;
  explicit THostnameDataModule(svc::IServerCore&) {}

  void Init(svc::FunctionRegistry& aRegistry) override;

  // "Hostname": the JSON of a HostnameStruct; answers the store's message.
  rpc::Value F_AddExecute(svc::CallContext& aCall);
  // "Hostname": the pattern; answers null.
  rpc::Value F_DeleteExecute(svc::CallContext& aCall);
  // "Hostname": a host name; answers the list's decision.
  rpc::Value F_CanAccessExecute(svc::CallContext& aCall);
  // Answers the JSON of the HostnameArray.
  rpc::Value F_GetExecute(svc::CallContext& aCall);
};

}  // namespace vlm
