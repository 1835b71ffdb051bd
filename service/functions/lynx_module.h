// The remote-agent functions: agents verify a management user's credentials and register
// themselves ("Verify"), learn the version of the installer the service holds and fetch it
// in parts (all three without a login); administrators list, annotate and remove the
// registered instances and look for, download or ignore a newer installer.
//
// The module owns the installer update thread: it starts with the module and ends when
// the module is destroyed.
#pragma once

#include <memory>

#include "service/functions/function_table.h"
#include "service/functions/lynx_installer.h"

namespace vlm {

class TLYNXDataModule : public svc::FunctionModule {
 public:
  explicit TLYNXDataModule(TLYNXUpdaterTiming aTiming = {});
  explicit TLYNXDataModule(svc::IServerCore&) : TLYNXDataModule(TLYNXUpdaterTiming{}) {}
  ~TLYNXDataModule() override;

  void Init(svc::FunctionRegistry& aRegistry) override;

  // "Username", "Password", "UniqueID", "Description": the JSON of a LoginResult; a
  // successful check registers or refreshes the instance with the caller's address.
  rpc::Value F_VerifyExecute(svc::CallContext& aCall);
  // "PartNum" (from 1), "PartSize": the record {data, filesize, remaining[, MD5hash]}.
  rpc::Value F_UploadLYNXInstallerExecute(svc::CallContext& aCall);
  // The JSON of the VersionResult of the installer held (0.0.0.0 without one).
  rpc::Value F_CheckLYNXVersionExecute(svc::CallContext& aCall);
  // The JSON of the UniqueLYNXArray of all registered instances.
  rpc::Value F_GetUniqueLYNXExecute(svc::CallContext& aCall);
  // "UniqueID": answers whether the delete ran.
  rpc::Value F_DeleteUniqueLYNXExecute(svc::CallContext& aCall);
  // "UniqueID", "UserDescription": the registry's message, empty on success.
  rpc::Value F_EditUniqueLYNXExecute(svc::CallContext& aCall);
  // The JSON of a NewLYNXVersionResult.
  rpc::Value F_CheckForNewLYNXVersionExecute(svc::CallContext& aCall);
  // "IgnoreNewLYNXVersion": a version to ignore, or empty to download; answers null.
  rpc::Value F_DownloadIgnoreNewLYNXVersionExecute(svc::CallContext& aCall);

  TLYNXInstDownlThread& Updater() { return *FLYNXUpdater; }

 private:
  std::unique_ptr<TLYNXInstDownlThread> FLYNXUpdater;
};

}  // namespace vlm
