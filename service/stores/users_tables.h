// The tables of the users store "users.db" and every statement the store runs on them:
// the one place that says which column keeps which field. For the store's own files
// (users_store*.cpp) only.
#pragma once

#include <string>
#include <string_view>

#include "common/text.h"
#include "model/records.h"
#include "service/stores/described_rows.h"
#include "service/stores/guarded_call.h"

namespace vlm::users_tables {

// A security profile as its row keeps it: the rights as one text (see
// TDBUsers::CreateSecurityProfileString).
struct TSecurityRow {
  std::string ProfileName;
  std::string Description;
  std::string Security;
};
BOOST_DESCRIBE_STRUCT(TSecurityRow, (), (ProfileName, Description, Security))

// A link of a user or a managed profile (Member) to a group.
struct TGroupLink {
  std::string Member;
  std::string Groupname;
};
BOOST_DESCRIBE_STRUCT(TGroupLink, (), (Member, Groupname))

// In the order they are created: each refers only to tables before it.
inline const TDescribedTable<TSecurityRow>& SecurityProfilesTable() {
  static const TDescribedTable<TSecurityRow> table{"VLMSecurityProfiles",
                                                   {
                                                       {"ProfileName", "TEXT COLLATE NOCASE PRIMARY KEY NOT NULL"},
                                                       {"Description", "TEXT", {}, true},
                                                       {"Security", "TEXT NOT NULL"},
                                                   }};
  return table;
}

inline const TDescribedTable<GroupStructRecord>& GroupsTable() {
  static const TDescribedTable<GroupStructRecord> table{
      "VLMGroups",
      {
          {"Groupname", "TEXT COLLATE NOCASE PRIMARY KEY NOT NULL", "Name"},
          {"Description", "TEXT", {}, true},
      }};
  return table;
}

// MD5Password keeps the stored hash (never ClearPassword, which is not stored).
inline const TDescribedTable<UserStructRecord>& UsersTable() {
  static const TDescribedTable<UserStructRecord> table{
      "VLMUsers",
      {
          {"Username", "TEXT COLLATE NOCASE PRIMARY KEY NOT NULL"},
          {"Description", "TEXT", {}, true},
          {"PasswordMD5", "TEXT", "MD5Password", true},
          {"Roles", "TEXT", {}, true},
          {"SecurityProfile", "TEXT COLLATE NOCASE NOT NULL", {}, true},
          {"LastLogin", "DOUBLE", {}, true},
          {"LastAddress", "TEXT", {}, true},
      },
      {"FOREIGN KEY(SecurityProfile) REFERENCES VLMSecurityProfiles(ProfileName)"}};
  return table;
}

inline const TDescribedTable<TGroupLink>& UsersGroupsTable() {
  static const TDescribedTable<TGroupLink> table{"VLMUsersGroups",
                                                 {
                                                     {"Username", "TEXT COLLATE NOCASE NOT NULL", "Member"},
                                                     {"Groupname", "TEXT COLLATE NOCASE NOT NULL"},
                                                 },
                                                 {
                                                     "PRIMARY KEY(Username, Groupname)",
                                                     "FOREIGN KEY(Username) REFERENCES VLMUsers(Username)",
                                                     "FOREIGN KEY(Groupname) REFERENCES VLMGroups(Groupname)",
                                                 }};
  return table;
}

inline const TDescribedTable<ProfileStructRecord>& ProfilesTable() {
  static const TDescribedTable<ProfileStructRecord> table{
      "VLMProfiles",
      {
          {"Profilename", "TEXT COLLATE NOCASE PRIMARY KEY NOT NULL", "ProfileName"},
          {"ProfileVersion", "INTEGER NOT NULL"},
          {"ProfileGUID", "TEXT NOT NULL"},
          {"ImportSchedule", "INTEGER"},
          {"DeleteProfile", "INTEGER"},
          {"Description", "TEXT", "ProfileDesc", true},
      }};
  return table;
}

inline const TDescribedTable<TGroupLink>& ProfilesGroupsTable() {
  static const TDescribedTable<TGroupLink> table{"VLMProfilesGroups",
                                                 {
                                                     {"Profilename", "TEXT COLLATE NOCASE NOT NULL", "Member"},
                                                     {"Groupname", "TEXT COLLATE NOCASE NOT NULL"},
                                                 },
                                                 {
                                                     "PRIMARY KEY(Profilename, Groupname)",
                                                     "FOREIGN KEY(Profilename) REFERENCES VLMProfiles(Profilename)",
                                                     "FOREIGN KEY(Groupname) REFERENCES VLMGroups(Groupname)",
                                                 }};
  return table;
}

// --- statements --------------------------------------------------------------------------

// Security profiles.
inline const std::string kSelectSecurityProfiles = SecurityProfilesTable().SelectSQL();
inline const std::string kSelectSecurityProfile =
    SecurityProfilesTable().SelectSQL("ProfileName=?", {"Description", "Security"});
inline const std::string kInsertSecurityProfile = SecurityProfilesTable().InsertSQL();
inline const std::string kUpdateSecurityProfile =
    SecurityProfilesTable().UpdateSQL({"Description", "Security"}, "ProfileName=?");
inline constexpr const char* kAllAccessExists = "SELECT Security FROM VLMSecurityProfiles WHERE ProfileName=?;";
inline constexpr const char* kDeleteSecurityProfile = "DELETE FROM VLMSecurityProfiles WHERE ProfileName=?;";

// Groups.
inline const std::string kSelectGroups = GroupsTable().SelectSQL();
inline const std::string kInsertGroup = GroupsTable().InsertSQL();
inline const std::string kUpdateGroup = GroupsTable().UpdateSQL({"Description"}, "Groupname=?");
inline constexpr const char* kDeleteGroup = "DELETE FROM VLMGroups WHERE Groupname=?;";

// Users: an insert leaves the login columns empty; a login writes only them.
inline const std::string kSelectUsers = UsersTable().SelectSQL();
// The login check reads every column but the name.
inline const std::initializer_list<std::string_view> kUserDetails{"Description",     "PasswordMD5", "Roles",
                                                                  "SecurityProfile", "LastLogin",   "LastAddress"};
inline const std::string kSelectUser = UsersTable().SelectSQL("Username=?", kUserDetails);
inline const std::string kInsertUser =
    UsersTable().InsertSQL({"Username", "Description", "PasswordMD5", "Roles", "SecurityProfile"});
inline const std::string kUpdateUser =
    UsersTable().UpdateSQL({"Description", "PasswordMD5", "Roles", "SecurityProfile"}, "Username=?");
inline const std::string kUpdateUserLogin = UsersTable().UpdateSQL({"LastLogin", "LastAddress"}, "Username=?");
inline constexpr const char* kDeleteUser = "DELETE FROM VLMUsers WHERE Username=?;";
inline constexpr const char* kCountUsers = "SELECT Count(Username) FROM VLMUsers;";

// Users in groups.
inline const std::string kInsertUserGroup = UsersGroupsTable().InsertSQL();
inline constexpr const char* kDeleteUserGroup = "DELETE FROM VLMUsersGroups WHERE Username=? and Groupname=?;";
inline constexpr const char* kDeleteUserGroups = "DELETE FROM VLMUsersGroups WHERE Username=?;";
inline constexpr const char* kDeleteGroupUsers = "DELETE FROM VLMUsersGroups WHERE Groupname=?;";
inline constexpr const char* kSelectUsersGroups = "SELECT Groupname FROM VLMUsersGroups WHERE Username=?;";
inline constexpr const char* kSelectGroupsUsers = "SELECT Username FROM VLMUsersGroups WHERE Groupname=?;";

// Managed profiles: an insert is never marked for deletion.
inline const std::string kSelectProfiles = ProfilesTable().SelectSQL();
inline const std::string kInsertProfile = ProfilesTable().InsertSQL();
inline const std::string kMarkProfile = ProfilesTable().UpdateSQL({"DeleteProfile"}, "Profilename=?");
inline const std::string kSelectProfileGUID = ProfilesTable().SelectSQL("Profilename=?", {"ProfileGUID"});
inline constexpr const char* kDeleteProfile = "DELETE FROM VLMProfiles WHERE Profilename=?;";

// Managed profiles in groups.
inline const std::string kInsertProfileGroup = ProfilesGroupsTable().InsertSQL();
inline constexpr const char* kDeleteProfileGroup = "DELETE FROM VLMProfilesGroups WHERE Profilename=? and Groupname=?;";
inline constexpr const char* kDeleteProfileGroups = "DELETE FROM VLMProfilesGroups WHERE Profilename=?;";
inline constexpr const char* kDeleteGroupProfiles = "DELETE FROM VLMProfilesGroups WHERE Groupname=?;";
inline constexpr const char* kSelectProfilesGroups = "SELECT Groupname FROM VLMProfilesGroups WHERE Profilename=?;";
inline constexpr const char* kSelectGroupsProfiles = "SELECT Profilename FROM VLMProfilesGroups WHERE Groupname=?;";
inline constexpr const char* kSelectUsersProfiles =
    "SELECT DISTINCT Profilename FROM VLMProfilesGroups WHERE Groupname IN (SELECT Groupname FROM VLMUsersGroups "
    "WHERE Username=?);";

// The upgrade of a file that keeps passwords in the clear (VLMUsers.Password).
inline constexpr const char* kAddPasswordMD5 = "ALTER TABLE VLMUsers ADD COLUMN PasswordMD5 TEXT";
inline constexpr const char* kSelectClearPasswords = "SELECT Username, Password FROM VLMUsers;";
inline constexpr const char* kReplaceClearPassword = "UPDATE VLMUsers SET Password=?, PasswordMD5=? WHERE Username=?;";

// --- helpers of the store's files --------------------------------------------------------

inline bool IsBlank(std::string_view aText) { return Trim(aText).empty(); }

// The names in the first column of a query's rows; a failure is logged and raised.
StringsArray QueryNames(TDBBase& aStore, std::string_view aOperation, std::string_view aSQL, const std::string& aKey);

// A statement run for its effect; true, or false after the failure was logged.
bool ExecuteLogged(TDBBase& aStore, std::string_view aOperation, std::string_view aSQL,
                   std::initializer_list<TDBValue> aParams);

// The answer of an update that changed aChanged rows: empty, or aMissing (logged) when
// no row matched.
std::string UpdateAnswer(std::string_view aOperation, std::int64_t aChanged, std::string aMissing);

}  // namespace vlm::users_tables
