/*
 * Turns remote calls for users, groups, security profiles and managed profiles into single
 * operations of TDBUsers2, plus one call that starts a database backup. Init registers the
 * handlers from a table; each then writes a debug trace, converts its arguments and returns the
 * store's result, with records and lists converted from and to JSON. The handlers keep no state
 * between calls except for the managed profile listing, whose encoded answer is cached in the
 * module under a mutex. That listing and the profile parts are handed over with AnswerShared, so
 * their handlers return null instead of a value.
 */
#include "service/functions/main_service_module.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "model/json.h"
#include "model/wrappers.h"
#include "service/log/debug_log.h"
#include "service/stores/database_backup.h"
#include "service/stores/users_store.h"

namespace vlm {

namespace fn = wire::fn;
namespace P = wire::param;
using svc::CallContext;
using M = TMainServiceDataModule;

namespace {
// Pairs each wire name with its handler; a handler without a row is not registered by Init.
// UsersProfiles and UsersProfiles2 are separate rows because they take the user name from
// different places.
const auto kMainServiceFunctions = std::to_array<svc::FunctionRow<M>>({
    {fn::AddUser, &M::F_AddUserExecute},
    {fn::DeleteUser, &M::F_DeleteUserExecute},
    {fn::GetUsers, &M::F_GetUsersExecute},
    {fn::ModifyUser, &M::F_ModifyUserExecute},
    {fn::AddGroup, &M::F_AddGroupExecute},
    {fn::DeleteGroup, &M::F_DeleteGroupExecute},
    {fn::ModifyGroup, &M::F_ModifyGroupExecute},
    {fn::GetGroups, &M::F_GetGroupsExecute},
    {fn::AddUserToGroup, &M::F_AddUserToGroupExecute},
    {fn::DeleteUserFromGroup, &M::F_DeleteUserFromGroupExecute},
    {fn::UsersGroups, &M::F_UsersGroupsExecute},
    {fn::GroupsUsers, &M::F_GroupsUsersExecute},
    {fn::AddProfileToGroup, &M::F_AddProfileToGroupExecute},
    {fn::DeleteProfileFromGroup, &M::F_DeleteProfileFromGroupExecute},
    {fn::ProfilesGroups, &M::F_ProfilesGroupsExecute},
    {fn::GroupsProfiles, &M::F_GroupsProfilesExecute},
    {fn::AddSecurityProfile, &M::F_AddSecurityProfileExecute},
    {fn::DeleteSecurityProfile, &M::F_DeleteSecurityProfileExecute},
    {fn::ModifySecurityProfile, &M::F_ModifySecurityProfileExecute},
    {fn::GetSecurityProfiles, &M::F_GetSecurityProfilesExecute},
    {fn::GetManagedProfiles, &M::F_GetManagedProfilesExecute},
    {fn::DownloadProfile, &M::F_DownloadProfileExecute},
    {fn::UploadProfile, &M::F_UploadProfileExecute},
    {fn::GetProfileSize, &M::F_GetProfileSizeExecute},
    {fn::GetProfileGUID, &M::F_GetProfileGUIDExecute},
    {fn::MarkProfileForDeletion, &M::F_MarkProfileForDeletionExecute},
    {fn::DeleteProfile, &M::F_DeleteProfileExecute},
    {fn::UsersProfiles, &M::F_UsersProfilesExecute},
    {fn::UsersProfiles2, &M::F_UsersProfiles2Execute},
    {fn::Backup, &M::F_BackupExecute},
});
}  // namespace

void M::Init(svc::FunctionRegistry& aRegistry) { svc::RegisterTable(aRegistry, this, kMainServiceFunctions); }

namespace {

// The handler name is passed in as text, so it has to be kept in step by hand when a handler is
// renamed. The message is formatted before WriteDebugSession is entered, whatever that function
// then does with it.
void Trace(const CallContext& aCall, std::string_view aHandler) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, fmt::format("TMainServiceDataModule.{}", aHandler));
}

}  // namespace

// ---- users ----

rpc::Value M::F_AddUserExecute(CallContext& aCall) {
  Trace(aCall, "F_AddUserExecute");
  // The JSON is converted before the store is called, so an exception from the conversion leaves
  // the store untouched. The other handlers that take a record follow the same order.
  return TDBUsers2::AddUser(FromJSON<UserStruct>(aCall.Arg(P::Details)));
}

rpc::Value M::F_DeleteUserExecute(CallContext& aCall) {
  Trace(aCall, "F_DeleteUserExecute");
  return TDBUsers2::DeleteUser(aCall.Arg(P::Username));
}

rpc::Value M::F_GetUsersExecute(CallContext& aCall) {
  Trace(aCall, "F_GetUsersExecute");
  return ToJSON(TDBUsers2::GetUsers());
}

