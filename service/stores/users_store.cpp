#include "service/stores/users_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "common/datetime.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/random.h"
#include "common/text.h"
#include "model/errors.h"
#include "service/log/debug_log.h"
#include "service/log/service_paths.h"
#include "service/stores/database_backup.h"
#include "service/stores/status_store.h"

namespace vlm {

namespace fs = std::filesystem;

namespace {

TStoreInstance<TDBUsers> gInstance;

// Builds "CREATE TABLE IF NOT EXISTS <name> (" CR LF <line>,CR LF ... CR LF ")".
std::string CreateTableSQL(std::string_view aTable, std::initializer_list<std::string_view> aLines) {
  std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} (\r\n", aTable);
  bool first = true;
  for (auto line : aLines) {
    if (!first) sql += ",\r\n";
    sql += line;
    first = false;
  }
  sql += "\r\n)";
  return sql;
}

void LogShort(std::string_view aOperation, std::string_view aMessage, EStatusLevels aLevel) {
  LogServerStatus(aLevel, fmt::format("{}: {}", aOperation, aMessage));
}

// SQLite's own message of a failure (the exception message for other failures).
std::string SQLiteMessageOf(const std::exception& aFailure) {
  if (const auto* dbFailure = dynamic_cast<const EDBError*>(&aFailure)) return dbFailure->SQLiteMessage();
  return aFailure.what();
}

bool IsBlank(std::string_view aText) { return Trim(aText).empty(); }

// The result of a failed insert: a full disk raises EVLMDiskFull; a constraint failure
// gives the operation's own message (logged in the short form); anything else gives
// "Error: <message>" (logged in the long form).
std::string InsertFailure(std::string_view aOperation, const std::exception& aFailure,
                          const std::string& aConstraintMessage) {
  RaiseIfDiskFull(aFailure);
  if (IsDBFailure(aFailure, SQLITE_CONSTRAINT)) {
    LogShort(aOperation, aConstraintMessage, ESL_Error);
    return aConstraintMessage;
  }
  TDBBase::LogFailure(aOperation, aFailure);
  return std::string("Error: ") + aFailure.what();
}

// The result of a failed update: "Error: <message>", logged in the long form.
std::string UpdateFailure(std::string_view aOperation, const std::exception& aFailure) {
  TDBBase::LogFailure(aOperation, aFailure);
  return std::string("Error: ") + aFailure.what();
}

// The hash stored for a user record: of ClearPassword when given, else MD5Password as
// sent; empty (stored as NULL) when both are empty.
std::string StoredPasswordHash(const UserStructRecord& aUser) {
  if (!aUser.ClearPassword.empty()) return PasswordHash(aUser.ClearPassword);
  return aUser.MD5Password;
}

StringsArray QueryNames(TDBBase& aStore, std::string_view aOperation, std::string_view aSQL, const std::string& aKey) {
  try {
    StringsArray result;
    aStore.Query(aSQL, {aKey}, [&](const TStatement& aRow) { result.Add(aRow.ColumnText(0)); });
    return result;
  } catch (const std::exception& e) {
    TDBBase::LogFailure(aOperation, e);
    throw;
  }
}

// --- profile files ---------------------------------------------------------------------

// The file in aPath's folder whose name equals aPath's file name without regard to
// ASCII letter case; aPath itself when it exists or when nothing matches.
fs::path FindFileAnyCase(const fs::path& aPath) {
  std::error_code ec;
  if (fs::exists(aPath, ec)) return aPath;
  const std::string wanted = aPath.filename().string();
  for (fs::directory_iterator it(aPath.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (SameTextASCII(it->path().filename().string(), wanted)) return it->path();
  }
  return aPath;
}

// Every file in aPath's folder whose name equals aPath's file name without regard to
// ASCII letter case (aPath itself included when it exists).
std::vector<fs::path> FilesAnyCase(const fs::path& aPath) {
  std::vector<fs::path> found;
  std::error_code ec;
  const std::string wanted = aPath.filename().string();
  for (fs::directory_iterator it(aPath.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (SameTextASCII(it->path().filename().string(), wanted)) found.push_back(it->path());
  }
  return found;
}

[[noreturn]] void RaiseSystemError(int aError) { throw std::system_error(aError, std::generic_category()); }

using TFileHandle = TFileDescriptor;

TFileHandle OpenFile(const fs::path& aPath, int aFlags) {
  const int fd = ::open(aPath.c_str(), aFlags | O_CLOEXEC, 0644);
  if (fd < 0) RaiseSystemError(errno);
  return TFileHandle(fd);
}

// Opens a profile's file for reading, under any spelling of its name. A publish that
// changes the spelling renames the new file in before it removes the old one, so a file
// found but gone when opened is looked for once more.
TFileHandle OpenProfileForReading(const fs::path& aFile, fs::path& aFound) {
  for (int attempt = 1;; ++attempt) {
    aFound = FindFileAnyCase(aFile);
    const int fd = ::open(aFound.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return TFileHandle(fd);
    if (errno != ENOENT || attempt == 3) RaiseSystemError(errno);
  }
}

void WriteAll(int aFd, std::string_view aData) {
  while (!aData.empty()) {
    const ssize_t written = ::write(aFd, aData.data(), aData.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      RaiseSystemError(errno);
    }
    aData.remove_prefix(static_cast<size_t>(written));
  }
}

// Flushes the file's content to disk, so that a rename over the published file never
// leaves an empty file behind after a crash.
void SyncFile(const fs::path& aPath) {
  TFileHandle file = OpenFile(aPath, O_RDONLY);
  if (::fsync(file.Fd()) != 0) RaiseSystemError(errno);
}

void SyncFolder(const fs::path& aFolder) noexcept {
  const int fd = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A folder only the service's own user may enter (0700), with its parents.
void MakePrivateFolder(const fs::path& aFolder) {
  fs::create_directories(aFolder.parent_path());
  if (::mkdir(aFolder.c_str(), 0700) != 0 && errno != EEXIST) RaiseSystemError(errno);
  if (::chmod(aFolder.c_str(), 0700) != 0) RaiseSystemError(errno);
}

void RemoveQuietly(const fs::path& aPath) noexcept {
  std::error_code ec;
  fs::remove(aPath, ec);
}

// Thrown inside a publish transaction to roll it back after its own message was made.
struct TRollback {};

}  // namespace

// --- per-name lock ---------------------------------------------------------------------

struct TDBUsers::TNameLock {
  std::mutex Mutex;
  int Users = 0;
};

TDBUsers::TProfileNameGuard::TProfileNameGuard(TDBUsers& aOwner, std::string_view aProfileName)
    : FOwner(aOwner), FKey(LowerCaseASCII(aProfileName)) {
  {
    std::lock_guard guard(FOwner.FNameLocksGuard);
    auto& slot = FOwner.FNameLocks[FKey];
    if (!slot) slot = std::make_shared<TNameLock>();
    ++slot->Users;
    FLock = slot;
  }
  FLock->Mutex.lock();
}

TDBUsers::TProfileNameGuard::~TProfileNameGuard() {
  FLock->Mutex.unlock();
  std::lock_guard guard(FOwner.FNameLocksGuard);
  if (--FLock->Users == 0) FOwner.FNameLocks.erase(FKey);
}

// --- connection and schema -------------------------------------------------------------

TDBUsers::TDBUsers() : TDBBase(kUsersDBFileName) {}

TDBUsers::~TDBUsers() = default;

std::string TDBUsers::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBUsers.Connect");
  std::string result = TDBBase::Connect(aCreateTables);
  if (!result.empty()) return result;

  if (aCreateTables || FCreateTables) {
    try {
      CreateTables();
    } catch (const std::exception& e) {
      LogFailure("TDBUsers.Connect", e);
      result = e.what();
    }
  }
  if (result.empty() && !ColumnExists("VLMUsers", "PasswordMD5")) EncodePasswords();
  EnsureAllAccessProfile();
  EnsureAdminUser();
  return result;
}

void TDBUsers::CreateTables() {
  Execute(CreateTableSQL("VLMSecurityProfiles",
                         {
                             "\"ProfileName\" TEXT COLLATE NOCASE PRIMARY KEY NOT NULL",
                             "\"Description\" TEXT",
                             "\"Security\" TEXT NOT NULL",
                         }),
          {}, false);
  Execute(CreateTableSQL("VLMGroups",
                         {
                             "\"Groupname\" TEXT COLLATE NOCASE PRIMARY KEY NOT NULL",
                             "\"Description\" TEXT",
                         }),
          {}, false);
  Execute(CreateTableSQL("VLMUsers",
                         {
                             "\"Username\" TEXT COLLATE NOCASE PRIMARY KEY NOT NULL",
                             "\"Description\" TEXT",
                             "\"PasswordMD5\" TEXT",
                             "\"Roles\" TEXT",
                             "\"SecurityProfile\" TEXT COLLATE NOCASE NOT NULL",
                             "\"LastLogin\" DOUBLE",
                             "\"LastAddress\" TEXT",
                             "FOREIGN KEY(SecurityProfile) REFERENCES VLMSecurityProfiles(ProfileName)",
                         }),
          {}, false);
  Execute(CreateTableSQL("VLMUsersGroups",
                         {
                             "\"Username\" TEXT COLLATE NOCASE NOT NULL",
                             "\"Groupname\" TEXT COLLATE NOCASE NOT NULL",
                             "PRIMARY KEY(Username, Groupname)",
                             "FOREIGN KEY(Username) REFERENCES VLMUsers(Username)",
                             "FOREIGN KEY(Groupname) REFERENCES VLMGroups(Groupname)",
                         }),
          {}, false);
  Execute(CreateTableSQL("VLMProfiles",
                         {
                             "\"Profilename\" TEXT COLLATE NOCASE PRIMARY KEY NOT NULL",
                             "\"ProfileVersion\" INTEGER NOT NULL",
                             "\"ProfileGUID\" TEXT NOT NULL",
                             "\"ImportSchedule\" INTEGER",
                             "\"DeleteProfile\" INTEGER",
                             "\"Description\" TEXT",
                         }),
          {}, false);
  Execute(CreateTableSQL("VLMProfilesGroups",
                         {
                             "\"Profilename\" TEXT COLLATE NOCASE NOT NULL",
                             "\"Groupname\" TEXT COLLATE NOCASE NOT NULL",
                             "PRIMARY KEY(Profilename, Groupname)",
                             "FOREIGN KEY(Profilename) REFERENCES VLMProfiles(Profilename)",
                             "FOREIGN KEY(Groupname) REFERENCES VLMGroups(Groupname)",
                         }),
          {}, false);
}

// A file written before passwords were hashed keeps them in the clear in VLMUsers.Password.
// The file is copied to the users backup folder first; the new column and every hash are
// then written in one transaction, so an interrupted upgrade leaves the file as it was
// (and is repeated at the next start) rather than some users without their password.
void TDBUsers::EncodePasswords() {
  constexpr const char* kOperation = "TDBUsers.Connect.EncodePasswords";
  TDatabaseBackup::BackupUsers();
  try {
    Transaction([&] {
      Execute("ALTER TABLE VLMUsers ADD COLUMN PasswordMD5 TEXT", {}, false);
      std::vector<std::pair<std::string, std::string>> users;
      Query(
          "SELECT Username, Password FROM VLMUsers;", {},
          [&](const TStatement& aRow) { users.emplace_back(aRow.ColumnText(0), aRow.ColumnText(1)); }, false);
      for (const auto& [username, password] : users) {
        const std::string hash = PasswordHash(password);
        const auto changed = Execute("UPDATE VLMUsers SET Password=?, PasswordMD5=? WHERE Username=?;",
                                     {nullptr, TDBValue::TextOrNull(hash), username}, false);
        if (changed == 0)
          LogShort(kOperation, fmt::format("Could not update password for user {}", username), ESL_Error);
      }
    });
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
  }
}

void TDBUsers::EnsureAllAccessProfile() {
  bool exists = false;
  try {
    Query("SELECT Security FROM VLMSecurityProfiles WHERE ProfileName=?;", {kAllAccessProfileName},
          [&](const TStatement&) { exists = true; });
  } catch (const std::exception& e) {
    LogShort("TDBUsers.Connect", std::string("Cannot check if AllAccess security profile exists: ") + e.what(),
             ESL_Critical);
  }
  if (exists) return;
  try {
    Execute("INSERT INTO VLMSecurityProfiles (ProfileName, Description, Security) VALUES (?, ?, ?);",
            {kAllAccessProfileName, kAllAccessDescription, "*"});
    LogShort("TDBUsers.Connect.AllAccessExists", "Default all access security profile created", ESL_Info);
  } catch (const std::exception& e) {
    std::string message;
    if (IsDBFailure(e, SQLITE_CONSTRAINT))
      message = fmt::format("Duplicate security profile: {}", kAllAccessProfileName);
    else if (IsDBFailure(e, SQLITE_FULL))
      message = fmt::format("Cannot create AllAccess security profile. Disk is full: {}", SQLiteMessageOf(e));
    else
      message = fmt::format("AllAccess security profile: {}", e.what());
    LogShort("TDBUsers.Connect", message, ESL_Critical);
  }
}

void TDBUsers::EnsureAdminUser() {
  std::int64_t count = 0;
  try {
    count = QueryInt64("SELECT Count(Username) FROM VLMUsers;");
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
  try {
    message = AddUser(admin);
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (!message.empty())
    LogShort("TDBUsers.Connect", "Cannot create default admin user", ESL_Critical);
  else
    LogShort("TDBUsers.Connect",
             "Default admin user created with no login password. Please login as admin and change the password.",
             ESL_Warning);
}

// --- users -----------------------------------------------------------------------------

std::string TDBUsers::AddUser(const UserStruct& Details) {
  constexpr const char* kOperation = "TDBUsers.AddUser";
  const UserStructRecord& user = Details.Item;
  WriteDebugPair(ESL_Debug, kOperation, user.Username);
  if (IsBlank(user.Username)) {
    std::string message = "User name cannot be blank.";
    LogShort(kOperation, message, ESL_Error);
    return message;
  }
  const std::string hash = StoredPasswordHash(user);
  try {
    Execute("INSERT INTO VLMUsers (Username, Description, PasswordMD5, Roles, SecurityProfile) VALUES (?, ?, ?, ?, ?);",
            {user.Username, TDBValue::TextOrNull(user.Description), TDBValue::TextOrNull(hash),
             TDBValue::TextOrNull(user.Roles), TDBValue::TextOrNull(user.SecurityProfile)});
    return {};
  } catch (const std::exception& e) {
    return InsertFailure(kOperation, e,
                         fmt::format("Duplicate username ({}) or invalid security profile ({}): {}", user.Username,
                                     user.SecurityProfile, SQLiteMessageOf(e)));
  }
}

std::string TDBUsers::ModifyUser(const UserStruct& NewDetails) {
  constexpr const char* kOperation = "TDBUsers.ModifyUser";
  const UserStructRecord& user = NewDetails.Item;
  WriteDebugPair(ESL_Debug, kOperation, user.Username);
  const std::string hash = StoredPasswordHash(user);
  try {
    const auto changed =
        Execute("UPDATE VLMUsers SET Description=?, PasswordMD5=?, Roles=?, SecurityProfile=? WHERE Username=?;",
                {TDBValue::TextOrNull(user.Description), TDBValue::TextOrNull(hash), TDBValue::TextOrNull(user.Roles),
                 TDBValue::TextOrNull(user.SecurityProfile), user.Username});
    if (changed > 0) return {};
    std::string message = fmt::format("User cannot be updated because it does not exist: {}", user.Username);
    LogShort(kOperation, message, ESL_Error);
    return message;
  } catch (const std::exception& e) {
    return UpdateFailure(kOperation, e);
  }
}

bool TDBUsers::DeleteUser(const std::string& Username) {
  constexpr const char* kOperation = "TDBUsers.DeleteUser";
  WriteDebugPair(ESL_Debug, kOperation, Username);
  if (!DeleteUserFromGroups(Username)) return false;
  try {
    Execute("DELETE FROM VLMUsers WHERE Username=?;", {Username});
    return true;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    return false;
  }
}

UserArray TDBUsers::GetUsers() {
  constexpr const char* kOperation = "TDBUsers.GetUsers";
  WriteDebugLine(ESL_Debug, kOperation);
  try {
    UserArray result;
    Query("SELECT Username, Description, PasswordMD5, Roles, SecurityProfile, LastLogin, LastAddress FROM VLMUsers;",
          {}, [&](const TStatement& aRow) {
            UserStructRecord user;
            user.Username = aRow.ColumnText(0);
            user.Description = aRow.ColumnText(1);
            user.MD5Password = aRow.ColumnText(2);
            user.Roles = aRow.ColumnText(3);
            user.SecurityProfile = aRow.ColumnText(4);
            user.LastLogin = aRow.IsNull(5) ? 1.0 : JulianToDateTime(aRow.ColumnDouble(5));
            user.LastAddress = aRow.ColumnText(6);
            result.Add(std::move(user));
          });
    return result;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    throw;
  }
}

bool TDBUsers::VerifyUser(const std::string& Username, std::string& PasswordMD5, std::string& Roles,
                          std::optional<SecurityStruct>& Security) {
  constexpr const char* kOperation = "TDBUsers.VerifyUser";
  WriteDebugPair(ESL_Debug, kOperation, Username);
  PasswordMD5.clear();
  Roles.clear();
  Security.reset();
  bool found = false;
  try {
    std::string securityProfile;
    Query(
        "SELECT Description, PasswordMD5, Roles, SecurityProfile, LastLogin, LastAddress FROM VLMUsers WHERE "
        "Username=?;",
        {Username}, [&](const TStatement& aRow) {
          if (found) return;
          found = true;
          PasswordMD5 = aRow.ColumnText(1);
          Roles = aRow.ColumnText(2);
          securityProfile = aRow.ColumnText(3);
        });
    if (found) Security = GetSecurityProfile(securityProfile);
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
  }
  return found;
}

bool TDBUsers::UserLogin(const std::string& Username, const std::string& IPAddress) {
  constexpr const char* kOperation = "TDBUsers.UserLogin";
  WriteDebugPair(ESL_Debug, kOperation, Username);
  try {
    const auto changed = Execute("UPDATE VLMUsers SET LastLogin=?, LastAddress=? WHERE Username=?;",
                                 {DateTimeToJulian(NowUTC()), TDBValue::TextOrNull(IPAddress), Username});
    if (changed > 0) return true;
    LogShort(kOperation, fmt::format("User login details cannot be updated because it does not exist: {}", Username),
             ESL_Error);
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
  }
  return false;
}

bool TDBUsers::DeleteUserFromGroups(const std::string& Username) {
  constexpr const char* kOperation = "TDBUsers.DeleteUserFromGroups";
  WriteDebugPair(ESL_Debug, kOperation, Username);
  try {
    Execute("DELETE FROM VLMUsersGroups WHERE Username=?;", {Username});
    return true;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    return false;
  }
}

// --- groups ----------------------------------------------------------------------------

std::string TDBUsers::AddGroup(const GroupStruct& Details) {
  constexpr const char* kOperation = "TDBUsers.AddGroup";
  const GroupStructRecord& group = Details.Item;
  WriteDebugPair(ESL_Debug, kOperation, group.Name);
  if (IsBlank(group.Name)) {
    std::string message = "Group name cannot be blank.";
    LogShort(kOperation, message, ESL_Error);
    return message;
  }
  try {
    Execute("INSERT INTO VLMGroups (Groupname, Description) VALUES (?, ?);",
            {group.Name, TDBValue::TextOrNull(group.Description)});
    return {};
  } catch (const std::exception& e) {
    return InsertFailure(kOperation, e, fmt::format("Duplicate groupname: {}", group.Name));
  }
}

std::string TDBUsers::ModifyGroup(const GroupStruct& NewDetails) {
  constexpr const char* kOperation = "TDBUsers.ModifyGroup";
  const GroupStructRecord& group = NewDetails.Item;
  WriteDebugPair(ESL_Debug, kOperation, group.Name);
  try {
    const auto changed = Execute("UPDATE VLMGroups SET Description=? WHERE Groupname=?;",
                                 {TDBValue::TextOrNull(group.Description), group.Name});
    if (changed > 0) return {};
    std::string message = fmt::format("Group cannot be updated because it does not exist: {}", group.Name);
    LogShort(kOperation, message, ESL_Error);
    return message;
  } catch (const std::exception& e) {
    return UpdateFailure(kOperation, e);
  }
}

bool TDBUsers::DeleteGroup(const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.DeleteGroup";
  WriteDebugPair(ESL_Debug, kOperation, Groupname);
  if (!DeleteUsersFromGroup(Groupname) || !DeleteProfilesFromGroup(Groupname)) return false;
  try {
    Execute("DELETE FROM VLMGroups WHERE Groupname=?;", {Groupname});
    return true;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    return false;
  }
}

GroupArray TDBUsers::GetGroups() {
  constexpr const char* kOperation = "TDBUsers.GetGroups";
  WriteDebugLine(ESL_Debug, kOperation);
  try {
    GroupArray result;
    Query("SELECT Groupname, Description FROM VLMGroups;", {}, [&](const TStatement& aRow) {
      result.Add(GroupStructRecord{aRow.ColumnText(0), aRow.ColumnText(1)});
    });
    return result;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    throw;
  }
}

std::string TDBUsers::AddUserToGroup(const std::string& Username, const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.AddUserToGroup";
  WriteDebugTriple(ESL_Debug, kOperation, Username, Groupname);
  try {
    Execute("INSERT INTO VLMUsersGroups (Username, Groupname) VALUES (?, ?);", {Username, Groupname});
    return {};
  } catch (const std::exception& e) {
    return InsertFailure(kOperation, e, fmt::format("Cannot create user group relationship: {}", e.what()));
  }
}

bool TDBUsers::DeleteUserFromGroup(const std::string& Username, const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.DeleteUserFromGroup";
  WriteDebugTriple(ESL_Debug, kOperation, Username, Groupname);
  try {
    Execute("DELETE FROM VLMUsersGroups WHERE Username=? and Groupname=?;", {Username, Groupname});
    return true;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    return false;
  }
}

StringsArray TDBUsers::UsersGroups(const std::string& Username) {
  WriteDebugPair(ESL_Debug, "TDBUsers.UsersGroups", Username);
  return QueryNames(*this, "TDBUsers.UsersGroups", "SELECT Groupname FROM VLMUsersGroups WHERE Username=?;", Username);
}

StringsArray TDBUsers::GroupsUsers(const std::string& Groupname) {
  WriteDebugPair(ESL_Debug, "TDBUsers.GroupsUsers", Groupname);
  return QueryNames(*this, "TDBUsers.GroupsUsers", "SELECT Username FROM VLMUsersGroups WHERE Groupname=?;", Groupname);
}

bool TDBUsers::DeleteUsersFromGroup(const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.DeleteUsersFromGroup";
  WriteDebugPair(ESL_Debug, kOperation, Groupname);
  try {
    Execute("DELETE FROM VLMUsersGroups WHERE Groupname=?;", {Groupname});
    return true;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    return false;
  }
}

bool TDBUsers::DeleteProfilesFromGroup(const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.DeleteProfilesFromGroup";
  WriteDebugPair(ESL_Debug, kOperation, Groupname);
  try {
    Execute("DELETE FROM VLMProfilesGroups WHERE Groupname=?;", {Groupname});
    return true;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    return false;
  }
}

// --- security profiles -----------------------------------------------------------------

namespace {

struct TSecurityLetter {
  bool SecurityStructRecord::*Flag;
  char Letter;
};

constexpr TSecurityLetter kSecurityLetters[] = {
    {&SecurityStructRecord::CanCreateProfiles, 'C'},       {&SecurityStructRecord::CanDeleteProfiles, 'D'},
    {&SecurityStructRecord::CanModifyProfiles, 'M'},       {&SecurityStructRecord::CanExportProfiles, 'E'},
    {&SecurityStructRecord::CanImportProfiles, 'I'},       {&SecurityStructRecord::CanRenameProfiles, 'R'},
    {&SecurityStructRecord::CanModifyGlobalSettings, 'G'}, {&SecurityStructRecord::CanModifyLoginSettings, 'L'},
    {&SecurityStructRecord::CanRunProfilesManually, 'P'},  {&SecurityStructRecord::CanRunProfilesToRestore, 'S'},
};

}  // namespace

std::string TDBUsers::CreateSecurityProfileString(const SecurityStructRecord& aSecurity) {
  if (aSecurity.AllAccess) return "*";
  std::string text;
  for (const auto& entry : kSecurityLetters)
    if (aSecurity.*entry.Flag) text += entry.Letter;
  return text;
}

void TDBUsers::DecodeSecurityProfileString(std::string_view aText, SecurityStructRecord& aSecurity) {
  aSecurity.AllAccess = aText == "*";
  for (const auto& entry : kSecurityLetters) aSecurity.*entry.Flag = aText.find(entry.Letter) != std::string_view::npos;
}

std::string TDBUsers::AddSecurityProfile(const SecurityStruct& Details) {
  constexpr const char* kOperation = "TDBUsers.AddSecurityProfile";
  const SecurityStructRecord& profile = Details.Item;
  WriteDebugPair(ESL_Debug, kOperation, profile.ProfileName);
  if (IsBlank(profile.ProfileName)) {
    std::string message = "Profile name cannot be blank.";
    LogShort(kOperation, message, ESL_Error);
    return message;
  }
  try {
    Execute("INSERT INTO VLMSecurityProfiles (ProfileName, Description, Security) VALUES (?, ?, ?);",
            {profile.ProfileName, TDBValue::TextOrNull(profile.Description), CreateSecurityProfileString(profile)});
    return {};
  } catch (const std::exception& e) {
    return InsertFailure(kOperation, e, fmt::format("Duplicate security profile: {}", profile.ProfileName));
  }
}

std::string TDBUsers::ModifySecurityProfile(const SecurityStruct& NewDetails) {
  constexpr const char* kOperation = "TDBUsers.ModifySecurityProfile";
  const SecurityStructRecord& profile = NewDetails.Item;
  WriteDebugPair(ESL_Debug, kOperation, profile.ProfileName);
  try {
    const auto changed =
        Execute("UPDATE VLMSecurityProfiles SET Description=?, Security=? WHERE ProfileName=?;",
                {TDBValue::TextOrNull(profile.Description), CreateSecurityProfileString(profile), profile.ProfileName});
    if (changed > 0) return {};
    std::string message =
        fmt::format("Security profile cannot be updated because it does not exist: {}", profile.ProfileName);
    LogShort(kOperation, message, ESL_Error);
    return message;
  } catch (const std::exception& e) {
    return UpdateFailure(kOperation, e);
  }
}

bool TDBUsers::DeleteSecurityProfile(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.DeleteSecurityProfile";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  try {
    Execute("DELETE FROM VLMSecurityProfiles WHERE ProfileName=?;", {Profilename});
    return true;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    return false;
  }
}

SecurityArray TDBUsers::GetSecurityProfiles() {
  constexpr const char* kOperation = "TDBUsers.GetSecurityProfiles";
  WriteDebugLine(ESL_Debug, kOperation);
  try {
    SecurityArray result;
    Query("SELECT ProfileName, Description, Security FROM VLMSecurityProfiles;", {}, [&](const TStatement& aRow) {
      SecurityStructRecord profile;
      profile.ProfileName = aRow.ColumnText(0);
      profile.Description = aRow.ColumnText(1);
      DecodeSecurityProfileString(aRow.ColumnText(2), profile);
      result.Add(std::move(profile));
    });
    return result;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    throw;
  }
}

std::optional<SecurityStruct> TDBUsers::GetSecurityProfile(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.GetSecurityProfile";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  try {
    std::optional<SecurityStruct> result;
    Query("SELECT Description, Security FROM VLMSecurityProfiles WHERE ProfileName=?;", {Profilename},
          [&](const TStatement& aRow) {
            if (result) return;
            result.emplace();
            result->Item.ProfileName = Profilename;
            result->Item.Description = aRow.ColumnText(0);
            DecodeSecurityProfileString(aRow.ColumnText(1), result->Item);
          });
    return result;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    throw;
  }
}

// --- managed profiles: rows and links --------------------------------------------------

std::string TDBUsers::NewProfileGUID() {
  try {
    return NewGUID();
  } catch (const std::exception&) {
    // The secure source failed: decimal random numbers, cut to 32 characters.
    std::random_device device;
    std::mt19937 generator(device() ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> distribution(0, 2147483646);
    std::string guid;
    while (guid.size() < 32) guid += std::to_string(distribution(generator));
    guid.resize(32);
    return guid;
  }
}

std::string TDBUsers::InsertProfile(ProfileStruct& ProfileDetails) {
  constexpr const char* kOperation = "TDBUsers.InsertProfile";
  ProfileStructRecord& profile = ProfileDetails.Item;
  WriteDebugPair(ESL_Debug, kOperation, profile.ProfileName);
  if (IsBlank(profile.ProfileName)) {
    std::string message = "Profile name cannot be blank.";
    LogShort(kOperation, message, ESL_Error);
    return message;
  }
  profile.ProfileGUID = NewProfileGUID();
  try {
    Execute(
        "INSERT INTO VLMProfiles (Profilename, ProfileVersion, ProfileGUID, ImportSchedule, DeleteProfile, "
        "Description) VALUES (?, ?, ?, ?, ?, ?);",
        {profile.ProfileName, profile.ProfileVersion, profile.ProfileGUID, profile.ImportSchedule, 0,
         TDBValue::TextOrNull(profile.ProfileDesc)});
    return {};
  } catch (const std::exception& e) {
    return InsertFailure(kOperation, e, fmt::format("Duplicate profile name: {}", profile.ProfileName));
  }
}

std::string TDBUsers::GetProfileGUID(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.GetProfileGUID";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  try {
    std::string guid;
    bool first = true;
    Query("SELECT ProfileGUID FROM VLMProfiles WHERE Profilename=?;", {Profilename}, [&](const TStatement& aRow) {
      if (first) guid = aRow.ColumnText(0);
      first = false;
    });
    return guid;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    return {};
  }
}

std::string TDBUsers::MarkProfileForDeletion(const std::string& Profilename, bool MarkForDeletion) {
  constexpr const char* kOperation = "TDBUsers.MarkProfileForDeletion";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  try {
    const auto changed =
        Execute("UPDATE VLMProfiles SET DeleteProfile=? WHERE Profilename=?;", {MarkForDeletion, Profilename});
    if (changed > 0) return {};
    std::string message = fmt::format("Profile cannot be updated because it does not exist: {}", Profilename);
    LogShort(kOperation, message, ESL_Error);
    return message;
  } catch (const std::exception& e) {
    return UpdateFailure(kOperation, e);
  }
}

ProfileArray TDBUsers::GetManagedProfiles() {
  constexpr const char* kOperation = "TDBUsers.GetManagedProfiles";
  WriteDebugLine(ESL_Debug, kOperation);
  try {
    ProfileArray result;
    Query(
        "SELECT Profilename, ProfileVersion, ProfileGUID, ImportSchedule, DeleteProfile, Description FROM "
        "VLMProfiles;",
        {}, [&](const TStatement& aRow) {
          ProfileStructRecord profile;
          profile.ProfileName = aRow.ColumnText(0);
          profile.ProfileVersion = aRow.ColumnInt(1);
          profile.ProfileGUID = aRow.ColumnText(2);
          profile.ImportSchedule = aRow.ColumnInt(3) != 0;
          profile.DeleteProfile = aRow.ColumnInt(4) != 0;
          profile.ProfileDesc = aRow.ColumnText(5);
          result.Add(std::move(profile));
        });
    return result;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    throw;
  }
}

std::string TDBUsers::AddProfileToGroup(const std::string& Profilename, const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.AddProfileToGroup";
  WriteDebugTriple(ESL_Debug, kOperation, Profilename, Groupname);
  try {
    Execute("INSERT INTO VLMProfilesGroups (Profilename, Groupname) VALUES (?, ?);", {Profilename, Groupname});
    return {};
  } catch (const std::exception& e) {
    return InsertFailure(kOperation, e, fmt::format("Cannot create profile group relationship: {}", e.what()));
  }
}

bool TDBUsers::DeleteProfileFromGroup(const std::string& Profilename, const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.DeleteProfileFromGroup";
  WriteDebugTriple(ESL_Debug, kOperation, Profilename, Groupname);
  try {
    Execute("DELETE FROM VLMProfilesGroups WHERE Profilename=? and Groupname=?;", {Profilename, Groupname});
    return true;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    return false;
  }
}

bool TDBUsers::DeleteProfileFromGroups(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.DeleteProfileFromGroups";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  try {
    Execute("DELETE FROM VLMProfilesGroups WHERE Profilename=?;", {Profilename});
    return true;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    return false;
  }
}

StringsArray TDBUsers::ProfilesGroups(const std::string& Profilename) {
  WriteDebugPair(ESL_Debug, "TDBUsers.ProfilesGroups", Profilename);
  return QueryNames(*this, "TDBUsers.ProfilesGroups", "SELECT Groupname FROM VLMProfilesGroups WHERE Profilename=?;",
                    Profilename);
}

StringsArray TDBUsers::GroupsProfiles(const std::string& Groupname) {
  WriteDebugPair(ESL_Debug, "TDBUsers.GroupsProfiles", Groupname);
  return QueryNames(*this, "TDBUsers.GroupsProfiles", "SELECT Profilename FROM VLMProfilesGroups WHERE Groupname=?;",
                    Groupname);
}

StringsArray TDBUsers::UsersProfiles(const std::string& Username) {
  WriteDebugPair(ESL_Debug, "TDBUsers.UsersProfiles", Username);
  return QueryNames(*this, "TDBUsers.UsersProfiles",
                    "SELECT DISTINCT Profilename FROM VLMProfilesGroups WHERE Groupname IN (SELECT Groupname FROM "
                    "VLMUsersGroups WHERE Username=?);",
                    Username);
}

// --- managed profiles: files -----------------------------------------------------------

std::string TDBUsers::CheckProfileName(std::string_view aProfileName) {
  const auto refuse = [&](std::string_view aReason) {
    std::string shown(aProfileName);
    for (auto& c : shown)
      if (c == '\0') c = '?';
    return fmt::format("Invalid profile name [{}]: {}", shown, aReason);
  };
  if (IsBlank(aProfileName)) return "Profile name cannot be blank.";
  if (aProfileName.find('\0') != std::string_view::npos) return refuse("the name contains a NUL character");
  if (aProfileName.find_first_of("/\\") != std::string_view::npos)
    return refuse("the name must not contain a path delimiter");
  if (aProfileName == "." || aProfileName == "..") return refuse("the name must not refer to a folder");
  return {};
}

fs::path TDBUsers::ProfileFileName(std::string_view aProfileName, bool aTemporary) {
  if (std::string reason = CheckProfileName(aProfileName); !reason.empty()) throw std::invalid_argument(reason);
  // One temporary file per profile whatever the spelling of its name, as for the rows.
  if (aTemporary) return ServiceDataFolder() / kUploadsFolderName / LowerCaseASCII(aProfileName);
  return ServiceDataFolder() / kProfilesFolderName / std::string(aProfileName);
}

void TDBUsers::RemoveStaleUploads() {
  const fs::path folder = ServiceDataFolder() / kUploadsFolderName;
  std::error_code ec;
  std::uintmax_t removed = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    removed += fs::remove_all(it->path(), ignored);
  }
  if (removed > 0)
    LogShort("TDBUsers.RemoveStaleUploads",
             fmt::format("Removed {} temporary file(s) of uploads that did not end: {}", removed, folder.string()),
             ESL_Warning);
}

bool TDBUsers::DeleteProfileRow(const std::string& aOperation, const std::string& Profilename) {
  if (!DeleteProfileFromGroups(Profilename)) return false;
  try {
    Execute("DELETE FROM VLMProfiles WHERE Profilename=?;", {Profilename});
    return true;
  } catch (const std::exception& e) {
    LogFailure(aOperation, e);
    return false;
  }
}

bool TDBUsers::DeleteProfile(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.DeleteProfile";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  if (std::string reason = CheckProfileName(Profilename); !reason.empty()) {
    LogShort(kOperation, reason, ESL_Error);
    return false;
  }
  TProfileNameGuard guard(*this, Profilename);
  return DeleteProfileLocked(Profilename);
}

bool TDBUsers::DeleteProfileLocked(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.DeleteProfile";
  if (!DeleteProfileRow(kOperation, Profilename)) return false;
  // The file under any spelling of the name (names match without regard to case).
  for (const auto& file : FilesAnyCase(ProfileFileName(Profilename, false))) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      const int error = errno;
      LogShort(kOperation,
               fmt::format("Unable to delete file [{}]: {} ({})", file.string(), std::strerror(error), error),
               ESL_Error);
    }
  }
  return true;
}

