/*
 * Opens the users database, brings its schema and built-in records up to date, and hands the
 * callers' requests to the one store. Connect runs the base connect, the table creation, the
 * password upgrade, then the default security profile and the default administrator, in that order
 * because each step builds on the ones before. The facade methods keep no state: they write a
 * trace line, where they have one, and forward to the store that DBConnect placed in the shared
 * instance. DBConnect therefore has to come before the forwarded calls. The helpers in
 * users_tables settle how a statement's failure or row count becomes an answer.
 */
#include "service/stores/users_store.h"

// The users store: the connection, the tables and their upgrade, the built-in records,
// the single instance and the facade. The records themselves: users_store_users.cpp,
// users_store_groups.cpp, users_store_security.cpp, users_store_profiles.cpp and
// users_store_profile_files.cpp; the tables and statements: users_tables.h.

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "service/log/debug_log.h"
#include "service/stores/database_backup.h"
#include "service/stores/users_tables.h"

namespace vlm {

namespace {

// The one holder of the store: DBConnect and DBDisconnect change it, Instance and Store read it.
TStoreInstance<TDBUsers> gInstance;

}  // namespace

namespace users_tables {

// Binds aKey as the statement's only parameter and collects the first column of each row, in the
// order the statement gives them. No row makes an empty array; a failure is logged and raised
// again, so the caller can tell the two apart.
StringsArray QueryNames(TDBBase& aStore, std::string_view aOperation, std::string_view aSQL, const std::string& aKey) {
  return GuardedCall(
      aOperation,
      [&] {
        StringsArray result;
        aStore.Query(aSQL, {aKey}, [&](const TStatement& aRow) { result.Add(aRow.ColumnText(0)); });
        return result;
      },
      LogAndRaise);
}

// True means that the statement ran, even if it touched no row, because the row count from Execute
// is dropped. A failure is logged and answered with false instead of raised. Where a missing row
// matters, use the count with UpdateAnswer.
bool ExecuteLogged(TDBBase& aStore, std::string_view aOperation, std::string_view aSQL,
                   std::initializer_list<TDBValue> aParams) {
  return GuardedCall(
      aOperation,
      [&] {
        aStore.Execute(aSQL, aParams);
        return true;
      },
      LogAndAnswer(false));
}

// Gives the names in a database message the spelling of the table definitions: for a table Tab
// with a column Col, "tab.col" in the text becomes "Tab.Col". Each table's columns are folded to
// lower case, searched for and replaced.
std::string DeclaredMessageOf(const std::exception& aFailure) {
  std::string message = SQLiteMessageOf(aFailure);
  const auto restore = [&](const auto& aTable) {
    const std::string columns = aTable.ColumnList();
    // Cuts the column list at ", ". For "A, B" the first pass finds the separator at 1, takes "A"
    // and moves start to 3; the second finds none, so min turns npos into the length 4 and takes
    // "B". Start then becomes 6, past the end, and the loop stops.
    for (std::size_t start = 0; start < columns.size();) {
      const std::size_t end = std::min(columns.find(", ", start), columns.size());
      const std::string declared = fmt::format("{}.{}", aTable.Name(), columns.substr(start, end - start));
      const std::string folded = LowerCaseASCII(declared);
      // Folding ASCII letters keeps the length, so a replacement moves nothing behind it. The
      // search resumes at the next character; from the same one, a name declared entirely in lower
      // case would be found again forever.
      for (std::size_t at = message.find(folded); at != std::string::npos; at = message.find(folded, at + 1))
        message.replace(at, folded.size(), declared);
      start = end + 2;
    }
  };
  restore(SecurityProfilesTable());
  restore(GroupsTable());
  restore(UsersTable());
  restore(UsersGroupsTable());
  restore(ProfilesTable());
  restore(ProfilesGroupsTable());
  return message;
}

// Turns a row count into a text answer: 1 or more gives empty text for success, 0 logs aMissing
// and returns it as the message for the caller.
std::string UpdateAnswer(std::string_view aOperation, std::int64_t aChanged, std::string aMissing) {
  if (aChanged > 0) return {};
  LogOperationMessage(aOperation, aMissing);
  return aMissing;
}

}  // namespace users_tables

using namespace users_tables;

// --- connection and schema -------------------------------------------------------------

TDBUsers::TDBUsers() : TDBBase(kUsersDBFileName) {
  AllowPostgreSQL();
  // The logins' reads of users and security profiles (VerifyUser) do not wait for the
  // commits of the last-login updates, and these commit as they come.
  KeepReadingConnection();
  CommitGroupsAtOnce();
}

// Stops the group commits in the destructor's body, while this class's members still exist. The
// base destructor runs only after they are gone, which would be too late for work that still uses
// them.
TDBUsers::~TDBUsers() { StopGroupCommits(); }

// A failed base connect returns at once, since nothing below can work without a connection. A
// failure to create the tables is kept in the result, but the built-in records are still tried.
// Their own failures are only logged and do not change the result.
std::string TDBUsers::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBUsers.Connect");
  std::string result = TDBBase::Connect(aCreateTables);
  if (!result.empty()) return result;

