// The users store "users.db": management users, groups, security profiles, the links
// between users and groups, and the centrally managed backup profiles with their links
// to groups and their files in the folder "Profiles" of the service data folder.
//
// Text results are empty on success and otherwise carry a message for the caller;
// Boolean results are true on success. A full disk on an insert raises EVLMDiskFull.
// List queries log a failure and raise it again.
//
// Profile files: the final file of a profile bears the profile name (no extension). The
// file being uploaded lies in the folder "uploads" of the data folder (made 0700, emptied
// at every start), named after the profile name in lower case, where no profile's file
// can be; a failed upload removes it. Profile names match without regard to
// ASCII letter case, like the database rows, so the file of a profile is found whatever
// the spelling of the name asked for. A name that is not a plain file name ('/', '\',
// ".", "..", NUL, blank) never reaches the file system. Publishing an upload renames the
// uploaded file over the old one, so a reader always finds either the old or the new
// content; uploads, publishes and deletes of one profile name are serialised.
//
// On PostgreSQL (the setting "Database") the rows are in that database and so are the
// files: the tables VLMProfileFiles and VLMProfileUploads (users_tables.h), keyed as the
// files are named, so every node reads the same bytes. Uploads, downloads, their parts,
// limits and messages are the same; a publish replaces the file in the transaction that
// re-creates the row.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/roles.h"
#include "model/records.h"
#include "common/later.h"
#include "model/wrappers.h"
#include "service/stores/db_base.h"

namespace vlm {

inline constexpr const char* kUsersDBFileName = "users.db";
inline constexpr const char* kProfilesFolderName = "Profiles";
inline constexpr const char* kUploadsFolderName = "uploads";

inline constexpr const char* kAllAccessProfileName = "AllAccess";
inline constexpr const char* kAllAccessDescription = "Built-in all access security profile";

class TDBUsers : public TDBBase {
 public:
  TDBUsers();
  ~TDBUsers() override;

  // Creates the tables (when asked or when the file is new), upgrades a file that still
  // keeps clear-text passwords, and recreates the built-in "AllAccess" security profile
  // and, when there is no user at all, the "admin" user without password.
  std::string Connect(bool aCreateTables) override;

  // --- users ---
  std::string AddUser(const UserStruct& Details);
  std::string ModifyUser(const UserStruct& NewDetails);
  bool DeleteUser(const std::string& Username);
  UserArray GetUsers();
  // True when the user exists. PasswordMD5 and Roles are empty for NULL columns;
  // Security is empty when the user's security profile does not exist or could not be
  // read. On SQLite the rows are read through the reading connection (Reading()): the
  // last commit, so every change answered before the call, without waiting for a commit
  // in progress.
  bool VerifyUser(const std::string& Username, std::string& PasswordMD5, std::string& Roles,
                  std::optional<SecurityStruct>& Security);
  // Records the current UTC time and the address of a successful login.
  bool UserLogin(const std::string& Username, const std::string& IPAddress);
  // The same without holding the caller: the update joins the store's next group commit
  // and aThen gets the answer once the commit holding it is over (on the store's commit
  // thread).
  void UserLogin(const std::string& Username, const std::string& IPAddress, TThen<bool> aThen);

  // --- groups ---
  std::string AddGroup(const GroupStruct& Details);
  std::string ModifyGroup(const GroupStruct& NewDetails);
  bool DeleteGroup(const std::string& Groupname);
  GroupArray GetGroups();
  std::string AddUserToGroup(const std::string& Username, const std::string& Groupname);
  bool DeleteUserFromGroup(const std::string& Username, const std::string& Groupname);
  StringsArray UsersGroups(const std::string& Username);
  StringsArray GroupsUsers(const std::string& Groupname);

  // --- security profiles ---
  std::string AddSecurityProfile(const SecurityStruct& Details);
  std::string ModifySecurityProfile(const SecurityStruct& NewDetails);
  bool DeleteSecurityProfile(const std::string& Profilename);
  SecurityArray GetSecurityProfiles();
  // The profile named (ProfileName as the caller spelled it), or nothing; read where
  // VerifyUser reads.
  std::optional<SecurityStruct> GetSecurityProfile(const std::string& Profilename);

  // "*" for all access, else the letters CDMEIRGLPS of the rights that are set.
  static std::string CreateSecurityProfileString(const SecurityStructRecord& aSecurity);
  // Sets AllAccess and the ten rights of aSecurity from the stored text.
  static void DecodeSecurityProfileString(std::string_view aText, SecurityStructRecord& aSecurity);

