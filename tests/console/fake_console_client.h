// An in-process service for the window tests: the lists a window shows are kept in
// memory, the answers the windows show are worded as the service words them, and every
// operation called is counted. What a test does not set up is refused with an error.
#pragma once

#include "console/client/console_client.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlm::test {

class TFakeConsoleClient : public IConsoleClient {
 public:
  TConnectionDetails Details{"fake.example.org", 8100, false};
  bool Admin = true;
  std::string SessionID = "fake-session";
  std::vector<HostnameStructRecord> Hostnames;
  std::vector<IPAddressStructRecord> IPAddresses;
  std::vector<GroupStructRecord> Groups;
  std::vector<UserStructRecord> Users;
  std::vector<SecurityStructRecord> SecurityProfiles;
  std::vector<ProfileStructRecord> Profiles;
  std::vector<UniqueLYNXStructRecord> Agents;
  std::vector<SessionStructRecord> Sessions;
  std::vector<StatusStructRecord> Status;
  std::vector<HistoryStructRecord> History;
  std::vector<AuditStructRecord> Audit;
  std::vector<FleetHealthStructRecord> FleetHealth;
  // The operations called, in order.
  QStringList Calls;
  // Runs before each operation (a test may throw from it to make the operation fail).
  std::function<void(const QString& aOperation)> BeforeCall;

