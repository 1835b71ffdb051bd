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

// The files of the managed profiles when the store runs on PostgreSQL (on SQLite they are
// files in the data folder): every node reads the same bytes. A published file is keyed by
// its profile's name as spelled at the publish (compared without regard to case), an
// upload in progress by the name in lower case, as the files are named; an upload keeps
// one row per part (numbered from 1), so that a part costs its own bytes only, and its
// publish joins them. The content of a published file is kept uncompressed, so a part of
// a download reads only its own pages.
inline constexpr const char* kCreateProfileFiles =
    "CREATE TABLE IF NOT EXISTS VLMProfileFiles (Profilename CITEXT PRIMARY KEY NOT NULL, Content BYTEA NOT NULL)";
inline constexpr const char* kProfileFilesUncompressed =
    "ALTER TABLE VLMProfileFiles ALTER COLUMN Content SET STORAGE EXTERNAL";
inline constexpr const char* kCreateProfileUploads =
    "CREATE TABLE IF NOT EXISTS VLMProfileUploads (Upload TEXT NOT NULL, Part BIGINT NOT NULL, Content BYTEA NOT NULL, "
    "Received TIMESTAMPTZ NOT NULL DEFAULT now(), PRIMARY KEY (Upload, Part))";

// --- statements --------------------------------------------------------------------------

// Every row of a table in the order the rows were added (SQLite's order of a plain scan;
// on PostgreSQL an update moves a row, so its listings need the order said).
template <class T>
std::string ListSQL(const TDescribedTable<T>& aTable) {
  return fmt::format("SELECT {} FROM {} ORDER BY rowid;", aTable.ColumnList(), aTable.Name());
}

// Security profiles.
inline const std::string kSelectSecurityProfiles = ListSQL(SecurityProfilesTable());
inline const std::string kSelectSecurityProfile =
    SecurityProfilesTable().SelectSQL("ProfileName=?", {"Description", "Security"});
inline const std::string kInsertSecurityProfile = SecurityProfilesTable().InsertSQL();
inline const std::string kUpdateSecurityProfile =
    SecurityProfilesTable().UpdateSQL({"Description", "Security"}, "ProfileName=?");
inline constexpr const char* kAllAccessExists = "SELECT Security FROM VLMSecurityProfiles WHERE ProfileName=?;";
inline constexpr const char* kDeleteSecurityProfile = "DELETE FROM VLMSecurityProfiles WHERE ProfileName=?;";

// Groups.
inline const std::string kSelectGroups = ListSQL(GroupsTable());
inline const std::string kInsertGroup = GroupsTable().InsertSQL();
inline const std::string kUpdateGroup = GroupsTable().UpdateSQL({"Description"}, "Groupname=?");
inline constexpr const char* kDeleteGroup = "DELETE FROM VLMGroups WHERE Groupname=?;";

// Users: an insert leaves the login columns empty; a login writes only them.
inline const std::string kSelectUsers = ListSQL(UsersTable());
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
inline const std::string kSelectProfiles = ListSQL(ProfilesTable());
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

// Profile files on PostgreSQL. A part appended to an upload that was never started (or a
// publish of one) changes no row.
inline constexpr const char* kStartUpload =
    "INSERT INTO VLMProfileUploads (Upload, Part, Content) VALUES (?, 1, CAST(? AS BYTEA));";
inline constexpr const char* kAppendToUpload =
    "INSERT INTO VLMProfileUploads (Upload, Part, Content) SELECT Upload, max(Part) + 1, CAST(? AS BYTEA) "
    "FROM VLMProfileUploads WHERE Upload = ? GROUP BY Upload;";
inline constexpr const char* kDeleteUpload = "DELETE FROM VLMProfileUploads WHERE Upload = ?;";
inline constexpr const char* kPublishUpload =
    "INSERT INTO VLMProfileFiles (Profilename, Content) SELECT ?, string_agg(Content, ''::bytea ORDER BY Part) "
    "FROM VLMProfileUploads WHERE Upload = ? GROUP BY Upload;";
inline constexpr const char* kDeleteProfileFile = "DELETE FROM VLMProfileFiles WHERE Profilename = ?;";
// The size and the bytes from (1-based) for count.
inline constexpr const char* kReadProfileFilePart =
    "SELECT octet_length(Content), substring(Content FROM CAST(? AS INTEGER) FOR CAST(? AS INTEGER)) "
    "FROM VLMProfileFiles WHERE Profilename = ?;";
inline constexpr const char* kProfileFileSize =
    "SELECT octet_length(Content) FROM VLMProfileFiles WHERE Profilename = ?;";
// Uploads whose last part came more than a day ago (another node may still be receiving
// the parts of a younger one).
inline constexpr const char* kDeleteStaleUploads =
    "DELETE FROM VLMProfileUploads WHERE Upload IN (SELECT Upload FROM VLMProfileUploads GROUP BY Upload HAVING "
    "max(Received) < now() - interval '1 day');";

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

// SQLiteMessageOf(aFailure) with the names of the store's tables and columns spelled as
// declared ("UNIQUE constraint failed: VLMUsers.Username"; PostgreSQL names them in
// lower case).
std::string DeclaredMessageOf(const std::exception& aFailure);

// The answer of an update that changed aChanged rows: empty, or aMissing (logged) when
// no row matched.
std::string UpdateAnswer(std::string_view aOperation, std::int64_t aChanged, std::string aMissing);

}  // namespace vlm::users_tables
