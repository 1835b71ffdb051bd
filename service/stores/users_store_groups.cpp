// The users store: groups (table VLMGroups) and the users in them (VLMUsersGroups).
#include <fmt/format.h>

#include "service/log/debug_log.h"
#include "service/stores/users_store.h"
#include "service/stores/users_tables.h"

namespace vlm {

using namespace users_tables;

// A blank name is refused before the database is touched. When the insert fails, the message names
// the group and leaves out the text of the exception: a failed insert of "Ops" gives "Duplicate
// groupname: Ops".
std::string TDBUsers::AddGroup(const GroupStruct& Details) {
  constexpr const char* kOperation = "TDBUsers.AddGroup";
  const GroupStructRecord& group = Details.Item;
  WriteDebugPair(ESL_Debug, kOperation, group.Name);
  if (IsBlank(group.Name)) {
    std::string message = "Group name cannot be blank.";
    LogOperationMessage(kOperation, message);
    return message;
  }
  return GuardedCall(
      kOperation,
      [&] {
        Execute(kInsertGroup, GroupsTable().Values(group));
        return std::string();
      },
      WriteFailure([&](const std::exception&) { return fmt::format("Duplicate groupname: {}", group.Name); }));
}

std::string TDBUsers::ModifyGroup(const GroupStruct& NewDetails) {
  constexpr const char* kOperation = "TDBUsers.ModifyGroup";
  const GroupStructRecord& group = NewDetails.Item;
  WriteDebugPair(ESL_Debug, kOperation, group.Name);
  return GuardedCall(
      kOperation,
      [&] {
        // The number of rows changed decides the answer, so an update that finds no row becomes
        // the "does not exist" message. The listed columns set the order in which the values are
        // bound and must stay in step with the parameters of kUpdateGroup. Only one name is
        // passed, the one the group is looked up by, so a group cannot be renamed here.
        return UpdateAnswer(kOperation,
                            Execute(kUpdateGroup, GroupsTable().Values(group, {"Description", "Groupname"})),
                            fmt::format("Group cannot be updated because it does not exist: {}", group.Name));
      },
      LogAndErrorText);
}

bool TDBUsers::DeleteGroup(const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.DeleteGroup";
  WriteDebugPair(ESL_Debug, kOperation, Groupname);
  // The links go before the group's row, and the first failure stops the rest, so the row stays
  // while a link removal has failed. Calling again is fine, since removing links that are already
  // gone also counts as success.
  if (!DeleteUsersFromGroup(Groupname) || !DeleteProfilesFromGroup(Groupname)) return false;
  return ExecuteLogged(*this, kOperation, kDeleteGroup, {Groupname});
}

GroupArray TDBUsers::GetGroups() {
  constexpr const char* kOperation = "TDBUsers.GetGroups";
  WriteDebugLine(ESL_Debug, kOperation);
  return GuardedCall(
      kOperation,
      [&] {
        GroupArray result;
        // A failed query is raised again, so an empty list means that there are no groups.
        Query(kSelectGroups, {}, [&](const TStatement& aRow) { result.Add(GroupsTable().Read(aRow)); });
        return result;
      },
      LogAndRaise);
}

std::string TDBUsers::AddUserToGroup(const std::string& Username, const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.AddUserToGroup";
  WriteDebugTriple(ESL_Debug, kOperation, Username, Groupname);
  return GuardedCall(
      kOperation,
      [&] {
        // The user comes first in the link and the group second; both are plain strings, so a swap
        // would still compile.
        Execute(kInsertUserGroup, UsersGroupsTable().Values(TGroupLink{Username, Groupname}));
        return std::string();
      },
      WriteFailure(
          [](const std::exception& e) { return fmt::format("Cannot create user group relationship: {}", e.what()); }));
}

// Removes a single link. DeleteUserFromGroups takes the user out of every group, and
// DeleteUsersFromGroup empties one group.
bool TDBUsers::DeleteUserFromGroup(const std::string& Username, const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.DeleteUserFromGroup";
  WriteDebugTriple(ESL_Debug, kOperation, Username, Groupname);
  return ExecuteLogged(*this, kOperation, kDeleteUserGroup, {Username, Groupname});
}

StringsArray TDBUsers::UsersGroups(const std::string& Username) {
  WriteDebugPair(ESL_Debug, "TDBUsers.UsersGroups", Username);
  return QueryNames(*this, "TDBUsers.UsersGroups", kSelectUsersGroups, Username);
}

StringsArray TDBUsers::GroupsUsers(const std::string& Groupname) {
  WriteDebugPair(ESL_Debug, "TDBUsers.GroupsUsers", Groupname);
  return QueryNames(*this, "TDBUsers.GroupsUsers", kSelectGroupsUsers, Groupname);
}

bool TDBUsers::DeleteUserFromGroups(const std::string& Username) {
  constexpr const char* kOperation = "TDBUsers.DeleteUserFromGroups";
  WriteDebugPair(ESL_Debug, kOperation, Username);
  return ExecuteLogged(*this, kOperation, kDeleteUserGroups, {Username});
}

bool TDBUsers::DeleteUsersFromGroup(const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.DeleteUsersFromGroup";
  WriteDebugPair(ESL_Debug, kOperation, Groupname);
  return ExecuteLogged(*this, kOperation, kDeleteGroupUsers, {Groupname});
}

// Removes links only; the managed profiles themselves keep their rows and files.
bool TDBUsers::DeleteProfilesFromGroup(const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.DeleteProfilesFromGroup";
  WriteDebugPair(ESL_Debug, kOperation, Groupname);
  return ExecuteLogged(*this, kOperation, kDeleteGroupProfiles, {Groupname});
}

}  // namespace vlm