std::string TDBUsers::UploadProfile(ProfileStruct& ProfileDetails, std::string_view Data, EUploadStatus PartStatus) {
  constexpr const char* kOperation = "TDBUsers.UploadProfile";
  const std::string name = ProfileDetails.Item.ProfileName;
  WriteDebugPair(ESL_Debug, kOperation, name);
  if (std::string reason = CheckProfileName(name); !reason.empty()) {
    LogShort(kOperation, reason, ESL_Error);
    return reason;
  }
  TProfileNameGuard guard(*this, name);
  const fs::path tempFile = ProfileFileName(name, true);
  try {
    int openFlags = 0;
    switch (PartStatus) {
      case EUSAbort:
        RemoveQuietly(tempFile);
        LogShort(kOperation, fmt::format("Profile [{}] upload was aborted by user: {}", name, tempFile.string()),
                 ESL_Warning);
        return {};
      case EUSPart:
      case EUSLastPart:
        if (std::error_code ec; !fs::is_regular_file(tempFile, ec)) {
          std::string message =
              fmt::format("The profile ({}) cannot be uploaded because the upload was not started correctly", name);
          LogShort(kOperation, fmt::format("{}: {}", message, tempFile.string()), ESL_Warning);
          return message;
        }
        openFlags = O_WRONLY | O_APPEND;
        break;
      case EUSFirstPart:
      case EUSFirstAndOnlyPart:
        MakePrivateFolder(tempFile.parent_path());
        openFlags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
      default: {
        std::string message = fmt::format("Unknown upload part status: {}", static_cast<int>(PartStatus));
        LogShort(kOperation, message, ESL_Error);
        return message;
      }
    }
    TFileHandle file = OpenFile(tempFile, openFlags);
    WriteAll(file.Fd(), Data);
    file.Close();
    if (PartStatus == EUSFirstAndOnlyPart || PartStatus == EUSLastPart) return PublishUpload(ProfileDetails, tempFile);
    return {};
  } catch (const std::exception& e) {
    // The upload is broken: its next part finds no file and says so.
    RemoveQuietly(tempFile);
    LogShort(kOperation, fmt::format("Unable to create/write to profile file [{}]: {}", tempFile.string(), e.what()),
             ESL_Error);
    return e.what();
  }
}

