// An in-process service for the window tests. It keeps in memory what the windows list
// and change, and answers the way the service does for what a window sees: an add, an
// edit or a delete shows in the next listing, names are compared without regard to
// letter case, refusals are worded as the service words them, and a login that is not
// an administrator is refused the administrators' functions. A test can make the next
// call fail with a text of its choice, or be abandoned (ECallAbandoned, as after a
// cancelled wait or a lost connection). Every operation called is counted in Calls.
// (Waits and their cancelling are the connection's, tested against it.)
#pragma once

#include "console/client/console_client.h"
#include "model/wire_contract.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vlm::test {

class TFakeConsoleClient : public IConsoleClient {
 public:
  // ---- what the service holds ----
  TConnectionDetails Details{"fake.example.org", 8100, false};
  // The role of the login: false refuses the administrators' functions as the service does.
  bool Admin = true;
  // Who is logged in (UsersProfiles answers for him).
  std::string LoginName = "admin";
  std::string SessionID = "fake-session";
  std::vector<HostnameStructRecord> Hostnames;
  std::vector<IPAddressStructRecord> IPAddresses;
  std::vector<GroupStructRecord> Groups;
  std::vector<UserStructRecord> Users;  // MD5Password holds the stored hash
  std::vector<SecurityStructRecord> SecurityProfiles;
  std::vector<ProfileStructRecord> Profiles;
  // The published profile files by profile name; a profile without one has no size.
  std::map<std::string, rpc::Bytes> ProfileFiles;
  // The group links: (user, group) and (profile, group).
  std::vector<std::pair<std::string, std::string>> UserGroups;
  std::vector<std::pair<std::string, std::string>> ProfileGroups;
  std::vector<UniqueLYNXStructRecord> Agents;
  std::vector<SessionStructRecord> Sessions;
  std::vector<StatusStructRecord> Status;  // StatusTime in UTC, as the service keeps it
  std::vector<HistoryStructRecord> History;
  std::vector<AuditStructRecord> Audit;  // AuditTime in UTC
  std::vector<FleetHealthStructRecord> FleetHealth;
  // "GetConfig" answers SavedConfig, or RuntimeConfig with Runtime true; "SetConfig"
  // changes the saved one only, as the service's settings file.
  ConfigStructRecord SavedConfig;
  ConfigStructRecord RuntimeConfig;
  VersionRecord ServiceVersion{2, 0, 0, 1};
  NewLYNXVersionRecord NewLYNXVersion;
  std::string IgnoredLYNXVersion;
  std::string RestartAnswer;
  int Restarts = 0;
  bool LoggedOut = false;

  // ---- what the test sees and steers ----
  // The operations called, in order.
  QStringList Calls;
  // Runs before each operation (a test may throw from it to make the operation fail).
  std::function<void(const QString& aOperation)> BeforeCall;

  // The administrator "admin" without a password and the security profile "AllAccess",
  // as a new service has them.
  TFakeConsoleClient& WithDefaults();
  // The next call of aOperation (of any operation when empty) raises std::runtime_error
  // with aMessage.
  void FailNext(const QString& aOperation, const std::string& aMessage);
  // The next call of aOperation (of any when empty) raises ECallAbandoned: the wait was
  // cancelled or the connection was lost, and the administrator has been told already.
  void AbandonNext(const QString& aOperation, const std::string& aMessage = "Call to the service was cancelled");
  // The text a refusal of the service reads as in the console ("Call failed: Server
  // exception: ...").
  static std::string ServiceError(const std::string& aMessage);
  // Whether a login with these credentials succeeds (changes nothing).
  bool Accepts(const std::string& aUsername, const std::string& aPassword) const;
  // Lookups by name, ignoring case (nullptr when there is none).
  UserStructRecord* FindUser(const std::string& aName);
  GroupStructRecord* FindGroup(const std::string& aName);
  SecurityStructRecord* FindSecurityProfile(const std::string& aName);
  ProfileStructRecord* FindProfile(const std::string& aName);
  UniqueLYNXStructRecord* FindAgent(const std::string& aUniqueID);

  // ---- IConsoleClient ----
  const TConnectionDetails& ConDetails() const override { return Details; }
  bool IsAdmin() const override { return Admin; }
  LoginResultRecord Login(const std::string& aUsername, const std::string& aPassword) override;
  void Logout() override;
  std::string RestartService() override;
  bool BackupDatabase() override;

  VersionRecord Version() override;
  ConfigStructRecord GetConfig(bool aRuntime) override;
  bool SetConfig(const ConfigStructRecord& aNewConfig) override;
  std::string MySessionID() override;
  SessionArray GetSessions() override;
  AuditArray GetAudit(int64_t aFromEpochMs, int64_t aToEpochMs, const std::string& aUser, int64_t aMaxRecords) override;
  FleetHealthArray GetFleetHealth(int64_t aMaxRecords) override;