rpc::Value M::F_ModifyUserExecute(CallContext& aCall) {
  Trace(aCall, "F_ModifyUserExecute");
  // Modifying calls read their record from NewDetails, whereas adding calls read Details; the two
  // are not interchangeable.
  return TDBUsers2::ModifyUser(FromJSON<UserStruct>(aCall.Arg(P::NewDetails)));
}

// ---- groups and their users ----

rpc::Value M::F_AddGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_AddGroupExecute");
  return TDBUsers2::AddGroup(FromJSON<GroupStruct>(aCall.Arg(P::Details)));
}

rpc::Value M::F_DeleteGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_DeleteGroupExecute");
  // P::GroupName and P::Groupname are two different constants, and the handlers use both: this one
  // and the profile assignments take GroupName, while the user assignments and the lookups by
  // group take Groupname. Changing one for the other changes which parameter is read.
  return TDBUsers2::DeleteGroup(aCall.Arg(P::GroupName));
}

rpc::Value M::F_ModifyGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_ModifyGroupExecute");
  return TDBUsers2::ModifyGroup(FromJSON<GroupStruct>(aCall.Arg(P::NewDetails)));
}

rpc::Value M::F_GetGroupsExecute(CallContext& aCall) {
  Trace(aCall, "F_GetGroupsExecute");
  return ToJSON(TDBUsers2::GetGroups());
}

rpc::Value M::F_AddUserToGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_AddUserToGroupExecute");
  // The user comes first and the group second. If both parameters are texts, the compiler cannot
  // catch a swap.
  return TDBUsers2::AddUserToGroup(aCall.Arg(P::Username), aCall.Arg(P::Groupname));
}

rpc::Value M::F_DeleteUserFromGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_DeleteUserFromGroupExecute");
  return TDBUsers2::DeleteUserFromGroup(aCall.Arg(P::Username), aCall.Arg(P::Groupname));
}

rpc::Value M::F_UsersGroupsExecute(CallContext& aCall) {
  Trace(aCall, "F_UsersGroupsExecute");
  // Looks up the groups of one user; F_GroupsUsersExecute answers the opposite question from a
  // group name.
  return ToJSON(TDBUsers2::UsersGroups(aCall.Arg(P::Username)));
}

rpc::Value M::F_GroupsUsersExecute(CallContext& aCall) {
  Trace(aCall, "F_GroupsUsersExecute");
  return ToJSON(TDBUsers2::GroupsUsers(aCall.Arg(P::Groupname)));
}

// ---- profiles and groups ----

rpc::Value M::F_AddProfileToGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_AddProfileToGroupExecute");
  // The profile comes before the group, in the same position as the user in the membership calls.
  return TDBUsers2::AddProfileToGroup(aCall.Arg(P::ProfileName), aCall.Arg(P::GroupName));
}

rpc::Value M::F_DeleteProfileFromGroupExecute(CallContext& aCall) {
  Trace(aCall, "F_DeleteProfileFromGroupExecute");
  return TDBUsers2::DeleteProfileFromGroup(aCall.Arg(P::ProfileName), aCall.Arg(P::GroupName));
}

rpc::Value M::F_ProfilesGroupsExecute(CallContext& aCall) {
  Trace(aCall, "F_ProfilesGroupsExecute");
  return ToJSON(TDBUsers2::ProfilesGroups(aCall.Arg(P::ProfileName)));
}

rpc::Value M::F_GroupsProfilesExecute(CallContext& aCall) {
  Trace(aCall, "F_GroupsProfilesExecute");
  return ToJSON(TDBUsers2::GroupsProfiles(aCall.Arg(P::Groupname)));
}

// ---- security profiles ----

rpc::Value M::F_AddSecurityProfileExecute(CallContext& aCall) {
  Trace(aCall, "F_AddSecurityProfileExecute");
  return TDBUsers2::AddSecurityProfile(FromJSON<SecurityStruct>(aCall.Arg(P::Details)));
}

rpc::Value M::F_DeleteSecurityProfileExecute(CallContext& aCall) {
  Trace(aCall, "F_DeleteSecurityProfileExecute");
  return TDBUsers2::DeleteSecurityProfile(aCall.Arg(P::ProfileName));
}

rpc::Value M::F_ModifySecurityProfileExecute(CallContext& aCall) {
  Trace(aCall, "F_ModifySecurityProfileExecute");
  return TDBUsers2::ModifySecurityProfile(FromJSON<SecurityStruct>(aCall.Arg(P::NewDetails)));
}

rpc::Value M::F_GetSecurityProfilesExecute(CallContext& aCall) {
  Trace(aCall, "F_GetSecurityProfilesExecute");
  return ToJSON(TDBUsers2::GetSecurityProfiles());
}

// ---- managed profiles ----

