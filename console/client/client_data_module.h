#pragma once

#include "console/client/console_client.h"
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
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>

class QAbstractSocket;
class QNetworkAccessManager;
class QNetworkReply;
class QSslSocket;
class QTimer;

namespace vlm {

// Over TLS the service's certificate must be vouched for by a trusted authority, or be
// the one the administrator trusted for this host and port (console/certificate_trust.h):
// connecting asks about a certificate seen for the first time and refuses one that
// changed, with the reason as the connect error.

// What the console shows while a call waits longer than a moment: made with the text of
// what is waited for and a function that cancels the wait; destroyed when the wait ends.
class TCallWaitDisplay {
 public:
  virtual ~TCallWaitDisplay() = default;
};
using TCallWaitPresenter =
    std::function<std::unique_ptr<TCallWaitDisplay>(const QString& aWhat, std::function<void()> aCancel)>;

// Where the connection stands.
enum class TConnectionState { Disconnected, Connecting, Connected, Reconnecting };

// The console's connection to one service and one login. Every typed operation sends
// one remote-function call and waits for its reply while the event loop keeps running:
// painting goes on, user input is held back for a moment, then the wait is shown (with
// what is waited for and a way to cancel it) and input goes on; where nothing shows
// waits, input is held back until the reply is there. It checks the reply's
// type, decodes JSON replies into records and lists and raises std::runtime_error with
// a fixed message on every failure. After the service reports a lost session the
// session-lost handler decides whether to log in again with the remembered credentials
// (without one, it logs in again); the operation is then issued once more.
//
// One call at a time: an operation started while another waits on the same instance
// is refused with an error. Usable without a graphical application: it needs Qt Core
// and Network only.
class TClientDataModule : public QObject, public IConsoleClient {
  Q_OBJECT
 public:
  using TAsyncConnectedCallback = std::function<void(bool aFailed)>;
  using TAsyncLoginCallback =
      std::function<void(const LoginExResultRecord& aLoginResult, const std::string& aUsername)>;

  using TSessionLostHandler = std::function<bool()>;

  static constexpr int kDefaultCallTimeoutSeconds = 60;
  static constexpr int kDefaultConnectTimeoutSeconds = 10;
  static constexpr int kPingIntervalSeconds = 30;
  // How long a wait goes unshown, with user input held back.
  static constexpr std::chrono::milliseconds kWaitDisplayDelay{500};

  TClientDataModule(QObject* aOwner, const TConnectionDetails& aConDetails);
  ~TClientDataModule() override;

  const TConnectionDetails& ConDetails() const override { return FConDetails; }

  // Starts connecting when the connection is not open; true when it is open now.
  bool Connect(TAsyncConnectedCallback aAsyncConnectedCallback = {});
  bool Connected() const { return FConnected; }
  bool ConnectFailed() const { return FConnectionFailed; }
  const QString& ConnectFailedErrMsg() const { return FConnectionFailedErrMsg; }
  // Ends keep-alive, reconnecting and new sessions for good: the service is about to
  // drop the connection and this instance is not used again.
  void PrepareForDisconnect();

  // How long a synchronous call waits for its reply (60 seconds unless set); a large
  // transfer waits this long for each of its parts.
  std::chrono::milliseconds CallTimeout() const { return FCallTimeout; }
  void SetCallTimeout(std::chrono::milliseconds aTimeout) { FCallTimeout = aTimeout; }
  // How long connecting may take (10 seconds unless set).
  std::chrono::milliseconds ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(std::chrono::milliseconds aTimeout) { FConnectTimeout = aTimeout; }