  // PostgreSQL enters here on every connect, because its schema steps are versioned and an
  // existing database may still lack the newer ones.
  if (aCreateTables || FCreateTables || IsPostgreSQL()) {
    try {
      CreateTables();
    } catch (const std::exception& e) {
      LogFailure("TDBUsers.Connect", e);
      result = e.what();
    }
  }
  // Only files of old versions keep passwords in the clear.
  if (result.empty() && !IsPostgreSQL() && !ColumnExists("VLMUsers", "PasswordMD5")) EncodePasswords();
  // The profile comes before the user, because the new administrator's record names it as its
  // security profile.
  EnsureAllAccessProfile();
  EnsureAdminUser();
  return result;
}

// On PostgreSQL the tables are versioned (UpgradePostgreSqlSchema: append new steps) and
// the profiles' files are tables too.
void TDBUsers::CreateTables() {
  // Shared by both databases, which differ only in the SQL that CreateSQL makes. Each link table
  // follows the two tables whose rows it joins; keep that order when adding a table.
  const auto createRowTables = [&](EDBBackend aBackend) {
    Execute(SecurityProfilesTable().CreateSQL(aBackend), {}, false);
    Execute(GroupsTable().CreateSQL(aBackend), {}, false);
    Execute(UsersTable().CreateSQL(aBackend), {}, false);
    Execute(UsersGroupsTable().CreateSQL(aBackend), {}, false);
    Execute(ProfilesTable().CreateSQL(aBackend), {}, false);
    Execute(ProfilesGroupsTable().CreateSQL(aBackend), {}, false);
  };
  if (!IsPostgreSQL()) {
    createRowTables(EDBBackend::SQLite);
    return;
  }
  // The list holds a single step that builds the whole schema. Since steps are versioned, a change
  // made inside this one would not reach a database that has already taken it. The extension has
  // to be created first within the step, as the row tables use its type.
  UpgradePostgreSqlSchema({[&] {
    Execute("CREATE EXTENSION IF NOT EXISTS citext", {}, false);  // the names' type
    createRowTables(EDBBackend::PostgreSQL);
    Execute(kCreateProfileFiles, {}, false);
    Execute(kProfileFilesUncompressed, {}, false);
    Execute(kCreateProfileUploads, {}, false);
  }});
}

// A file written before passwords were hashed keeps them in the clear in VLMUsers.Password.
// The file is copied to the users backup folder first; the new column and every hash are
// then written in one transaction, so an interrupted upgrade leaves the file as it was
// (and is repeated at the next start) rather than some users without their password.
void TDBUsers::EncodePasswords() {
  constexpr const char* kOperation = "TDBUsers.Connect.EncodePasswords";
  // Stands outside the try block, so a backup that raises ends Connect before any password is
  // touched.
  TDatabaseBackup::BackupUsers();
  try {
    Transaction([&] {
      Execute(kAddPasswordMD5, {}, false);
      // The rows are collected first and updated afterwards, so no read of the table is still open
      // while its rows change.
      std::vector<std::pair<std::string, std::string>> users;
      Query(
          kSelectClearPasswords, {},
          [&](const TStatement& aRow) { users.emplace_back(aRow.ColumnText(0), aRow.ColumnText(1)); }, false);
      for (const auto& [username, password] : users) {
        const std::string hash = PasswordHash(password);
        // The parameters are null in place of the clear text, then the hash, then the user name
        // that selects the row.
        const auto changed = Execute(kReplaceClearPassword, {nullptr, TDBValue::TextOrNull(hash), username}, false);
        // A user whose row was not changed is logged but does not raise, so the transaction goes
        // on with the others.
        if (changed == 0)
          LogOperationMessage(kOperation, fmt::format("Could not update password for user {}", username));
      }
    });
  } catch (const std::exception& e) {
    // The failure goes no further than the log: Connect continues with the built-in records and
    // its result stays empty.
    LogFailure(kOperation, e);
  }
}