  std::string AddHostname(const HostnameStructRecord& aDetails) override;
  void DeleteHostname(const std::string& aHostname) override;
  bool HostnameCanAccess(const std::string& aHostname) override;
  HostnameArray GetHostnames() override;
  std::string AddIP(const IPAddressStructRecord& aDetails) override;
  void DeleteIP(const std::string& aIPAddress) override;
  bool IPCanAccess(const std::string& aIPAddress) override;
  IPAddressArray GetIPAddresses() override;

  std::string AddStatus(EStatusLevels aLevel, const std::string& aMsg) override;
  StatusArray GetStatus(int64_t aLimit, int64_t aTimeOffset, ETimeLevel aTimeType, EStatusLevels aMinLevel,
                        EStatusLevels aMaxLevel) override;
  void DeleteStatus(int64_t aTimeOffset, ETimeLevel aTimeType) override;
  std::string AddHistory(const HistoryStructRecord& aDetails) override;
  HistoryArray GetHistory(int64_t aLimit, int64_t aTimeOffset, ETimeLevel aTimeType, const std::string& aLoginUsername,
                          const std::string& aProfileName) override;
  void DeleteHistory(int64_t aTimeOffset, ETimeLevel aTimeType, const std::string& aLoginUsername,
                     const std::string& aProfileName) override;
  UserArray GetUsernames() override;
  ProfileArray GetProfileNames() override;

  UniqueLYNXArray GetUniqueLYNX() override;
  bool DeleteUniqueLYNX(const std::string& aUniqueID) override;
  std::string EditUniqueLYNX(const std::string& aUniqueID, const std::string& aUserDescr) override;
  NewLYNXVersionRecord CheckForNewLYNXVersion() override;
  void DownloadNewVersionOrIgnore(const std::string& aIgnoreVersion) override;

  std::string AddGroup(const GroupStructRecord& aDetails) override;
  std::string AddProfileToGroup(const std::string& aProfileName, const std::string& aGroupName) override;
  std::string AddSecurityProfile(const SecurityStructRecord& aDetails) override;
  std::string AddUser(const UserStructRecord& aDetails) override;
  std::string AddUserToGroup(const std::string& aUsername, const std::string& aGroupname) override;
  bool DeleteGroup(const std::string& aGroupname) override;
  bool DeleteProfile(const std::string& aProfilename) override;
  bool DeleteProfileFromGroup(const std::string& aProfilename, const std::string& aGroupname) override;
  bool DeleteSecurityProfile(const std::string& aSecurityProfName) override;
  bool DeleteUser(const std::string& aUsername) override;
  bool DeleteUserFromGroup(const std::string& aUsername, const std::string& aGroupname) override;
  rpc::Bytes DownloadProfile(const std::string& aProfileName, int32_t aPartNum, int64_t aPartSize) override;
  GroupArray GetGroups() override;
  ProfileArray GetManagedProfiles() override;
  std::string GetProfileGUID(const std::string& aProfileName) override;
  int64_t GetProfileSize(const std::string& aProfileName) override;
  SecurityArray GetSecurityProfiles() override;
  UserArray GetUsers() override;
  StringsArray GroupsProfiles(const std::string& aGroupname) override;
  StringsArray GroupsUsers(const std::string& aGroupname) override;
  std::string MarkProfileForDeletion(const std::string& aProfilename, bool aDelete) override;
  std::string ModifyGroup(const GroupStructRecord& aDetails) override;
  std::string ModifySecurityProfile(const SecurityStructRecord& aDetails) override;
  std::string ModifyUser(const UserStructRecord& aDetails) override;
  StringsArray ProfilesGroups(const std::string& aProfileName) override;
  std::string UploadProfile(ProfileStructRecord& aProfileDetails, const rpc::Bytes& aData,
                            EUploadStatus aPartStatus) override;
  StringsArray UsersGroups(const std::string& aUsername) override;
  StringsArray UsersProfiles2(const std::string& aUsername) override;
  StringsArray UsersProfiles() override;

 private:
  struct TPlannedCall {
    QString Operation;  // empty: any
    bool Abandon = false;
    std::string Message;
  };

  // Counts the call, runs what a test planned for it, and refuses it as the service
  // does when the login may not use aFunction.
  void Called(const wire::Function& aFunction, const char* aOperation = nullptr);
  StringsArray ProfilesOf(const std::string& aUsername) const;

  std::deque<TPlannedCall> FPlanned;
  ProfileStructRecord FUpload;
  rpc::Bytes FUploadData;
  bool FUploading = false;
};

}  // namespace vlm::test