// Makes the uploaded file the profile's file. The row is re-created with a new GUID and
// the group links restored in one transaction, so no reader finds the profile missing
// and a failure leaves the previous publish as it was; the file is then renamed over
// the old one, so a download reads either the old or the new content, never none.
std::string TDBUsers::PublishUpload(ProfileStruct& ProfileDetails, const fs::path& aTempFile) {
  constexpr const char* kOperation = "TDBUsers.UploadProfile";
  const std::string name = ProfileDetails.Item.ProfileName;
  const fs::path finalFile = ProfileFileName(name, false);

  SyncFile(aTempFile);
  std::string message;
  ProfileStruct published = ProfileDetails;
  try {
    Transaction([&] {
      const StringsArray groups = ProfilesGroups(name);
      if (!DeleteProfileRow(kOperation, name)) {
        message = fmt::format("The profile ({}) entry cannot be deleted", name);
        LogShort(kOperation, message, ESL_Error);
        throw TRollback{};
      }
      message = InsertProfile(published);
      if (!message.empty()) throw TRollback{};
      for (const auto& group : groups) AddProfileToGroup(name, group);
    });
  } catch (const TRollback&) {
    RemoveQuietly(aTempFile);
    return message;
  }
  ProfileDetails.Item.ProfileGUID = published.Item.ProfileGUID;

  fs::create_directories(finalFile.parent_path());
  if (::rename(aTempFile.c_str(), finalFile.c_str()) != 0) {
    const int error = errno;
    message =
        fmt::format("The profile file cannot be renamed from [{}] to [{}]", aTempFile.string(), finalFile.string());
    LogShort(kOperation, fmt::format("{}: {}", message, std::strerror(error)), ESL_Error);
    RemoveQuietly(aTempFile);
    RemoveQuietly(finalFile);
    return message;
  }
  SyncFolder(finalFile.parent_path());
  // The previous file under another spelling of the name is replaced by this one.
  for (const auto& file : FilesAnyCase(finalFile))
    if (file.filename() != finalFile.filename()) RemoveQuietly(file);
  return {};
}