void TDBUsers::EnsureAllAccessProfile() {
  // Stays false when the check itself fails, so the insert below is still tried. If the profile
  // was there after all, the insert breaks the constraint and is logged as a duplicate, leaving
  // the row as it is.
  bool exists = false;
  try {
    Query(kAllAccessExists, {kAllAccessProfileName}, [&](const TStatement&) { exists = true; });
  } catch (const std::exception& e) {
    LogOperationMessage("TDBUsers.Connect",
                        std::string("Cannot check if AllAccess security profile exists: ") + e.what(), ESL_Critical);
  }
  if (exists) return;
  try {
    const TSecurityRow allAccess{kAllAccessProfileName, kAllAccessDescription, "*"};
    Execute(kInsertSecurityProfile, SecurityProfilesTable().Values(allAccess));
    LogOperationMessage("TDBUsers.Connect.AllAccessExists", "Default all access security profile created", ESL_Info);
  } catch (const std::exception& e) {
    // A full disk is only logged here, not raised, so that connecting can go on.
    std::string message;
    if (IsDBFailure(e, SQLITE_CONSTRAINT))
      message = fmt::format("Duplicate security profile: {}", kAllAccessProfileName);
    else if (IsDBFailure(e, SQLITE_FULL))
      message = fmt::format("Cannot create AllAccess security profile. Disk is full: {}", SQLiteMessageOf(e));
    else
      message = fmt::format("AllAccess security profile: {}", e.what());
    LogOperationMessage("TDBUsers.Connect", message, ESL_Critical);
  }
}

// Creates the administrator only when the table holds no user at all: with one other user left, a
// deleted administrator does not come back. A count that fails is taken as 0, and the insert is
// then tried.
void TDBUsers::EnsureAdminUser() {
  std::int64_t count = 0;
  try {
    count = QueryInt64(kCountUsers);
  } catch (const std::exception& e) {
    LogFailure("TDBUsers.Connect.UserCount", e);
    count = 0;
  }
  if (count > 0) return;
  UserStruct admin;
  admin.Item.Username = kDefaultAdminName;
  admin.Item.Roles = kAdminRole;
  admin.Item.SecurityProfile = kAllAccessProfileName;
  std::string message;
  // AddUser can report a failure as text or by raising; both end up in message. Only whether it is
  // empty decides which line is logged.
  try {
    message = AddUser(admin);
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (!message.empty())
    LogOperationMessage("TDBUsers.Connect", "Cannot create default admin user", ESL_Critical);
  else
    LogOperationMessage(
        "TDBUsers.Connect",
        "Default admin user created with no login password. Please login as admin and change the password.",
        ESL_Warning);
}

// --- single instance and facade --------------------------------------------------------

namespace DBUsers {

// aError is overwritten in either case, with empty text on success. Leftover uploads are cleared
// only once the store is connected, since that work needs the instance.
void DBConnect(std::string& aError) {
  WriteDebugLine(ESL_Debug, "DBUsers.DBConnect");
  aError = gInstance.Connect();
  if (aError.empty()) gInstance.Get()->RemoveStaleUploads();
}

void DBDisconnect() {
  WriteDebugLine(ESL_Debug, "DBUsers.DBDisconnect");
  gInstance.Disconnect();
}

std::shared_ptr<TDBUsers> Instance() { return gInstance.Get(); }

}  // namespace DBUsers

namespace {

// Unlike Instance, which may return null, this raises when no store is connected, so the facade
// can use the result unchecked. The shared pointer it returns keeps the store alive until the
// forwarded call ends, even if a disconnect happens meanwhile.
std::shared_ptr<TDBUsers> Store() { return gInstance.Require(kUsersDBFileName); }

}  // namespace

// Only hashes the text, so it works without a connected store.
std::string TDBUsers2::PasswordMD5(const std::string& aClearPassword) { return PasswordHash(aClearPassword); }

// The trace line comes before Store(), as in the methods below, so a call that fails for want of a
// connection still shows in the log. Only the user name is written, not the other details.
std::string TDBUsers2::AddUser(const UserStruct& Details) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.AddUser", Details.Item.Username);
  return Store()->AddUser(Details);
}