  // --- managed profiles ---
  // One part of an upload. On a completed upload (first-and-only or last part)
  // ProfileDetails.Item.ProfileGUID carries the new GUID.
  std::string UploadProfile(ProfileStruct& ProfileDetails, std::string_view Data, EUploadStatus PartStatus);
  // Part PartNum (from 1) of PartSize bytes; empty at or after the end and on failure.
  std::string DownloadProfile(const std::string& Profilename, std::int64_t PartNum, std::int64_t PartSize);
  // The same part as the text aEncode makes of its bytes (of no bytes at or after the end
  // and on failure). The text of a part is kept with the open file and handed out again,
  // without a read, while the file under the name is the same one with the same size and
  // modification time, and until the profile is deleted or published anew; so aEncode
  // must make the same text of the same bytes every time.
  using TPartEncoder = std::function<std::string(std::string_view aBytes)>;
  std::shared_ptr<const std::string> DownloadProfileAs(const std::string& Profilename, std::int64_t PartNum,
                                                       std::int64_t PartSize, const TPartEncoder& aEncode);
  // Size of the profile's file in bytes, -1 on failure.
  std::int64_t GetProfileSize(const std::string& Profilename);
  // The stored GUID, empty when the profile does not exist.
  std::string GetProfileGUID(const std::string& Profilename);
  std::string MarkProfileForDeletion(const std::string& Profilename, bool MarkForDeletion);
  // Removes the profile's group links, its row and its file.
  bool DeleteProfile(const std::string& Profilename);
  ProfileArray GetManagedProfiles();
  // The JSON text of GetManagedProfiles' list. The text is kept and the same object handed
  // out again until the next write to the profiles' rows (WriteProfileRows).
  std::shared_ptr<const std::string> ManagedProfilesJSON();
  std::string AddProfileToGroup(const std::string& Profilename, const std::string& Groupname);
  bool DeleteProfileFromGroup(const std::string& Profilename, const std::string& Groupname);
  StringsArray ProfilesGroups(const std::string& Profilename);
  StringsArray GroupsProfiles(const std::string& Groupname);
  // The distinct managed profiles linked to any group of the user.
  StringsArray UsersProfiles(const std::string& Username);

  // Inserts the profile's row with a new GUID (written back into ProfileDetails).
  std::string InsertProfile(ProfileStruct& ProfileDetails);

  // Link removal used by the deletes above; true unless the statement failed.
  bool DeleteUserFromGroups(const std::string& Username);
  bool DeleteUsersFromGroup(const std::string& Groupname);
  bool DeleteProfilesFromGroup(const std::string& Groupname);
  bool DeleteProfileFromGroups(const std::string& Profilename);

  // Empty when aProfileName is a plain file name, else the reason it is refused.
  static std::string CheckProfileName(std::string_view aProfileName);
  // The path "<data folder>Profiles/<name>", or for the upload's temporary file
  // "<data folder>uploads/<name in lower case>". Raises std::invalid_argument with the
  // reason when the name is refused.
  static std::filesystem::path ProfileFileName(std::string_view aProfileName, bool aTemporary);
  // Removes the temporary files of uploads that never ended (at every server start); on
  // PostgreSQL the uploads whose last part came more than a day ago.
  void RemoveStaleUploads();

  // A new profile GUID: 32 upper-case hexadecimal digits.
  static std::string NewProfileGUID();

 private:
  struct TNameLock;
  // Serialises uploads, publishes and deletes of one profile name (any letter case).
  class TProfileNameGuard {
   public:
    TProfileNameGuard(TDBUsers& aOwner, std::string_view aProfileName);
    ~TProfileNameGuard();
    TProfileNameGuard(const TProfileNameGuard&) = delete;
    TProfileNameGuard& operator=(const TProfileNameGuard&) = delete;

   private:
    TDBUsers& FOwner;
    std::string FKey;
    std::shared_ptr<TNameLock> FLock;
  };

