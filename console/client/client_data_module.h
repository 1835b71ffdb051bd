#pragma once

#include "model/records.h"
#include "model/rpc_value.h"
#include "model/wire_contract.h"
#include "model/wrappers.h"

#include <QObject>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QAbstractSocket;
class QNetworkAccessManager;
class QNetworkReply;
class QSslSocket;
class QTimer;

namespace vlm {

// Where the console finds a service.
struct TConnectionDetails {
  std::string Hostname;
  int32_t Port = 8100;
  bool UseTLS = false;  // HTTPS instead of plain HTTP
};

// Over TLS the service's certificate must be vouched for by a trusted authority, or be
// the one the administrator trusted for this host and port (console/certificate_trust.h):
// connecting asks about a certificate seen for the first time and refuses one that
// changed, with the reason as the connect error.

// The console's connection to one service and one login. Every typed operation sends
// one remote-function call, waits for its reply while the event loop keeps running
// (user input is held back until the reply is there), checks the reply's type, decodes
// JSON replies into records and lists and raises std::runtime_error with a fixed
// message on every failure. After the service reports a lost session the operation
// logs in again with the remembered credentials and is issued once more.
//
// One call at a time: an operation started while another waits on the same instance
// is refused with an error.
class TClientDataModule : public QObject {
  Q_OBJECT
 public:
  using TAsyncConnectedCallback = std::function<void(bool aFailed)>;
  using TAsyncLoginCallback =
      std::function<void(const LoginExResultRecord& aLoginResult, const std::string& aUsername)>;

  static constexpr int kDefaultCallTimeoutSeconds = 120;
  static constexpr int kConnectTimeoutSeconds = 300;
  static constexpr int kPingIntervalSeconds = 30;

  TClientDataModule(QObject* aOwner, const TConnectionDetails& aConDetails);
  ~TClientDataModule() override;

  const TConnectionDetails& ConDetails() const { return FConDetails; }

  // Starts connecting when the connection is not open; true when it is open now.
  bool Connect(TAsyncConnectedCallback aAsyncConnectedCallback = {});
  bool Connected() const { return FConnected; }
  bool ConnectFailed() const { return FConnectionFailed; }
  const QString& ConnectFailedErrMsg() const { return FConnectionFailedErrMsg; }
  // Ends keep-alive, reconnecting and new sessions for good: the service is about to
  // drop the connection and this instance is not used again.
  void PrepareForDisconnect();

  // How long a synchronous call waits for its reply (120 seconds unless set).
  std::chrono::milliseconds CallTimeout() const { return FCallTimeout; }
  void SetCallTimeout(std::chrono::milliseconds aTimeout) { FCallTimeout = aTimeout; }
  // A synchronous call is waiting for its reply.
  bool CallWaiting() const { return FCallWaiting; }
  // The session identifier the service gave this connection (empty before the first reply).
  const std::string& SessionID() const { return FSessionID; }

  LoginResultRecord Login(const std::string& aUsername, const std::string& aPassword);
  // The role of the last successful login: what it may use is decided from this.
  bool IsAdmin() const { return FIsAdmin; }
  void AsyncLogin(const std::string& aUsername, const std::string& aPassword, TAsyncLoginCallback aCallback);
  bool ReLogin();
  void Logout();
  std::string RestartService();
  bool BackupDatabase();

  VersionRecord Version();
  ConfigStructRecord GetConfig(bool aRuntime);
  bool SetConfig(const ConfigStructRecord& aNewConfig);
  std::string MySessionID();
  SessionArray GetSessions();
  // The audit trail from one instant to another (epoch milliseconds; 0 leaves that end
  // open), of one user or (empty) everybody, capped at aMaxRecords (below 1: no cap).
  AuditArray GetAudit(int64_t aFromEpochMs, int64_t aToEpochMs, const std::string& aUser, int64_t aMaxRecords);

  std::string AddHostname(const HostnameStructRecord& aDetails);
  void DeleteHostname(const std::string& aHostname);
  bool HostnameCanAccess(const std::string& aHostname);
  HostnameArray GetHostnames();
  std::string AddIP(const IPAddressStructRecord& aDetails);
  void DeleteIP(const std::string& aIPAddress);
  bool IPCanAccess(const std::string& aIPAddress);
  IPAddressArray GetIPAddresses();

  std::string AddStatus(EStatusLevels aLevel, const std::string& aMsg);
  StatusArray GetStatus(int64_t aLimit, int64_t aTimeOffset, ETimeLevel aTimeType, EStatusLevels aMinLevel,
                        EStatusLevels aMaxLevel);
  void DeleteStatus(int64_t aTimeOffset, ETimeLevel aTimeType);
  std::string AddHistory(const HistoryStructRecord& aDetails);
  HistoryArray GetHistory(int64_t aLimit, int64_t aTimeOffset, ETimeLevel aTimeType, const std::string& aLoginUsername,
                          const std::string& aProfileName);
  void DeleteHistory(int64_t aTimeOffset, ETimeLevel aTimeType, const std::string& aLoginUsername,
                     const std::string& aProfileName);
  UserArray GetUsernames();
  ProfileArray GetProfileNames();

  UniqueLYNXArray GetUniqueLYNX();
  bool DeleteUniqueLYNX(const std::string& aUniqueID);
  std::string EditUniqueLYNX(const std::string& aUniqueID, const std::string& aUserDescr);
  NewLYNXVersionRecord CheckForNewLYNXVersion();
  void DownloadNewVersionOrIgnore(const std::string& aIgnoreVersion);