  // What shows a wait of this instance; unset, the application's default is used (none
  // when the application sets none: the wait is then not shown).
  void SetWaitPresenter(TCallWaitPresenter aPresenter) { FWaitPresenter = std::move(aPresenter); }
  static void SetDefaultWaitPresenter(TCallWaitPresenter aPresenter);
  // Cancels the call that waits now (nothing when none does): it fails with ECallAbandoned.
  void CancelWait();
  // Asked when the service no longer knows the session (it was restarted, or the session
  // expired): true logs in again with the remembered credentials. Without a handler the
  // console logs in again.
  void SetSessionLostHandler(TSessionLostHandler aHandler) { FSessionLostHandler = std::move(aHandler); }

  // A fingerprint (the form of CertificateFingerprint) that alone decides about the
  // service's certificate on this instance's connections: exactly that certificate is
  // taken, without a question and without keeping it, and any other one is refused,
  // even one the console trusts or an authority vouches for. Empty (the default): the
  // console's trust decides.
  void SetPinnedFingerprint(QString aFingerprint) { FPinnedFingerprint = std::move(aFingerprint); }

  TConnectionState State() const { return FState; }
  // The SHA-256 fingerprint of the certificate the service showed (empty without TLS).
  QString ServerFingerprint() const;
  // A synchronous call is waiting for its reply.
  bool CallWaiting() const { return FCallWaiting; }
  // The session identifier the service gave this connection (empty before the first reply).
  const std::string& SessionID() const { return FSessionID; }

  LoginResultRecord Login(const std::string& aUsername, const std::string& aPassword) override;
  bool IsAdmin() const override { return FIsAdmin; }
  const std::string& Username() const { return FUsername; }
  void AsyncLogin(const std::string& aUsername, const std::string& aPassword, TAsyncLoginCallback aCallback);
  bool ReLogin();
  void Logout() override;
  std::string RestartService() override;
  bool BackupDatabase() override;

  VersionRecord Version() override;
  ConfigStructRecord GetConfig(bool aRuntime) override;
  bool SetConfig(const ConfigStructRecord& aNewConfig) override;
  std::string MySessionID() override;
  SessionArray GetSessions() override;
  // The audit trail from one instant to another (epoch milliseconds; 0 leaves that end
  // open), of one user or (empty) everybody, capped at aMaxRecords (below 1: no cap).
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
  // Sends one part of a profile; the service's profile record replaces aProfileDetails.
  std::string UploadProfile(ProfileStructRecord& aProfileDetails, const rpc::Bytes& aData,
                            EUploadStatus aPartStatus) override;
  StringsArray UsersGroups(const std::string& aUsername) override;
  StringsArray UsersProfiles2(const std::string& aUsername) override;
  StringsArray UsersProfiles() override;

 signals:
  void ConnectionOpened();
  void ConnectionError(const QString& aMessage);
  void ConnectionFail();
  // The state changed (State()).
  void StateChanged();
  // Calls stopped reaching the service; sent once until a call reaches it again.
  void ConnectionLost(const QString& aReason);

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
  void SetState(TConnectionState aState);
  // A call reached the service, or failed on the way (aReason).
  void CallReached();
  [[noreturn]] void CallLost(const std::string& aMessage);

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
  std::chrono::milliseconds FConnectTimeout{std::chrono::seconds(kDefaultConnectTimeoutSeconds)};
  TCallWaitPresenter FWaitPresenter;
  TSessionLostHandler FSessionLostHandler;
  std::function<void()> FCancelWait;
  TConnectionState FState = TConnectionState::Disconnected;
  QSslCertificate FPeerCertificate;

  QNetworkAccessManager* FManager = nullptr;
  QPointer<QAbstractSocket> FProbe;
  QString FTrustFailure;                 // why the probe's certificate was refused
  QSslCertificate FAcceptedCertificate;  // trusted by fingerprint when connecting
  QString FPinnedFingerprint;
  QTimer* FConnectTimer = nullptr;
  QTimer* FPingTimer = nullptr;
  std::string FSessionID;
  bool FAutoSessions = true;
  bool FDisconnecting = false;
  bool FCallWaiting = false;
};

}  // namespace vlm