std::string TDBUsers::DownloadProfile(const std::string& Profilename, std::int64_t PartNum, std::int64_t PartSize) {
  constexpr const char* kOperation = "TDBUsers.DownloadProfile";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  if (std::string reason = CheckProfileName(Profilename); !reason.empty()) {
    LogShort(kOperation, reason, ESL_Error);
    return {};
  }
  fs::path file = ProfileFileName(Profilename, false);
  try {
    std::int64_t offset = 0;
    if (PartNum < 1 || PartSize < 0 || __builtin_mul_overflow(PartSize, PartNum - 1, &offset))
      throw std::invalid_argument(fmt::format("Invalid part {} of size {}", PartNum, PartSize));
    TFileHandle handle = OpenProfileForReading(ProfileFileName(Profilename, false), file);
    struct stat info {};
    if (::fstat(handle.Fd(), &info) != 0) RaiseSystemError(errno);
    const std::int64_t size = info.st_size;
    if (offset == size) return {};
    if (offset > size) throw std::out_of_range(fmt::format("Part {} starts beyond the end of the file", PartNum));
    const std::int64_t count = std::min(PartSize, size - offset);
    std::string part(static_cast<size_t>(count), '\0');
    size_t done = 0;
    while (done < part.size()) {
      const ssize_t got = ::pread(handle.Fd(), part.data() + done, part.size() - done, offset + std::int64_t(done));
      if (got < 0) {
        if (errno == EINTR) continue;
        RaiseSystemError(errno);
      }
      if (got == 0) throw std::runtime_error("The file ended before the part was read");
      done += static_cast<size_t>(got);
    }
    return part;
  } catch (const std::exception& e) {
    LogShort(kOperation, fmt::format("Unable to open/read from profile file [{}]: {}", file.string(), e.what()),
             ESL_Error);
    return {};
  }
}