std::string TDBUsers2::ModifyUser(const UserStruct& NewDetails) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.ModifyUser", NewDetails.Item.Username);
  return Store()->ModifyUser(NewDetails);
}

bool TDBUsers2::DeleteUser(const std::string& Username) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.DeleteUser", Username);
  return Store()->DeleteUser(Username);
}

UserArray TDBUsers2::GetUsers() {
  WriteDebugLine(ESL_Debug, "TDBUsers2.GetUsers");
  return Store()->GetUsers();
}

// The store fills the three reference parameters; the trace leaves the password hash out.
bool TDBUsers2::VerifyUser(const std::string& Username, std::string& PasswordMD5, std::string& Roles,
                           std::optional<SecurityStruct>& Security) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.VerifyUser", Username);
  return Store()->VerifyUser(Username, PasswordMD5, Roles, Security);
}

bool TDBUsers2::UserLogin(const std::string& Username, const std::string& IPAddress) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.UserLogin", Username);
  return Store()->UserLogin(Username, IPAddress);
}

// Without a connected store the exception reaches the caller directly and aThen is not called
// here.
void TDBUsers2::UserLogin(const std::string& Username, const std::string& IPAddress, TThen<bool> aThen) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.UserLogin", Username);
  Store()->UserLogin(Username, IPAddress, std::move(aThen));
}

std::string TDBUsers2::AddGroup(const GroupStruct& Details) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.AddGroup", Details.Item.Name);
  return Store()->AddGroup(Details);
}

std::string TDBUsers2::ModifyGroup(const GroupStruct& NewDetails) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.ModifyGroup", NewDetails.Item.Name);
  return Store()->ModifyGroup(NewDetails);
}

bool TDBUsers2::DeleteGroup(const std::string& Groupname) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.DeleteGroup", Groupname);
  return Store()->DeleteGroup(Groupname);
}

GroupArray TDBUsers2::GetGroups() {
  WriteDebugLine(ESL_Debug, "TDBUsers2.GetGroups");
  return Store()->GetGroups();
}

// The user comes first and the group second. Both are plain strings, so the compiler does not
// notice a swap.
std::string TDBUsers2::AddUserToGroup(const std::string& Username, const std::string& Groupname) {
  WriteDebugTriple(ESL_Debug, "TDBUsers2.AddUserToGroup", Username, Groupname);
  return Store()->AddUserToGroup(Username, Groupname);
}

bool TDBUsers2::DeleteUserFromGroup(const std::string& Username, const std::string& Groupname) {
  WriteDebugTriple(ESL_Debug, "TDBUsers2.DeleteUserFromGroup", Username, Groupname);
  return Store()->DeleteUserFromGroup(Username, Groupname);
}

StringsArray TDBUsers2::UsersGroups(const std::string& Username) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.UsersGroups", Username);
  return Store()->UsersGroups(Username);
}

StringsArray TDBUsers2::GroupsUsers(const std::string& Groupname) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.GroupsUsers", Groupname);
  return Store()->GroupsUsers(Groupname);
}

std::string TDBUsers2::AddSecurityProfile(const SecurityStruct& Details) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.AddSecurityProfile", Details.Item.ProfileName);
  return Store()->AddSecurityProfile(Details);
}