  std::string AddGroup(const GroupStructRecord& aDetails);
  std::string AddProfileToGroup(const std::string& aProfileName, const std::string& aGroupName);
  std::string AddSecurityProfile(const SecurityStructRecord& aDetails);
  std::string AddUser(const UserStructRecord& aDetails);
  std::string AddUserToGroup(const std::string& aUsername, const std::string& aGroupname);
  bool DeleteGroup(const std::string& aGroupname);
  bool DeleteProfile(const std::string& aProfilename);
  bool DeleteProfileFromGroup(const std::string& aProfilename, const std::string& aGroupname);
  bool DeleteSecurityProfile(const std::string& aSecurityProfName);
  bool DeleteUser(const std::string& aUsername);
  bool DeleteUserFromGroup(const std::string& aUsername, const std::string& aGroupname);
  rpc::Bytes DownloadProfile(const std::string& aProfileName, int32_t aPartNum, int64_t aPartSize);
  GroupArray GetGroups();
  ProfileArray GetManagedProfiles();
  std::string GetProfileGUID(const std::string& aProfileName);
  int64_t GetProfileSize(const std::string& aProfileName);
  SecurityArray GetSecurityProfiles();
  UserArray GetUsers();
  StringsArray GroupsProfiles(const std::string& aGroupname);
  StringsArray GroupsUsers(const std::string& aGroupname);
  std::string MarkProfileForDeletion(const std::string& aProfilename, bool aDelete);
  std::string ModifyGroup(const GroupStructRecord& aDetails);
  std::string ModifySecurityProfile(const SecurityStructRecord& aDetails);
  std::string ModifyUser(const UserStructRecord& aDetails);
  StringsArray ProfilesGroups(const std::string& aProfileName);
  // Sends one part of a profile; the service's profile record replaces aProfileDetails.
  std::string UploadProfile(ProfileStructRecord& aProfileDetails, const rpc::Bytes& aData, EUploadStatus aPartStatus);
  StringsArray UsersGroups(const std::string& aUsername);
  StringsArray UsersProfiles2(const std::string& aUsername);
  StringsArray UsersProfiles();

 signals:
  void ConnectionOpened();
  void ConnectionError(const QString& aMessage);
  void ConnectionFail();

 private:
  enum class TReplyKind { None, JSON, Text, Boolean, Int64, Bytes };

  // What a reply is read as: the result kind the contract declares (a null result, and a
  // record the console never asks for, are not looked at).
  static TReplyKind ReplyKindOf(wire::ResultKind aResult);

  // Steps of one call: the connection check, the wait for the reply, the type check.
  // aOperation names the call in error messages (empty: the function's name); aKind
  // overrides what the reply is read as.
  rpc::Value Call(const wire::Function& aFunction, const rpc::Record& aParams, std::string_view aOperation = {},
                  bool aReLogin = true, std::optional<TReplyKind> aKind = {});
  rpc::Value SendAndWait(std::string_view aFunction, const rpc::Record& aParams, TReplyKind aKind);
  void CheckReply(QNetworkReply& aReply, TReplyKind aKind, rpc::Value& aResult);
  QNetworkReply* Post(const std::string& aBody);
  void TakeSession(QNetworkReply& aReply);

  std::string CallText(const wire::Function& aFunction, const rpc::Record& aParams, std::string_view aOperation = {});
  bool CallBoolean(const wire::Function& aFunction, const rpc::Record& aParams, std::string_view aOperation = {});
  template <class W>
  W CallJSON(const wire::Function& aFunction, const rpc::Record& aParams, std::string_view aOperation = {});
  template <class W>
  W DecodeJSON(std::string_view aFunction, const std::string& aText);

  void ConnectSucceeded();
  void ConnectErrored(const QString& aMessage);
  void ConnectFailedNoMessage();
  void FinishProbe();
  void ProbeSslErrors(QSslSocket& aSocket, const QList<QSslError>& aErrors);
  void CallConnectedCallback(bool aFailed);
  void Ping();

  TConnectionDetails FConDetails;
  bool FConnected = false;
  bool FConnectionFailed = false;
  QString FConnectionFailedErrMsg;
  std::string FACallFailed;
  bool FAMustLogin = false;
  std::string FUsername;
  std::string FPassword;
  bool FIsAdmin = false;
  TAsyncLoginCallback FAsyncLoginCallback;
  TAsyncConnectedCallback FAsyncConnectedCallback;
  std::string FAsyncLoginUsername;
  std::string FAsyncLoginPassword;
  std::chrono::milliseconds FCallTimeout{std::chrono::seconds(kDefaultCallTimeoutSeconds)};

  QNetworkAccessManager* FManager = nullptr;
  QPointer<QAbstractSocket> FProbe;
  QString FTrustFailure;                 // why the probe's certificate was refused
  QSslCertificate FAcceptedCertificate;  // trusted by fingerprint when connecting
  QTimer* FConnectTimer = nullptr;
  QTimer* FPingTimer = nullptr;
  std::string FSessionID;
  bool FAutoSessions = true;
  bool FDisconnecting = false;
  bool FCallWaiting = false;
};

// The service a window works with; throws when the console is not connected.
TClientDataModule& ConnectedService(TClientDataModule* aService);

}  // namespace vlm