  const TConnectionDetails& ConDetails() const override { return Details; }
  bool IsAdmin() const override { return Admin; }
  LoginResultRecord Login(const std::string&, const std::string&) override { Unsupported("Login"); }
  void Logout() override { Unsupported("Logout"); }
  std::string RestartService() override { Unsupported("RestartService"); }
  bool BackupDatabase() override { Unsupported("BackupDatabase"); }
  VersionRecord Version() override { Unsupported("Version"); }
  ConfigStructRecord GetConfig(bool) override { Unsupported("GetConfig"); }
  bool SetConfig(const ConfigStructRecord&) override { Unsupported("SetConfig"); }
  std::string MySessionID() override {
    Called("MySessionID");
    return SessionID;
  }
  SessionArray GetSessions() override { return List<SessionArray>("GetSessions", Sessions); }
  AuditArray GetAudit(int64_t, int64_t, const std::string&, int64_t) override {
    return List<AuditArray>("GetAudit", Audit);
  }
  FleetHealthArray GetFleetHealth(int64_t) override { return List<FleetHealthArray>("GetFleetHealth", FleetHealth); }
  std::string AddHostname(const HostnameStructRecord& aDetails) override {
    Called("AddHostname");
    // Host names are compared without regard to case, as the service does.
    const QString name = QString::fromStdString(aDetails.Hostname);
    for (const HostnameStructRecord& h : Hostnames) {
      if (QString::fromStdString(h.Hostname).compare(name, Qt::CaseInsensitive) == 0) {
        return "Duplicate hostname: " + aDetails.Hostname;
      }
    }
    Hostnames.push_back(aDetails);
    return {};
  }
  void DeleteHostname(const std::string& aHostname) override {
    Called("DeleteHostname");
    std::erase_if(Hostnames, [&](const HostnameStructRecord& h) { return h.Hostname == aHostname; });
  }
  bool HostnameCanAccess(const std::string&) override { Unsupported("HostnameCanAccess"); }
  HostnameArray GetHostnames() override { return List<HostnameArray>("GetHostnames", Hostnames); }
  std::string AddIP(const IPAddressStructRecord& aDetails) override {
    Called("AddIP");
    for (const IPAddressStructRecord& ip : IPAddresses) {
      if (ip.IPAddress == aDetails.IPAddress) return "Duplicate IP address: " + aDetails.IPAddress;
    }
    IPAddresses.push_back(aDetails);
    return {};
  }
  void DeleteIP(const std::string& aIPAddress) override {
    Called("DeleteIP");
    std::erase_if(IPAddresses, [&](const IPAddressStructRecord& ip) { return ip.IPAddress == aIPAddress; });
  }
  bool IPCanAccess(const std::string&) override { Unsupported("IPCanAccess"); }
  IPAddressArray GetIPAddresses() override { return List<IPAddressArray>("GetIPAddresses", IPAddresses); }
  std::string AddStatus(EStatusLevels, const std::string&) override { Unsupported("AddStatus"); }
  StatusArray GetStatus(int64_t, int64_t, ETimeLevel, EStatusLevels, EStatusLevels) override {
    return List<StatusArray>("GetStatus", Status);
  }
  void DeleteStatus(int64_t, ETimeLevel) override { Unsupported("DeleteStatus"); }
  std::string AddHistory(const HistoryStructRecord&) override { Unsupported("AddHistory"); }
  HistoryArray GetHistory(int64_t, int64_t, ETimeLevel, const std::string&, const std::string&) override {
    return List<HistoryArray>("GetHistory", History);
  }
  void DeleteHistory(int64_t, ETimeLevel, const std::string&, const std::string&) override {
    Unsupported("DeleteHistory");
  }
  UserArray GetUsernames() override { return List<UserArray>("GetUsernames", Users); }
  ProfileArray GetProfileNames() override { return List<ProfileArray>("GetProfileNames", Profiles); }
  UniqueLYNXArray GetUniqueLYNX() override { return List<UniqueLYNXArray>("GetUniqueLYNX", Agents); }
  bool DeleteUniqueLYNX(const std::string&) override { Unsupported("DeleteUniqueLYNX"); }
  std::string EditUniqueLYNX(const std::string&, const std::string&) override { Unsupported("EditUniqueLYNX"); }
  NewLYNXVersionRecord CheckForNewLYNXVersion() override { Unsupported("CheckForNewLYNXVersion"); }
  void DownloadNewVersionOrIgnore(const std::string&) override { Unsupported("DownloadNewVersionOrIgnore"); }
  std::string AddGroup(const GroupStructRecord&) override { Unsupported("AddGroup"); }
  std::string AddProfileToGroup(const std::string&, const std::string&) override { Unsupported("AddProfileToGroup"); }
  std::string AddSecurityProfile(const SecurityStructRecord&) override { Unsupported("AddSecurityProfile"); }
  std::string AddUser(const UserStructRecord&) override { Unsupported("AddUser"); }
  std::string AddUserToGroup(const std::string&, const std::string&) override { Unsupported("AddUserToGroup"); }
  bool DeleteGroup(const std::string&) override { Unsupported("DeleteGroup"); }
  bool DeleteProfile(const std::string&) override { Unsupported("DeleteProfile"); }
  bool DeleteProfileFromGroup(const std::string&, const std::string&) override {
    Unsupported("DeleteProfileFromGroup");
  }
  bool DeleteSecurityProfile(const std::string&) override { Unsupported("DeleteSecurityProfile"); }
  bool DeleteUser(const std::string&) override { Unsupported("DeleteUser"); }
  bool DeleteUserFromGroup(const std::string&, const std::string&) override { Unsupported("DeleteUserFromGroup"); }
  rpc::Bytes DownloadProfile(const std::string&, int32_t, int64_t) override { Unsupported("DownloadProfile"); }
  GroupArray GetGroups() override { return List<GroupArray>("GetGroups", Groups); }
  ProfileArray GetManagedProfiles() override { return List<ProfileArray>("GetManagedProfiles", Profiles); }
  std::string GetProfileGUID(const std::string&) override { Unsupported("GetProfileGUID"); }
  int64_t GetProfileSize(const std::string&) override { Unsupported("GetProfileSize"); }
  SecurityArray GetSecurityProfiles() override { return List<SecurityArray>("GetSecurityProfiles", SecurityProfiles); }
  UserArray GetUsers() override { return List<UserArray>("GetUsers", Users); }
  StringsArray GroupsProfiles(const std::string&) override {
    return List<StringsArray>("GroupsProfiles", std::vector<std::string>{});
  }
  StringsArray GroupsUsers(const std::string&) override {
    return List<StringsArray>("GroupsUsers", std::vector<std::string>{});
  }
  std::string MarkProfileForDeletion(const std::string&, bool) override { Unsupported("MarkProfileForDeletion"); }
  std::string ModifyGroup(const GroupStructRecord&) override { Unsupported("ModifyGroup"); }
  std::string ModifySecurityProfile(const SecurityStructRecord&) override { Unsupported("ModifySecurityProfile"); }
  std::string ModifyUser(const UserStructRecord&) override { Unsupported("ModifyUser"); }
  StringsArray ProfilesGroups(const std::string&) override {
    return List<StringsArray>("ProfilesGroups", std::vector<std::string>{});
  }
  std::string UploadProfile(ProfileStructRecord&, const rpc::Bytes&, EUploadStatus) override {
    Unsupported("UploadProfile");
  }
  StringsArray UsersGroups(const std::string&) override {
    return List<StringsArray>("UsersGroups", std::vector<std::string>{});
  }
  StringsArray UsersProfiles2(const std::string&) override { Unsupported("UsersProfiles2"); }
  StringsArray UsersProfiles() override { Unsupported("UsersProfiles"); }

 private:
  void Called(const char* aOperation) {
    Calls << QString::fromLatin1(aOperation);
    if (BeforeCall) BeforeCall(Calls.last());
  }
  template <class A, class T>
  A List(const char* aOperation, const std::vector<T>& aItems) {
    Called(aOperation);
    A list;
    list.Items() = aItems;
    return list;
  }
  [[noreturn]] void Unsupported(const char* aOperation) {
    Called(aOperation);
    throw std::runtime_error(std::string(aOperation) + " is not served by the fake service");
  }
};

}  // namespace vlm::test