std::string TDBUsers2::ModifySecurityProfile(const SecurityStruct& NewDetails) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.ModifySecurityProfile", NewDetails.Item.ProfileName);
  return Store()->ModifySecurityProfile(NewDetails);
}

bool TDBUsers2::DeleteSecurityProfile(const std::string& Profilename) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.DeleteSecurityProfile", Profilename);
  return Store()->DeleteSecurityProfile(Profilename);
}

SecurityArray TDBUsers2::GetSecurityProfiles() {
  WriteDebugLine(ESL_Debug, "TDBUsers2.GetSecurityProfiles");
  return Store()->GetSecurityProfiles();
}

std::string TDBUsers2::UploadProfile(ProfileStruct& ProfileDetails, std::string_view Data, EUploadStatus PartStatus) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.UploadProfile", ProfileDetails.Item.ProfileName);
  return Store()->UploadProfile(ProfileDetails, Data, PartStatus);
}

std::string TDBUsers2::DownloadProfile(const std::string& Profilename, std::int64_t PartNum, std::int64_t PartSize) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.DownloadProfile", Profilename);
  return Store()->DownloadProfile(Profilename, PartNum, PartSize);
}

// Traces under the same name as DownloadProfile, so the log does not tell the two kinds of
// download apart.
std::shared_ptr<const std::string> TDBUsers2::DownloadProfileAs(const std::string& Profilename, std::int64_t PartNum,
                                                                std::int64_t PartSize,
                                                                const TDBUsers::TPartEncoder& aEncode) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.DownloadProfile", Profilename);
  return Store()->DownloadProfileAs(Profilename, PartNum, PartSize, aEncode);
}

std::int64_t TDBUsers2::GetProfileSize(const std::string& Profilename) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.GetProfileSize", Profilename);
  return Store()->GetProfileSize(Profilename);
}

std::string TDBUsers2::GetProfileGUID(const std::string& Profilename) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.GetProfileGUID", Profilename);
  return Store()->GetProfileGUID(Profilename);
}

// The trace omits the flag, so setting and clearing the mark look alike in the log.
std::string TDBUsers2::MarkProfileForDeletion(const std::string& Profilename, bool MarkForDeletion) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.MarkProfileForDeletion", Profilename);
  return Store()->MarkProfileForDeletion(Profilename, MarkForDeletion);
}

bool TDBUsers2::DeleteProfile(const std::string& Profilename) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.DeleteProfile", Profilename);
  return Store()->DeleteProfile(Profilename);
}

ProfileArray TDBUsers2::GetManagedProfiles() {
  WriteDebugLine(ESL_Debug, "TDBUsers2.GetManagedProfiles");
  return Store()->GetManagedProfiles();
}

// The text is shared with other callers, hence the pointer to const. It traces as
// GetManagedProfiles, whose list it renders.
std::shared_ptr<const std::string> TDBUsers2::ManagedProfilesJSON() {
  WriteDebugLine(ESL_Debug, "TDBUsers2.GetManagedProfiles");
  return Store()->ManagedProfilesJSON();
}

std::string TDBUsers2::AddProfileToGroup(const std::string& Profilename, const std::string& Groupname) {
  WriteDebugTriple(ESL_Debug, "TDBUsers2.AddProfileToGroup", Profilename, Groupname);
  return Store()->AddProfileToGroup(Profilename, Groupname);
}

bool TDBUsers2::DeleteProfileFromGroup(const std::string& Profilename, const std::string& Groupname) {
  WriteDebugTriple(ESL_Debug, "TDBUsers2.DeleteProfileFromGroup", Profilename, Groupname);
  return Store()->DeleteProfileFromGroup(Profilename, Groupname);
}

StringsArray TDBUsers2::ProfilesGroups(const std::string& Profilename) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.ProfilesGroups", Profilename);
  return Store()->ProfilesGroups(Profilename);
}

StringsArray TDBUsers2::GroupsProfiles(const std::string& Groupname) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.GroupsProfiles", Groupname);
  return Store()->GroupsProfiles(Groupname);
}

StringsArray TDBUsers2::UsersProfiles(const std::string& Username) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.UsersProfiles", Username);
  return Store()->UsersProfiles(Username);
}

}  // namespace vlm