  void CreateTables();
  void EncodePasswords();
  void EnsureAllAccessProfile();
  void EnsureAdminUser();
  // The row-and-links part of DeleteProfile, without touching the file.
  bool DeleteProfileRow(const std::string& aOperation, const std::string& Profilename);
  bool DeleteProfileLocked(const std::string& Profilename);
  // Where the upload of a profile, and the file of a profile, are kept (for messages).
  std::string UploadPlace(std::string_view aProfileName) const;
  std::string FilePlace(std::string_view aProfileName) const;
  // The upload's content: started anew with aData, or aData appended (false when no
  // upload was started), or removed (never raises).
  void StartUpload(std::string_view aProfileName, std::string_view aData);
  bool AppendToUpload(std::string_view aProfileName, std::string_view aData);
  void RemoveUpload(std::string_view aProfileName) noexcept;
  std::string PublishUpload(ProfileStruct& ProfileDetails);
  // A download's part: its bytes, or the text *aEncode makes of them when aEncode is given;
  // with no bytes (at or after the end, on failure) the text made of none.
  std::shared_ptr<const std::string> DownloadPart(const std::string& Profilename, std::int64_t PartNum,
                                                  std::int64_t PartSize, const TPartEncoder* aEncode);
  // The bytes of a download's part from aOffset (PartLength tells how many), as DownloadPart
  // makes them, or null when the part has none; aPlace is set to where they were read.
  std::shared_ptr<const std::string> ReadProfilePart(const std::string& aProfileName, std::int64_t aPartNum,
                                                     std::int64_t aOffset, std::int64_t aPartSize, std::string& aPlace,
                                                     const TPartEncoder* aEncode);
  std::int64_t ProfileFileSize(const std::string& aProfileName, std::string& aPlace);
  // GetManagedProfiles' read of the rows, without its trace line.
  ProfileArray ReadManagedProfiles();
  // Every write to the profiles' rows (VLMProfiles) goes through here: under the store's
  // lock it runs the statement and then counts a new generation of the rows, which ends
  // the listing ManagedProfilesJSON keeps. A write made elsewhere (another service on the
  // same tables) must count a generation here too before the listing may be kept.
  std::int64_t WriteProfileRows(std::string_view aSQL, std::span<const TDBValue> aParams);

  std::atomic<std::uint64_t> FProfilesGeneration{0};
  // The listing kept by ManagedProfilesJSON and the generation of the rows it shows.
  std::mutex FListingLock;
  std::shared_ptr<const std::string> FListing;
  std::uint64_t FListingGeneration = 0;

  std::mutex FNameLocksGuard;
  std::unordered_map<std::string, std::shared_ptr<TNameLock>> FNameLocks;
};

// The single instance of the users store for the running server.
namespace DBUsers {
void DBConnect(std::string& aError);
void DBDisconnect();
// The connected instance, or null (tests and the backup use it).
std::shared_ptr<TDBUsers> Instance();
}  // namespace DBUsers

// The facade through which the remote functions reach the single users store. Every
// call raises "Database not connected: users.db" when the store is not connected.
class TDBUsers2 {
 public:
  // The stored form of a password: 32 upper-case hexadecimal digits, empty for the empty
  // password.
  static std::string PasswordMD5(const std::string& aClearPassword);

  static std::string AddUser(const UserStruct& Details);
  static std::string ModifyUser(const UserStruct& NewDetails);
  static bool DeleteUser(const std::string& Username);
  static UserArray GetUsers();
  static bool VerifyUser(const std::string& Username, std::string& PasswordMD5, std::string& Roles,
                         std::optional<SecurityStruct>& Security);
  static bool UserLogin(const std::string& Username, const std::string& IPAddress);
  static void UserLogin(const std::string& Username, const std::string& IPAddress, TThen<bool> aThen);

  static std::string AddGroup(const GroupStruct& Details);
  static std::string ModifyGroup(const GroupStruct& NewDetails);
  static bool DeleteGroup(const std::string& Groupname);
  static GroupArray GetGroups();
  static std::string AddUserToGroup(const std::string& Username, const std::string& Groupname);
  static bool DeleteUserFromGroup(const std::string& Username, const std::string& Groupname);
  static StringsArray UsersGroups(const std::string& Username);
  static StringsArray GroupsUsers(const std::string& Groupname);

  static std::string AddSecurityProfile(const SecurityStruct& Details);
  static std::string ModifySecurityProfile(const SecurityStruct& NewDetails);
  static bool DeleteSecurityProfile(const std::string& Profilename);
  static SecurityArray GetSecurityProfiles();

  static std::string UploadProfile(ProfileStruct& ProfileDetails, std::string_view Data, EUploadStatus PartStatus);
  static std::string DownloadProfile(const std::string& Profilename, std::int64_t PartNum, std::int64_t PartSize);
  static std::shared_ptr<const std::string> DownloadProfileAs(const std::string& Profilename, std::int64_t PartNum,
                                                              std::int64_t PartSize,
                                                              const TDBUsers::TPartEncoder& aEncode);
  static std::int64_t GetProfileSize(const std::string& Profilename);
  static std::string GetProfileGUID(const std::string& Profilename);
  static std::string MarkProfileForDeletion(const std::string& Profilename, bool MarkForDeletion);
  static bool DeleteProfile(const std::string& Profilename);
  static ProfileArray GetManagedProfiles();
  static std::shared_ptr<const std::string> ManagedProfilesJSON();
  static std::string AddProfileToGroup(const std::string& Profilename, const std::string& Groupname);
  static bool DeleteProfileFromGroup(const std::string& Profilename, const std::string& Groupname);
  static StringsArray ProfilesGroups(const std::string& Profilename);
  static StringsArray GroupsProfiles(const std::string& Groupname);
  static StringsArray UsersProfiles(const std::string& Username);
};

}  // namespace vlm