rpc::Value M::F_GetManagedProfilesExecute(CallContext& aCall) {
  // Compares listings by pointer, not by text: the same pointer means the cached answer still
  // fits. For example, two calls that get the same listing encode it once, and a call that gets a
  // new pointer encodes again and replaces the pair.
  Trace(aCall, "F_GetManagedProfilesExecute");
  // The store keeps the listing until the profiles change; its answer (the listing's JSON
  // escaped once into the answer) is made once for every listing and then shared.
  const std::shared_ptr<const std::string> listing = TDBUsers2::ManagedProfilesJSON();
  std::shared_ptr<const std::string> answer;
  {
    // Taken after the store has returned, so the store's work is not done under this lock. The
    // encoding is done under it, so callers arriving together with a new listing wait for one
    // encoding instead of each making their own.
    std::lock_guard lock(FListingAnswerLock);
    if (FListingAnswerSource != listing) {
      // The answer is built before the source is replaced. If building it throws, the old source
      // and old answer still belong together.
      FListingAnswer = std::make_shared<const std::string>(CallContext::JSONTextAnswer(*listing));
      // Keeping the source alive also keeps its address from being reused, so a later listing
      // cannot be mistaken for this one by the pointer comparison.
      FListingAnswerSource = listing;
    }
    // Copied while the lock is held, because another call may replace the member as soon as it is
    // released; the copy keeps this text alive until the answer is handed over.
    answer = FListingAnswer;
  }
  aCall.AnswerShared(std::move(answer));
  return nullptr;
}

// The lambda tells the store how to turn raw bytes into a finished answer, so what the store keeps
// and shares is the encoded form and a repeated part need not be encoded again.
rpc::Value M::F_DownloadProfileExecute(CallContext& aCall) {
  Trace(aCall, "F_DownloadProfileExecute");
  // The store keeps the answers made of the parts of a file while the file stays the same.
  aCall.AnswerShared(TDBUsers2::DownloadProfileAs(
      aCall.Arg(P::ProfileName), aCall.Arg(P::PartNum), aCall.Arg(P::PartSize),
      [](std::string_view aBytes) { return rpc::EncodeResult(rpc::Value::FromBytes(std::string(aBytes))); }));
  return nullptr;
}

rpc::Value M::F_UploadProfileExecute(CallContext& aCall) {
  Trace(aCall, "F_UploadProfileExecute");
  ProfileStruct details = FromJSON<ProfileStruct>(aCall.Arg(P::ProfileDetails));
  const rpc::Bytes data = aCall.Arg(P::Data);
  const std::int32_t status = aCall.Arg(P::PartStatus);
  // Checked before the cast and before the store is called, so a number outside the enumeration's
  // range never becomes an EUploadStatus. The test relies on EUSFirstPart being the lowest value
  // and EUSAbort the highest.
  if (status < EUSFirstPart || status > EUSAbort)
    throw std::runtime_error(fmt::format("Invalid upload part status: {}", status));

  UploadProfileResult result;
  result.Item.Result = TDBUsers2::UploadProfile(details, data, static_cast<EUploadStatus>(status));
  // Taken from details after the upload call, so whatever the store changed in the record reaches
  // the caller.
  result.Item.ProfileDetails = details.Item;
  return ToJSON(result);
}

rpc::Value M::F_GetProfileSizeExecute(CallContext& aCall) {
  Trace(aCall, "F_GetProfileSizeExecute");
  return TDBUsers2::GetProfileSize(aCall.Arg(P::ProfileName));
}

rpc::Value M::F_GetProfileGUIDExecute(CallContext& aCall) {
  Trace(aCall, "F_GetProfileGUIDExecute");
  return TDBUsers2::GetProfileGUID(aCall.Arg(P::ProfileName));
}

rpc::Value M::F_MarkProfileForDeletionExecute(CallContext& aCall) {
  Trace(aCall, "F_MarkProfileForDeletionExecute");
  return TDBUsers2::MarkProfileForDeletion(aCall.Arg(P::ProfileName), aCall.Arg(P::MarkForDeletion));
}

rpc::Value M::F_DeleteProfileExecute(CallContext& aCall) {
  Trace(aCall, "F_DeleteProfileExecute");
  return TDBUsers2::DeleteProfile(aCall.Arg(P::ProfileName));
}

rpc::Value M::F_UsersProfilesExecute(CallContext& aCall) {
  Trace(aCall, "F_UsersProfilesExecute");
  // A call without a session asks the store for the empty user name instead of dereferencing a
  // null session.
  const std::string username = aCall.session ? aCall.session->Value(svc::kSessionUsername) : std::string();
  return ToJSON(TDBUsers2::UsersProfiles(username));
}

// Unlike F_UsersProfilesExecute, this one takes the name from the parameter and does not look at
// the session.
rpc::Value M::F_UsersProfiles2Execute(CallContext& aCall) {
  Trace(aCall, "F_UsersProfiles2Execute");
  return ToJSON(TDBUsers2::UsersProfiles(aCall.Arg(P::Username)));
}

rpc::Value M::F_BackupExecute(CallContext& aCall) {
  Trace(aCall, "F_BackupExecute");
  // The backup is called directly from the handler, and its result is the whole answer.
  return TDatabaseBackup::BackupDatabases();
}

}  // namespace vlm
