#include "service/functions/main_service_module.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "model/json.h"
#include "model/wrappers.h"
#include "service/log/debug_log.h"
#include "service/stores/database_backup.h"
#include "service/stores/users_store.h"

namespace vlm {

using svc::Access;
using svc::CallContext;
using M = TMainServiceDataModule;

const svc::FunctionRow<M> M::kFunctions[30] = {
    {"AddUser", Access::AdminOnly, &M::F_AddUserExecute},
    {"DeleteUser", Access::AdminOnly, &M::F_DeleteUserExecute},
    {"GetUsers", Access::AdminOnly, &M::F_GetUsersExecute},
    {"ModifyUser", Access::AdminOnly, &M::F_ModifyUserExecute},
    {"AddGroup", Access::AdminOnly, &M::F_AddGroupExecute},
    {"DeleteGroup", Access::AdminOnly, &M::F_DeleteGroupExecute},
    {"ModifyGroup", Access::AdminOnly, &M::F_ModifyGroupExecute},
    {"GetGroups", Access::AdminOnly, &M::F_GetGroupsExecute},
    {"AddUserToGroup", Access::AdminOnly, &M::F_AddUserToGroupExecute},
    {"DeleteUserFromGroup", Access::AdminOnly, &M::F_DeleteUserFromGroupExecute},
    {"UsersGroups", Access::AdminOnly, &M::F_UsersGroupsExecute},
    {"GroupsUsers", Access::AdminOnly, &M::F_GroupsUsersExecute},
    {"AddProfileToGroup", Access::AdminOnly, &M::F_AddProfileToGroupExecute},
    {"DeleteProfileFromGroup", Access::AdminOnly, &M::F_DeleteProfileFromGroupExecute},
    {"ProfilesGroups", Access::AdminOnly, &M::F_ProfilesGroupsExecute},
    {"GroupsProfiles", Access::AdminOnly, &M::F_GroupsProfilesExecute},
    {"AddSecurityProfile", Access::AdminOnly, &M::F_AddSecurityProfileExecute},
    {"DeleteSecurityProfile", Access::AdminOnly, &M::F_DeleteSecurityProfileExecute},
    {"ModifySecurityProfile", Access::AdminOnly, &M::F_ModifySecurityProfileExecute},
    {"GetSecurityProfiles", Access::AdminOnly, &M::F_GetSecurityProfilesExecute},
    {"GetManagedProfiles", Access::LoggedIn, &M::F_GetManagedProfilesExecute},
    {"DownloadProfile", Access::LoggedIn, &M::F_DownloadProfileExecute},
    {"UploadProfile", Access::AdminOnly, &M::F_UploadProfileExecute},
    {"GetProfileSize", Access::LoggedIn, &M::F_GetProfileSizeExecute},
    {"GetProfileGUID", Access::LoggedIn, &M::F_GetProfileGUIDExecute},
    {"MarkProfileForDeletion", Access::AdminOnly, &M::F_MarkProfileForDeletionExecute},
    {"DeleteProfile", Access::AdminOnly, &M::F_DeleteProfileExecute},
    {"UsersProfiles", Access::LoggedIn, &M::F_UsersProfilesExecute},
    {"UsersProfiles2", Access::AdminOnly, &M::F_UsersProfiles2Execute},
    {"Backup", Access::AdminOnly, &M::F_BackupExecute},
};

void M::Init(svc::FunctionRegistry& aRegistry) { svc::RegisterTable(aRegistry, this, kFunctions); }

namespace {

void Trace(const CallContext& aCall, std::string_view aHandler) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, fmt::format("TMainServiceDataModule.{}", aHandler));
}

}  // namespace

// ---- users ----

rpc::Value M::F_AddUserExecute(CallContext& aCall) {
  Trace(aCall, "F_AddUserExecute");
  return TDBUsers2::AddUser(FromJSON<UserStruct>(aCall.params.Text("Details")));
}

rpc::Value M::F_DeleteUserExecute(CallContext& aCall) {
  Trace(aCall, "F_DeleteUserExecute");
  return TDBUsers2::DeleteUser(aCall.params.Text("Username"));
}

rpc::Value M::F_GetUsersExecute(CallContext& aCall) {
  Trace(aCall, "F_GetUsersExecute");
  return ToJSON(TDBUsers2::GetUsers());
}

rpc::Value M::F_ModifyUserExecute(CallContext& aCall) {
  Trace(aCall, "F_ModifyUserExecute");
  return TDBUsers2::ModifyUser(FromJSON<UserStruct>(aCall.params.Text("NewDetails")));
}

// ---- groups and their users ----

rpc::Value M::F_AddGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_AddGroupExecute");
  return TDBUsers2::AddGroup(FromJSON<GroupStruct>(aCall.params.Text("Details")));
}

rpc::Value M::F_DeleteGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_DeleteGroupExecute");
  return TDBUsers2::DeleteGroup(aCall.params.Text("GroupName"));
}

rpc::Value M::F_ModifyGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_ModifyGroupExecute");
  return TDBUsers2::ModifyGroup(FromJSON<GroupStruct>(aCall.params.Text("NewDetails")));
}

rpc::Value M::F_GetGroupsExecute(CallContext& aCall) {
  Trace(aCall, "F_GetGroupsExecute");
  return ToJSON(TDBUsers2::GetGroups());
}

rpc::Value M::F_AddUserToGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_AddUserToGroupExecute");
  return TDBUsers2::AddUserToGroup(aCall.params.Text("Username"), aCall.params.Text("Groupname"));
}

rpc::Value M::F_DeleteUserFromGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_DeleteUserFromGroupExecute");
  return TDBUsers2::DeleteUserFromGroup(aCall.params.Text("Username"), aCall.params.Text("Groupname"));
}

