#pragma once

#include "model/records.h"
#include "model/rpc_value.h"
#include "model/wrappers.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vlm {

// Where the console finds a service.
struct TConnectionDetails {
  std::string Hostname;
  int32_t Port = 8100;
  bool UseTLS = false;  // HTTPS instead of plain HTTP
};

// A call that failed for a reason the administrator already knows: a wait cancelled by
// the administrator, or a lost connection that the console reports once by itself (to
// whoever listens to ConnectionLost). The message says what happened; the console's
// boxes do not show it again.
class ECallAbandoned : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the windows ask of a service: one typed operation per remote function. Each
// raises std::runtime_error with the message to show when it fails. The console's
// connection (TClientDataModule) calls the service; tests put an in-process one in its
// place.
class IConsoleClient {
 public:
  virtual ~IConsoleClient() = default;

  virtual const TConnectionDetails& ConDetails() const = 0;
  // The role of the last successful login: what it may use is decided from this.
  virtual bool IsAdmin() const = 0;

  virtual LoginResultRecord Login(const std::string& aUsername, const std::string& aPassword) = 0;
  virtual void Logout() = 0;
  virtual std::string RestartService() = 0;
  virtual bool BackupDatabase() = 0;

  virtual VersionRecord Version() = 0;
  virtual ConfigStructRecord GetConfig(bool aRuntime) = 0;
  virtual bool SetConfig(const ConfigStructRecord& aNewConfig) = 0;
  virtual std::string MySessionID() = 0;
  virtual SessionArray GetSessions() = 0;
  // The audit trail from one instant to another (epoch milliseconds; 0 leaves that end
  // open), of one user or (empty) everybody, capped at aMaxRecords (below 1: no cap).
  virtual AuditArray GetAudit(int64_t aFromEpochMs, int64_t aToEpochMs, const std::string& aUser,
                              int64_t aMaxRecords) = 0;
  // The health of every computer and profile pair of the run history, capped at
  // aMaxRecords pairs (below 1: no cap; a capped list ends with the limit marker entry).
  virtual FleetHealthArray GetFleetHealth(int64_t aMaxRecords) = 0;

  virtual std::string AddHostname(const HostnameStructRecord& aDetails) = 0;
  virtual void DeleteHostname(const std::string& aHostname) = 0;
  virtual bool HostnameCanAccess(const std::string& aHostname) = 0;
  virtual HostnameArray GetHostnames() = 0;
  virtual std::string AddIP(const IPAddressStructRecord& aDetails) = 0;
  virtual void DeleteIP(const std::string& aIPAddress) = 0;
  virtual bool IPCanAccess(const std::string& aIPAddress) = 0;
  virtual IPAddressArray GetIPAddresses() = 0;

  virtual std::string AddStatus(EStatusLevels aLevel, const std::string& aMsg) = 0;
  virtual StatusArray GetStatus(int64_t aLimit, int64_t aTimeOffset, ETimeLevel aTimeType, EStatusLevels aMinLevel,
                                EStatusLevels aMaxLevel) = 0;
  virtual void DeleteStatus(int64_t aTimeOffset, ETimeLevel aTimeType) = 0;
  virtual std::string AddHistory(const HistoryStructRecord& aDetails) = 0;
  virtual HistoryArray GetHistory(int64_t aLimit, int64_t aTimeOffset, ETimeLevel aTimeType,
                                  const std::string& aLoginUsername, const std::string& aProfileName) = 0;
  virtual void DeleteHistory(int64_t aTimeOffset, ETimeLevel aTimeType, const std::string& aLoginUsername,
                             const std::string& aProfileName) = 0;
  virtual UserArray GetUsernames() = 0;
  virtual ProfileArray GetProfileNames() = 0;

  virtual UniqueLYNXArray GetUniqueLYNX() = 0;
  virtual bool DeleteUniqueLYNX(const std::string& aUniqueID) = 0;
  virtual std::string EditUniqueLYNX(const std::string& aUniqueID, const std::string& aUserDescr) = 0;
  virtual NewLYNXVersionRecord CheckForNewLYNXVersion() = 0;
  virtual void DownloadNewVersionOrIgnore(const std::string& aIgnoreVersion) = 0;

  virtual std::string AddGroup(const GroupStructRecord& aDetails) = 0;
  virtual std::string AddProfileToGroup(const std::string& aProfileName, const std::string& aGroupName) = 0;
  virtual std::string AddSecurityProfile(const SecurityStructRecord& aDetails) = 0;
  virtual std::string AddUser(const UserStructRecord& aDetails) = 0;
  virtual std::string AddUserToGroup(const std::string& aUsername, const std::string& aGroupname) = 0;
  virtual bool DeleteGroup(const std::string& aGroupname) = 0;
  virtual bool DeleteProfile(const std::string& aProfilename) = 0;
  virtual bool DeleteProfileFromGroup(const std::string& aProfilename, const std::string& aGroupname) = 0;
  virtual bool DeleteSecurityProfile(const std::string& aSecurityProfName) = 0;
  virtual bool DeleteUser(const std::string& aUsername) = 0;
  virtual bool DeleteUserFromGroup(const std::string& aUsername, const std::string& aGroupname) = 0;
  virtual rpc::Bytes DownloadProfile(const std::string& aProfileName, int32_t aPartNum, int64_t aPartSize) = 0;
  virtual GroupArray GetGroups() = 0;
  virtual ProfileArray GetManagedProfiles() = 0;
  virtual std::string GetProfileGUID(const std::string& aProfileName) = 0;
  virtual int64_t GetProfileSize(const std::string& aProfileName) = 0;
  virtual SecurityArray GetSecurityProfiles() = 0;
  virtual UserArray GetUsers() = 0;
  virtual StringsArray GroupsProfiles(const std::string& aGroupname) = 0;
  virtual StringsArray GroupsUsers(const std::string& aGroupname) = 0;
  virtual std::string MarkProfileForDeletion(const std::string& aProfilename, bool aDelete) = 0;
  virtual std::string ModifyGroup(const GroupStructRecord& aDetails) = 0;
  virtual std::string ModifySecurityProfile(const SecurityStructRecord& aDetails) = 0;
  virtual std::string ModifyUser(const UserStructRecord& aDetails) = 0;
  virtual StringsArray ProfilesGroups(const std::string& aProfileName) = 0;
  // Sends one part of a profile; the service's profile record replaces aProfileDetails.
  virtual std::string UploadProfile(ProfileStructRecord& aProfileDetails, const rpc::Bytes& aData,
                                    EUploadStatus aPartStatus) = 0;
  virtual StringsArray UsersGroups(const std::string& aUsername) = 0;
  virtual StringsArray UsersProfiles2(const std::string& aUsername) = 0;
  virtual StringsArray UsersProfiles() = 0;
};

// The service a window works with; throws when the console is not connected.
IConsoleClient& ConnectedService(IConsoleClient* aService);

}  // namespace vlm
