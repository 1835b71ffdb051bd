// The remote functions through which the console administers users, groups, security
// profiles and managed profiles, and through which backup clients list and download the
// managed profiles meant for them (and an administrator's backup program uploads them).
// Each unpacks its parameters, calls one operation of the users store (or the database
// backup) and packs the answer; record parameters and list results travel as JSON texts.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "service/functions/function_table.h"

namespace vlm {

class TMainServiceDataModule : public svc::FunctionModule {
 public:
  TMainServiceDataModule() = default;
  explicit TMainServiceDataModule(svc::IServerCore&) {}

  void Init(svc::FunctionRegistry& aRegistry) override;

  rpc::Value F_AddUserExecute(svc::CallContext& aCall);
  rpc::Value F_DeleteUserExecute(svc::CallContext& aCall);
  rpc::Value F_GetUsersExecute(svc::CallContext& aCall);
  rpc::Value F_ModifyUserExecute(svc::CallContext& aCall);
  rpc::Value F_AddGroupExecute(svc::CallContext& aCall);
  rpc::Value F_DeleteGroupExecute(svc::CallContext& aCall);
  rpc::Value F_ModifyGroupExecute(svc::CallContext& aCall);
  rpc::Value F_GetGroupsExecute(svc::CallContext& aCall);
  rpc::Value F_AddUserToGroupExecute(svc::CallContext& aCall);
  rpc::Value F_DeleteUserFromGroupExecute(svc::CallContext& aCall);
  rpc::Value F_UsersGroupsExecute(svc::CallContext& aCall);
  rpc::Value F_GroupsUsersExecute(svc::CallContext& aCall);
  rpc::Value F_AddProfileToGroupExecute(svc::CallContext& aCall);
  rpc::Value F_DeleteProfileFromGroupExecute(svc::CallContext& aCall);
  rpc::Value F_ProfilesGroupsExecute(svc::CallContext& aCall);
  rpc::Value F_GroupsProfilesExecute(svc::CallContext& aCall);
  rpc::Value F_AddSecurityProfileExecute(svc::CallContext& aCall);
  rpc::Value F_DeleteSecurityProfileExecute(svc::CallContext& aCall);
  rpc::Value F_ModifySecurityProfileExecute(svc::CallContext& aCall);
  rpc::Value F_GetSecurityProfilesExecute(svc::CallContext& aCall);
  rpc::Value F_GetManagedProfilesExecute(svc::CallContext& aCall);
  // "ProfileName", "PartNum" (from 1), "PartSize": the part as a byte array, empty at the
  // end of the file or on failure.
  rpc::Value F_DownloadProfileExecute(svc::CallContext& aCall);
  // "ProfileDetails" (JSON of a ProfileStruct), "Data", "PartStatus" (EUploadStatus):
  // the JSON of an UploadProfileResult.
  rpc::Value F_UploadProfileExecute(svc::CallContext& aCall);
  rpc::Value F_GetProfileSizeExecute(svc::CallContext& aCall);
  rpc::Value F_GetProfileGUIDExecute(svc::CallContext& aCall);
  rpc::Value F_MarkProfileForDeletionExecute(svc::CallContext& aCall);
  rpc::Value F_DeleteProfileExecute(svc::CallContext& aCall);
  // The profiles of the session's own user, whatever parameters are sent.
  rpc::Value F_UsersProfilesExecute(svc::CallContext& aCall);
  // "Username": the profiles of that user.
  rpc::Value F_UsersProfiles2Execute(svc::CallContext& aCall);
  // True when the backup of all databases ran, false when another was running.
  rpc::Value F_BackupExecute(svc::CallContext& aCall);

 private:
  // The answer made of the listing the users store handed out last.
  std::mutex FListingAnswerLock;
  std::shared_ptr<const std::string> FListingAnswerSource, FListingAnswer;
};

}  // namespace vlm