rpc::Value M::F_UsersGroupsExecute(CallContext& aCall) {
  Trace(aCall, "F_UsersGroupsExecute");
  return ToJSON(TDBUsers2::UsersGroups(aCall.params.Text("Username")));
}

rpc::Value M::F_GroupsUsersExecute(CallContext& aCall) {
  Trace(aCall, "F_GroupsUsersExecute");
  return ToJSON(TDBUsers2::GroupsUsers(aCall.params.Text("Groupname")));
}

// ---- profiles and groups ----

rpc::Value M::F_AddProfileToGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_AddProfileToGroupExecute");
  return TDBUsers2::AddProfileToGroup(aCall.params.Text("ProfileName"), aCall.params.Text("GroupName"));
}

rpc::Value M::F_DeleteProfileFromGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_DeleteProfileFromGroupExecute");
  return TDBUsers2::DeleteProfileFromGroup(aCall.params.Text("ProfileName"), aCall.params.Text("GroupName"));
}

rpc::Value M::F_ProfilesGroupsExecute(CallContext& aCall) {
  Trace(aCall, "F_ProfilesGroupsExecute");
  return ToJSON(TDBUsers2::ProfilesGroups(aCall.params.Text("ProfileName")));
}

rpc::Value M::F_GroupsProfilesExecute(CallContext& aCall) {
  Trace(aCall, "F_GroupsProfilesExecute");
  return ToJSON(TDBUsers2::GroupsProfiles(aCall.params.Text("Groupname")));
}

// ---- security profiles ----

rpc::Value M::F_AddSecurityProfileExecute(CallContext& aCall) {
  Trace(aCall, "F_AddSecurityProfileExecute");
  return TDBUsers2::AddSecurityProfile(FromJSON<SecurityStruct>(aCall.params.Text("Details")));
}

rpc::Value M::F_DeleteSecurityProfileExecute(CallContext& aCall) {
  Trace(aCall, "F_DeleteSecurityProfileExecute");
  return TDBUsers2::DeleteSecurityProfile(aCall.params.Text("ProfileName"));
}

rpc::Value M::F_ModifySecurityProfileExecute(CallContext& aCall) {
  Trace(aCall, "F_ModifySecurityProfileExecute");
  return TDBUsers2::ModifySecurityProfile(FromJSON<SecurityStruct>(aCall.params.Text("NewDetails")));
}

rpc::Value M::F_GetSecurityProfilesExecute(CallContext& aCall) {
  Trace(aCall, "F_GetSecurityProfilesExecute");
  return ToJSON(TDBUsers2::GetSecurityProfiles());
}

// ---- managed profiles ----

rpc::Value M::F_GetManagedProfilesExecute(CallContext& aCall) {
  Trace(aCall, "F_GetManagedProfilesExecute");
  return ToJSON(TDBUsers2::GetManagedProfiles());
}

rpc::Value M::F_DownloadProfileExecute(CallContext& aCall) {
  Trace(aCall, "F_DownloadProfileExecute");
  return rpc::Value::FromBytes(TDBUsers2::DownloadProfile(aCall.params.Text("ProfileName"), aCall.params.Int("PartNum"),
                                                          aCall.params.Int64("PartSize")));
}

rpc::Value M::F_UploadProfileExecute(CallContext& aCall) {
  Trace(aCall, "F_UploadProfileExecute");
  ProfileStruct details = FromJSON<ProfileStruct>(aCall.params.Text("ProfileDetails"));
  const rpc::Bytes data = aCall.params.ByteArray("Data");
  const std::int32_t status = aCall.params.Int("PartStatus");
  if (status < EUSFirstPart || status > EUSAbort)
    throw std::runtime_error(fmt::format("Invalid upload part status: {}", status));

  UploadProfileResult result;
  result.Item.Result = TDBUsers2::UploadProfile(details, data, static_cast<EUploadStatus>(status));
  result.Item.ProfileDetails = details.Item;
  return ToJSON(result);
}

rpc::Value M::F_GetProfileSizeExecute(CallContext& aCall) {
  Trace(aCall, "F_GetProfileSizeExecute");
  return TDBUsers2::GetProfileSize(aCall.params.Text("ProfileName"));
}

rpc::Value M::F_GetProfileGUIDExecute(CallContext& aCall) {
  Trace(aCall, "F_GetProfileGUIDExecute");
  return TDBUsers2::GetProfileGUID(aCall.params.Text("ProfileName"));
}

rpc::Value M::F_MarkProfileForDeletionExecute(CallContext& aCall) {
  Trace(aCall, "F_MarkProfileForDeletionExecute");
  return TDBUsers2::MarkProfileForDeletion(aCall.params.Text("ProfileName"), aCall.params.Boolean("MarkForDeletion"));
}

rpc::Value M::F_DeleteProfileExecute(CallContext& aCall) {
  Trace(aCall, "F_DeleteProfileExecute");
  return TDBUsers2::DeleteProfile(aCall.params.Text("ProfileName"));
}

rpc::Value M::F_UsersProfilesExecute(CallContext& aCall) {
  Trace(aCall, "F_UsersProfilesExecute");
  const std::string username = aCall.session ? aCall.session->Value(svc::kSessionUsername) : std::string();
  return ToJSON(TDBUsers2::UsersProfiles(username));
}

rpc::Value M::F_UsersProfiles2Execute(CallContext& aCall) {
  Trace(aCall, "F_UsersProfiles2Execute");
  return ToJSON(TDBUsers2::UsersProfiles(aCall.params.Text("Username")));
}

rpc::Value M::F_BackupExecute(CallContext& aCall) {
  Trace(aCall, "F_BackupExecute");
  return TDatabaseBackup::BackupDatabases();
}

}  // namespace vlm