std::int64_t TDBUsers::GetProfileSize(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.GetProfileSize";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  if (std::string reason = CheckProfileName(Profilename); !reason.empty()) {
    LogShort(kOperation, reason, ESL_Error);
    return -1;
  }
  fs::path file = ProfileFileName(Profilename, false);
  try {
    TFileHandle handle = OpenProfileForReading(ProfileFileName(Profilename, false), file);
    struct stat info {};
    if (::fstat(handle.Fd(), &info) != 0) RaiseSystemError(errno);
    return info.st_size;
  } catch (const std::exception& e) {
    LogShort(kOperation, fmt::format("Unable to open profile file [{}] to get size: {}", file.string(), e.what()),
             ESL_Error);
    return -1;
  }
}

// --- single instance and facade --------------------------------------------------------

namespace DBUsers {

void DBConnect(std::string& aError) {
  WriteDebugLine(ESL_Debug, "DBUsers.DBConnect");
  aError = gInstance.Connect();
  if (aError.empty()) TDBUsers::RemoveStaleUploads();
}

void DBDisconnect() {
  WriteDebugLine(ESL_Debug, "DBUsers.DBDisconnect");
  gInstance.Disconnect();
}

std::shared_ptr<TDBUsers> Instance() { return gInstance.Get(); }

}  // namespace DBUsers

namespace {

std::shared_ptr<TDBUsers> Store() { return gInstance.Require(kUsersDBFileName); }

}  // namespace

std::string TDBUsers2::PasswordMD5(const std::string& aClearPassword) { return PasswordHash(aClearPassword); }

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

bool TDBUsers2::VerifyUser(const std::string& Username, std::string& PasswordMD5, std::string& Roles,
                           std::optional<SecurityStruct>& Security) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.VerifyUser", Username);
  return Store()->VerifyUser(Username, PasswordMD5, Roles, Security);
}

bool TDBUsers2::UserLogin(const std::string& Username, const std::string& IPAddress) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.UserLogin", Username);
  return Store()->UserLogin(Username, IPAddress);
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

std::int64_t TDBUsers2::GetProfileSize(const std::string& Profilename) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.GetProfileSize", Profilename);
  return Store()->GetProfileSize(Profilename);
}

std::string TDBUsers2::GetProfileGUID(const std::string& Profilename) {
  WriteDebugPair(ESL_Debug, "TDBUsers2.GetProfileGUID", Profilename);
  return Store()->GetProfileGUID(Profilename);
}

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
