/*
 * Lets the console call a remote service over HTTP or HTTPS. Connect opens a probe socket that
 * only shows that the host can be reached and, with TLS, that its certificate is accepted; the
 * calls themselves are separate POST requests through one network manager. A typed operation runs
 * through Call, SendAndWait, Post and ReadReply, and JSON results are then decoded into records.
 * The session id from the reply cookies, the stored login and the flags for waiting and
 * disconnecting are shared by all these steps. Connect has to succeed first, as Call throws while
 * FConnected is false.
 */
#include "console/client_data_module.h"

#include "console/certificate_trust.h"

#include "model/errors.h"
#include "model/json.h"

#include <QEventLoop>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <fmt/format.h>

#include <stdexcept>

namespace vlm {

namespace {

// Post sends the session id under this name and TakeSession looks for the same name in the
// replies.
constexpr const char* kSessionCookie = "VLMSession";
// Counts the new logins, not the sends: with 3, one operation is sent at most four times, the
// first try and one more after each login.
constexpr int kMaxReLoginsPerCall = 3;

// Being noreturn lets functions with a result, such as DecodeJSON, end in a call to it without a
// return statement.
[[noreturn]] void Fail(const std::string& aMessage) { throw std::runtime_error(aMessage); }

std::string_view ExpectedTypeName(rpc::Kind aKind) { return rpc::TypeName(aKind); }

// What one reply says: its value, or why the call failed.
struct TReplyOutcome {
  rpc::Value Result;
  // Empty means success; only then does Result hold the value of the call.
  std::string Failed;
  // Set only together with Failed, when the server's error is exactly the "not logged in" message.
  bool MustLogin = false;
};

}  // namespace

TClientDataModule::TClientDataModule(QObject* aOwner, const TConnectionDetails& aConDetails)
    : QObject(aOwner),
      FConDetails(aConDetails),
      FManager(new QNetworkAccessManager(this)),
      FConnectTimer(new QTimer(this)),
      FPingTimer(new QTimer(this)) {
  // A redirect is handed back as the reply and not followed, so the session cookie and the login
  // data go to no host but the configured one.
  FManager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  FConnectTimer->setSingleShot(true);
  // A timeout takes the same way as a socket error and uses the same "name: text" form of message.
  connect(FConnectTimer, &QTimer::timeout, this,
          [this]() { ConnectErrored(QStringLiteral("SocketTimeoutError: Connection timed out")); });
  // Only the interval is set here. TakeSession starts the timer once there is a session to keep
  // alive.
  FPingTimer->setInterval(kPingIntervalSeconds * 1000);
  connect(FPingTimer, &QTimer::timeout, this, &TClientDataModule::Ping);
}

// The callbacks are emptied before the probe is closed, so that no caller is called back from an
// object that is being destroyed.
TClientDataModule::~TClientDataModule() {
  PrepareForDisconnect();
  FAsyncLoginCallback = {};
  FAsyncConnectedCallback = {};
  FinishProbe();
  // Replies still running end with the manager; nothing of them reaches this object.
  FManager->disconnect(this);
  // Deleted here and not left to the QObject base, which would delete its children only after the
  // members of this class are gone.
  delete FManager;
  FManager = nullptr;
}

// ---- connection ----

bool TClientDataModule::Connect(TAsyncConnectedCallback aAsyncConnectedCallback) {
  // Returns true when the connection already stands; the callback is then not called by this
  // attempt. False means that the outcome comes through the callback and the signals. A call made
  // while a probe is running replaces the waiting callback and lets that probe go on.
  FConnectionFailed = false;
  FConnectionFailedErrMsg.clear();
  FAsyncConnectedCallback = std::move(aAsyncConnectedCallback);
  if (FConnected) return true;
  if (FProbe) return false;  // already connecting

  QAbstractSocket* probe = nullptr;
  if (FConDetails.UseTLS) {
    // With TLS, success is the encrypted signal and not connected, so the attempt counts only
    // after the handshake has passed.
    auto* ssl = new QSslSocket(this);
    connect(ssl, &QSslSocket::encrypted, this, &TClientDataModule::ConnectSucceeded);
    connect(ssl, &QSslSocket::sslErrors, this,
            [this, ssl](const QList<QSslError>& aErrors) { ProbeSslErrors(*ssl, aErrors); });
    probe = ssl;
  } else {
    probe = new QTcpSocket(this);
    connect(probe, &QAbstractSocket::connected, this, &TClientDataModule::ConnectSucceeded);
  }
  // Cleared only after the early returns above, so a second Connect does not wipe the reason that
  // a running probe has stored.
  FTrustFailure.clear();
  connect(probe, &QAbstractSocket::errorOccurred, this, [this, probe](QAbstractSocket::SocketError aError) {
    // A certificate that was not trusted says why itself.
    if (!FTrustFailure.isEmpty()) return ConnectErrored(FTrustFailure);
    // valueToKey gives null for a value that is not in the enumeration, hence the fallback name. A
    // refused connection reads "ConnectionRefusedError: " followed by the socket's own text.
    const char* name = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(aError);
    ConnectErrored(
        QStringLiteral("%1: %2").arg(QString::fromLatin1(name ? name : "SocketError"), probe->errorString()));
  });
  // Closed before it was ever open: the connect failed without telling why.
  connect(probe, &QAbstractSocket::disconnected, this, &TClientDataModule::ConnectFailedNoMessage);
  // Stored before the connecting starts, because the handlers reach the socket through FProbe and
  // FinishProbe would do nothing without it.
  FProbe = probe;
  // One time limit covers the host lookup, the TCP connect and the TLS handshake together;
  // ProbeSslErrors suspends it during the trust decision.
  FConnectTimer->start(kConnectTimeoutSeconds * 1000);
  const QString host = QString::fromStdString(FConDetails.Hostname);
  const auto port = static_cast<quint16>(FConDetails.Port);
  if (auto* ssl = qobject_cast<QSslSocket*>(probe)) {
    ssl->connectToHostEncrypted(host, port);
  } else {
    probe->connectToHost(host, port);
  }
  return false;
}

void TClientDataModule::ProbeSslErrors(QSslSocket& aSocket, const QList<QSslError>& aErrors) {
  // Other events may run during the trust decision, and they can end this attempt or destroy this
  // object. The guarded pointers show that afterwards.
  const QPointer<TClientDataModule> self(this);
  const QPointer<QSslSocket> socket(&aSocket);
  // Copied out now, so the decision does not depend on the socket staying alive.
  const QSslCertificate certificate = aSocket.peerCertificate();
  const QString host = QString::fromStdString(FConDetails.Hostname);
  // The administrator may take a while to compare the fingerprint.
  const bool timing = FConnectTimer->isActive();
  FConnectTimer->stop();
  TTrustDecision decision;
  // An exception from the store or the decision becomes the message to show and does not travel up
  // through the signal that called this handler.
  try {
    TTrustedCertificates store;
    decision = DecideCertificateTrust(host, FConDetails.Port, certificate, aErrors, store, true);
  } catch (const std::exception& e) {
    decision.Message = QString::fromUtf8(e.what());
  }
  // The object itself is tested first, since FProbe may be read only while it lives. Comparing
  // FProbe with this socket also catches the case that a new probe has taken its place.
  if (!self || !socket || FProbe != socket) return;  // given up meanwhile
  // The full time is granted again, not the rest of it, and only if the limit was running before
  // the decision.
  if (timing) FConnectTimer->start(kConnectTimeoutSeconds * 1000);
  if (!decision.Trusted) {
    FTrustFailure = decision.Message;
    return;  // not ignored: the handshake fails and errorOccurred reports it
  }
  // Kept for later: Post lets exactly this certificate pass on the HTTPS requests, which make
  // their own handshakes.
  FAcceptedCertificate = certificate;
  // Has to happen before this handler returns, because the socket drops the handshake if the
  // errors are not ignored by then.
  aSocket.ignoreSslErrors(aErrors);
}

// Ends an attempt whatever its outcome, and does nothing more than stop the timer when there is no
// probe. The member is cleared and the signals are cut before abort, which would otherwise emit
// disconnected and report a failure on top of the real outcome. The socket is deleted later
// because this often runs inside one of its own signals.
void TClientDataModule::FinishProbe() {
  FConnectTimer->stop();
  if (!FProbe) return;
  QAbstractSocket* probe = FProbe;
  FProbe = nullptr;
  probe->disconnect(this);
  probe->abort();
  probe->deleteLater();
}

// The probe is closed even on success, as the calls open their own connections. The state is set
// before the signal and the callback, so both can already make calls.
void TClientDataModule::ConnectSucceeded() {
  FinishProbe();
  FConnected = true;
  FConnectionFailed = false;
  FConnectionFailedErrMsg.clear();
  emit ConnectionOpened();
  CallConnectedCallback(false);
}

// FinishProbe comes first and cuts the probe's signals, so the disconnect that follows an error
// does not report the same attempt a second time.
void TClientDataModule::ConnectErrored(const QString& aMessage) {
  FinishProbe();
  FConnectionFailed = true;
  FConnectionFailedErrMsg = aMessage;
  emit ConnectionError(aMessage);
  CallConnectedCallback(true);
}

// Leaves the error message as Connect cleared it: FConnectionFailed with an empty text means that
// no reason is known.
void TClientDataModule::ConnectFailedNoMessage() {
  FinishProbe();
  FConnectionFailed = true;
  emit ConnectionFail();
  CallConnectedCallback(true);
}

// The callback is moved out and the member emptied before it is called. It therefore runs once per
// attempt and may itself call Connect with a new callback.
void TClientDataModule::CallConnectedCallback(bool aFailed) {
  TAsyncConnectedCallback callback = std::move(FAsyncConnectedCallback);
  FAsyncConnectedCallback = {};
  if (callback) callback(aFailed);
}

// Sends nothing to the server. FDisconnecting keeps TakeSession from starting the ping timer again
// and Logout from turning FAutoSessions back on.
void TClientDataModule::PrepareForDisconnect() {
  FDisconnecting = true;
  FAutoSessions = false;
  FPingTimer->stop();
}

// ---- one call ----

QNetworkReply* TClientDataModule::Post(const std::string& aBody) {
  // All functions share this one path; which function is meant stands in the encoded body.
  QUrl url;
  url.setScheme(FConDetails.UseTLS ? QStringLiteral("https") : QStringLiteral("http"));
  url.setHost(QString::fromStdString(FConDetails.Hostname));
  url.setPort(FConDetails.Port);
  url.setPath(QStringLiteral("/rtc"));
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  // The session cookie is this module's own: the manager neither sends nor keeps cookies.
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  // Before the first login there is no id yet, and the request goes out without the header.
  if (!FSessionID.empty()) {
    request.setRawHeader("Cookie", QByteArray(kSessionCookie) + '=' + QByteArray::fromStdString(FSessionID));
  }
  QNetworkReply* reply = FManager->post(request, QByteArray::fromStdString(aBody));
  // The certificate trusted when connecting, and no other, passes the calls' own checks.
  if (FConDetails.UseTLS && !FAcceptedCertificate.isNull())
    reply->ignoreSslErrors(TrustErrorsFor(FAcceptedCertificate));
  // The caller has to release the reply with deleteLater.
  return reply;
}

// A reply without the session cookie leaves the known id as it is, and one that carries it
// replaces the id, so the server can change the session with any reply.
void TClientDataModule::TakeSession(QNetworkReply& aReply) {
  const auto cookies = aReply.header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
  for (const QNetworkCookie& cookie : cookies) {
    if (cookie.name() == kSessionCookie) FSessionID = cookie.value().toStdString();
  }
  // The pings begin with the first session and not with the connection. A timer that is already
  // running is left alone, since start would begin its interval anew each time.
  if (!FSessionID.empty() && !FDisconnecting && !FPingTimer->isActive()) FPingTimer->start();
}

namespace {

// The numbers follow the order of TReplyKind and must change with it. JSON falls to the default
// because it travels as text and is decoded later.
rpc::Kind KindOf(int aReplyKind) {
  // TReplyKind: None, JSON, Text, Boolean, Int64, Bytes
  switch (aReplyKind) {
    case 3:
      return rpc::Kind::Boolean;
    case 4:
      return rpc::Kind::Integer;
    case 5:
      return rpc::Kind::Bytes;
    default:
      return rpc::Kind::Text;
  }
}

// Turns each failure into an outcome and does not throw, so that the waiting calls and AsyncLogin
// can each handle it in their own way.
TReplyOutcome ReadReply(QNetworkReply& aReply, int aReplyKind) {
  TReplyOutcome outcome;
  const QByteArray body = aReply.readAll();
  // A network error counts only when there is no body. An HTTP error status with a body is still
  // decoded, so the server's own message gets through.
  if (body.isEmpty() && aReply.error() != QNetworkReply::NoError) {
    outcome.Failed = "Request aborted";
    return outcome;
  }
  rpc::Reply reply;
  try {
    reply = rpc::DecodeReply(std::string_view(body.constData(), static_cast<size_t>(body.size())));
  } catch (const std::exception&) {
    outcome.Failed = "Request aborted";
    return outcome;
  }
  if (reply.isError) {
    // Compared as a whole and passed on without the "Server exception: " prefix. The flag, not the
    // text, is what later leads to a new login.
    if (reply.error == kNotLoggedInMessage) {
      outcome.MustLogin = true;
      outcome.Failed = reply.error;
    } else {
      outcome.Failed = "Server exception: " + reply.error;
    }
    return outcome;
  }
  // Checked here so that the callers can take Text(), Boolean(), Integer() or ByteArray() from the
  // value without testing its kind again.
  const rpc::Kind expected = KindOf(aReplyKind);
  if (reply.result.kind() != expected) {
    outcome.Failed =
        fmt::format("Expecting {}. Unknown result type: {}", ExpectedTypeName(expected), rpc::TypeName(reply.result));
    return outcome;
  }
  outcome.Result = std::move(reply.result);
  return outcome;
}

}  // namespace

// Makes an asynchronous request look like a plain call by running a local event loop until the
// reply or the time limit arrives.
rpc::Value TClientDataModule::SendAndWait(const char* aFunction, const rpc::Record& aParams, TReplyKind aKind) {
  // Left over from an earlier call, these would mislead ReLogin: an old FAMustLogin would cause a
  // login after an unrelated failure such as a timeout.
  FACallFailed.clear();
  FAMustLogin = false;
  QPointer<QNetworkReply> reply = Post(rpc::EncodeRequest(aFunction, aParams));

  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  // Both the reply and the timer just end the loop; which of them did is read from isFinished
  // afterwards.
  connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  timer.start(FCallTimeout);
  // Events go on being handled in the loop below, so a ping or another call may be tried
  // meanwhile. Ping and Call look at this flag and stay out.
  FCallWaiting = true;
  const QPointer<TClientDataModule> self(this);
  // Timers, sockets and painting go on; user input waits until the reply is there.
  if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!self) Fail("Call failed: Request aborted");
  FCallWaiting = false;
  if (!reply) Fail("Call failed: Request aborted");

  if (!reply->isFinished()) {
    // Disconnected before abort, because abort emits finished. FAMustLogin is still false here, so
    // Call does not send a timed-out operation a second time.
    reply->disconnect();
    reply->abort();
    reply->deleteLater();
    Fail("Call failed: Possible timeout");
  }
  reply->deleteLater();
  // Done for every finished reply, before its content is judged, so a new session id is kept even
  // if the call itself failed.
  TakeSession(*reply);
  if (aKind == TReplyKind::None) return {};  // the reply, an exception included, is not looked at

  TReplyOutcome outcome = ReadReply(*reply, static_cast<int>(aKind));
  // Both fields are stored before the throw, since Call's handler decides through ReLogin, which
  // reads FAMustLogin.
  FACallFailed = std::move(outcome.Failed);
  FAMustLogin = outcome.MustLogin;
  if (!FACallFailed.empty()) Fail("Call failed: " + FACallFailed);
  return std::move(outcome.Result);
}

// The common way of the blocking operations. aOperation appears only in messages, while aFunction
// is the name sent to the server; the two can differ, as in GetHostnames, which calls
// "HostnameGet".
rpc::Value TClientDataModule::Call(const char* aOperation, const char* aFunction, const rpc::Record& aParams,
                                   TReplyKind aKind, bool aReLogin) {
  for (int reLogins = 0;; ++reLogins) {
    // Thrown outside the try block, so these two refusals go straight to the caller and never
    // cause a login. Both are tested again before each repeat.
    if (FCallWaiting) {
      Fail(fmt::format("Call to {} failed, another call to the server is still waiting for its reply", aOperation));
    }
    if (!FConnected) Fail(fmt::format("Call to {} failed, not connected", aOperation));
    try {
      return SendAndWait(aFunction, aParams, aKind);
    } catch (const std::runtime_error&) {
      // After a lost session: log in again and issue the call once more.
      if (!aReLogin || reLogins >= kMaxReLoginsPerCall || !ReLogin()) throw;
    }
  }
}

std::string TClientDataModule::CallText(const char* aOperation, const char* aFunction, const rpc::Record& aParams) {
  return Call(aOperation, aFunction, aParams, TReplyKind::Text).Text();
}

bool TClientDataModule::CallBoolean(const char* aOperation, const char* aFunction, const rpc::Record& aParams) {
  return Call(aOperation, aFunction, aParams, TReplyKind::Boolean).Boolean();
}

// Decodes a reply text and reports both an empty text and a parse error as one kind of
// runtime_error, which names the function and quotes the text.
template <class W>
W TClientDataModule::DecodeJSON(const char* aFunction, const std::string& aText) {
  std::string message;
  if (aText.empty()) {
    message = fmt::format("FromJson call to {} returned nil: {}", aFunction, aText);
  } else {
    try {
      return FromJSON<W>(aText);
    } catch (const std::exception& e) {
      message = e.what();
    }
  }
  Fail(fmt::format("FromJson call to {} raised exception: {} ({})", aFunction, message, aText));
}

template <class W>
W TClientDataModule::CallJSON(const char* aOperation, const char* aFunction, const rpc::Record& aParams) {
  // The decoding happens after Call has returned, so a malformed text is an error for the caller
  // and does not lead to a repeat of the operation.
  const rpc::Value text = Call(aOperation, aFunction, aParams, TReplyKind::JSON);
  return DecodeJSON<W>(aFunction, text.Text());
}

namespace {

template <class W, class R>
std::string RecordJSON(const R& aRecord) {
  // Single records travel inside a wrapper with an Item member, the counterpart of the .Item taken
  // from the replies.
  W wrapper;
  wrapper.Item = aRecord;
  return ToJSON(wrapper);
}

}  // namespace

// ---- login and session ----

LoginResultRecord TClientDataModule::Login(const std::string& aUsername, const std::string& aPassword) {
  // The last argument switches off the new login: ReLogin itself comes through here, and a refused
  // login must not start another one.
  const rpc::Value text =
      Call("Login", "Login", {{"Username", aUsername}, {"Password", aPassword}}, TReplyKind::JSON, false);
  const LoginResultRecord result = DecodeJSON<LoginResult>("Login", text.Text()).Item;
  // The login is remembered only on success, so a failed try keeps the earlier one for ReLogin. A
  // refusal is no exception; the caller has to look at Success.
  if (result.Success) {
    FUsername = aUsername;
    FPassword = aPassword;
    FIsAdmin = result.IsAdmin;
  }
  return result;
}

// Acts only if the last call failed for want of a session and an earlier login is remembered. If
// the login itself throws, that exception leaves Call in place of the first one.
bool TClientDataModule::ReLogin() {
  if (!FAMustLogin || FUsername.empty()) return false;
  FAMustLogin = false;
  return Login(FUsername, FPassword).Success;
}

void TClientDataModule::AsyncLogin(const std::string& aUsername, const std::string& aPassword,
                                   TAsyncLoginCallback aCallback) {
  // The only failure that is thrown at the caller. Later ones, from the reply or its decoding,
  // reach the callback as a default-constructed record.
  if (!FConnected) Fail("Call to AsyncLogin failed, not connected");
  FAsyncLoginCallback = std::move(aCallback);
  FAsyncLoginUsername = aUsername;
  FAsyncLoginPassword = aPassword;
  // Sent without Call and SendAndWait, so it neither sets FCallWaiting nor is bound by
  // FCallTimeout.
  QNetworkReply* reply = Post(rpc::EncodeRequest("LoginEx", {{"Username", aUsername}, {"Password", aPassword}}));
  connect(reply, &QNetworkReply::finished, this, [this, reply]() {
    reply->deleteLater();
    TakeSession(*reply);
    LoginExResultRecord result;
    const TReplyOutcome outcome = ReadReply(*reply, static_cast<int>(TReplyKind::JSON));
    if (outcome.Failed.empty()) {
      try {
        result = DecodeJSON<LoginExResult>("LoginEx", outcome.Result.Text()).Item;
        // The two lists arrive as JSON text inside the JSON record and need a second decoding.
        result.ManagedProfiles = FromJSON<ProfileArray>(result.ManagedProfilesStr);
        result.UsersProfiles = FromJSON<StringsArray>(result.UsersProfilesStr);
        // Comes after both lists are decoded, so a malformed list leaves the remembered login
        // unchanged.
        if (result.Success) {
          FUsername = FAsyncLoginUsername;
          FPassword = FAsyncLoginPassword;
          FIsAdmin = result.IsAdmin;
        }
      } catch (const std::exception&) {
        // The record may be half filled when a list fails to decode; the callback is given none of
        // it.
        result = LoginExResultRecord{};
      }
    }
    // Callback and name are taken out first, because the callback may start another AsyncLogin
    // that overwrites both members.
    TAsyncLoginCallback callback = std::move(FAsyncLoginCallback);
    FAsyncLoginCallback = {};
    const std::string username = FAsyncLoginUsername;
    if (callback) callback(result, username);
  });
}

void TClientDataModule::Logout() {
  // Keeps Ping quiet while the logout call is waiting and until the session is forgotten.
  FAutoSessions = false;
  // Without a session there is nobody to log out, and no new session is opened for it.
  if (FConnected && !FSessionID.empty()) {
    // A failure is swallowed so that the session is forgotten locally even if the server no longer
    // answers. With the new login switched off, nobody is logged in just to be logged out.
    try {
      Call("Logout", "Logout", {}, TReplyKind::None, false);
    } catch (const std::exception&) {}
  }
  // Timer and id are reset after the call, not before: the request needs the id, and TakeSession
  // may set either of them again from its reply.
  FPingTimer->stop();
  FSessionID.clear();
  // A later login can then be kept alive again, unless this object is already being shut down.
  FAutoSessions = !FDisconnecting;
}

void TClientDataModule::Ping() {
  // Without a session there is nothing to keep alive, and during a waiting call that request
  // already reaches the server.
  if (FCallWaiting || FSessionID.empty() || !FAutoSessions || FDisconnecting || !FConnected) return;
  QNetworkReply* reply = Post(rpc::EncodeRequest("$ping", {}));
  // Nobody waits for the answer. Its content and errors are ignored; only a session cookie in it
  // is taken over.
  connect(reply, &QNetworkReply::finished, this, [this, reply]() {
    reply->deleteLater();
    TakeSession(*reply);
  });
}

// Throws if there is no connection, but any failure of the call itself gives an empty string,
// because the service may go away before it has answered.
std::string TClientDataModule::RestartService() {
  if (!FConnected) Fail("Call to RestartService failed, not connected");
  // Done before the call, so that no ping is sent to a service that is restarting.
  PrepareForDisconnect();
  try {
    return Call("RestartService", "RestartService", {}, TReplyKind::Text, false).Text();
  } catch (const std::exception&) {
    return std::string();
  }
}

// The server knows this function as "Backup"; the longer name appears only in error messages.
bool TClientDataModule::BackupDatabase() { return CallBoolean("BackupDatabase", "Backup", {}); }

// ---- the typed operations ----

VersionRecord TClientDataModule::Version() { return CallJSON<VersionResult>("Version", "Version", {}).Item; }

ConfigStructRecord TClientDataModule::GetConfig(bool aRuntime) {
  return CallJSON<ConfigStruct>("GetConfig", "GetConfig", {{"Runtime", aRuntime}}).Item;
}

// The whole record goes as one JSON text in a single parameter, not as a parameter for each
// setting.
bool TClientDataModule::SetConfig(const ConfigStructRecord& aNewConfig) {
  return CallBoolean("SetConfig", "SetConfig", {{"NewConfig", RecordJSON<ConfigStruct>(aNewConfig)}});
}

std::string TClientDataModule::MySessionID() { return CallText("MySessionID", "MySessionID", {}); }

// Lists are decoded straight into the array type, without the Item wrapper that single records
// have.
SessionArray TClientDataModule::GetSessions() { return CallJSON<SessionArray>("GetSessions", "GetSessions", {}); }

// Both ends of the period are passed as milliseconds since the epoch, under the parameter names
// FromDate and ToDate.
AuditArray TClientDataModule::GetAudit(int64_t aFromEpochMs, int64_t aToEpochMs, const std::string& aUser,
                                       int64_t aMaxRecords) {
  return CallJSON<AuditArray>(
      "GetAudit", "GetAudit",
      {{"FromDate", aFromEpochMs}, {"ToDate", aToEpochMs}, {"User", aUser}, {"MaxRecords", aMaxRecords}});
}

std::string TClientDataModule::AddHostname(const HostnameStructRecord& aDetails) {
  return CallText("AddHostname", "AddHostname", {{"Hostname", RecordJSON<HostnameStruct>(aDetails)}});
}

// The reply kind None means that an error reported by the server is not seen here. A normal return
// shows that the request was finished, not that the entry is gone; the same holds for the other
// operations with this kind.
void TClientDataModule::DeleteHostname(const std::string& aHostname) {
  Call("DeleteHostname", "DeleteHostname", {{"Hostname", aHostname}}, TReplyKind::None);
}

bool TClientDataModule::HostnameCanAccess(const std::string& aHostname) {
  return CallBoolean("HostnameCanAccess", "HostnameCanAccess", {{"Hostname", aHostname}});
}

HostnameArray TClientDataModule::GetHostnames() { return CallJSON<HostnameArray>("GetHostnames", "HostnameGet", {}); }

std::string TClientDataModule::AddIP(const IPAddressStructRecord& aDetails) {
  return CallText("AddIP", "AddIP", {{"IPAddress", RecordJSON<IPAddressStruct>(aDetails)}});
}

void TClientDataModule::DeleteIP(const std::string& aIPAddress) {
  Call("DeleteIP", "DeleteIP", {{"IPAddress", aIPAddress}}, TReplyKind::None);
}

bool TClientDataModule::IPCanAccess(const std::string& aIPAddress) {
  return CallBoolean("IPCanAccess", "IPCanAccess", {{"IPAddress", aIPAddress}});
}

IPAddressArray TClientDataModule::GetIPAddresses() { return CallJSON<IPAddressArray>("GetIPAddresses", "IPGet", {}); }

// The levels are sent as the numbers of the enumeration, so its values are part of the protocol.
std::string TClientDataModule::AddStatus(EStatusLevels aLevel, const std::string& aMsg) {
  return CallText("AddStatus", "AddStatus", {{"StatusLevel", static_cast<int>(aLevel)}, {"StatusMessage", aMsg}});
}

StatusArray TClientDataModule::GetStatus(int64_t aLimit, int64_t aTimeOffset, ETimeLevel aTimeType,
                                         EStatusLevels aMinLevel, EStatusLevels aMaxLevel) {
  return CallJSON<StatusArray>("GetStatus", "GetStatus",
                               {{"Limit", aLimit},
                                {"TimeOffSet", aTimeOffset},
                                {"TimeType", static_cast<int>(aTimeType)},
                                {"MinLevel", static_cast<int>(aMinLevel)},
                                {"MaxLevel", static_cast<int>(aMaxLevel)}});
}

// The key is spelled "TimeOffSet" here and in the other status and history operations, and it is
// sent exactly as written.
void TClientDataModule::DeleteStatus(int64_t aTimeOffset, ETimeLevel aTimeType) {
  Call("DeleteStatus", "DeleteStatus", {{"TimeOffSet", aTimeOffset}, {"TimeType", static_cast<int64_t>(aTimeType)}},
       TReplyKind::None);
}

std::string TClientDataModule::AddHistory(const HistoryStructRecord& aDetails) {
  return CallText("AddHistory", "AddHistory", {{"Details", RecordJSON<HistoryStruct>(aDetails)}});
}

HistoryArray TClientDataModule::GetHistory(int64_t aLimit, int64_t aTimeOffset, ETimeLevel aTimeType,
                                           const std::string& aLoginUsername, const std::string& aProfileName) {
  return CallJSON<HistoryArray>("GetHistory", "GetHistory",
                                {{"Limit", aLimit},
                                 {"TimeOffSet", aTimeOffset},
                                 {"TimeType", static_cast<int>(aTimeType)},
                                 {"LoginUsername", aLoginUsername},
                                 {"Profilename", aProfileName}});
}

void TClientDataModule::DeleteHistory(int64_t aTimeOffset, ETimeLevel aTimeType, const std::string& aLoginUsername,
                                      const std::string& aProfileName) {
  Call("DeleteHistory", "DeleteHistory",
       {{"TimeOffSet", aTimeOffset},
        {"TimeType", static_cast<int>(aTimeType)},
        {"LoginUsername", aLoginUsername},
        {"Profilename", aProfileName}},
       TReplyKind::None);
}

UserArray TClientDataModule::GetUsernames() { return CallJSON<UserArray>("GetUsernames", "GetUserNames", {}); }

ProfileArray TClientDataModule::GetProfileNames() {
  return CallJSON<ProfileArray>("GetProfileNames", "GetProfileNames", {});
}

UniqueLYNXArray TClientDataModule::GetUniqueLYNX() {
  return CallJSON<UniqueLYNXArray>("GetUniqueLYNX", "GetUniqueLYNX", {});
}

bool TClientDataModule::DeleteUniqueLYNX(const std::string& aUniqueID) {
  return CallBoolean("DeleteUniqueLYNX", "DeleteUniqueLYNX", {{"UniqueID", aUniqueID}});
}

std::string TClientDataModule::EditUniqueLYNX(const std::string& aUniqueID, const std::string& aUserDescr) {
  return CallText("EditUniqueLYNX", "EditUniqueLYNX", {{"UniqueID", aUniqueID}, {"UserDescription", aUserDescr}});
}

NewLYNXVersionRecord TClientDataModule::CheckForNewLYNXVersion() {
  return CallJSON<NewLYNXVersionResult>("CheckForNewLYNXVersion", "CheckForNewLYNXVersion", {}).Item;
}

void TClientDataModule::DownloadNewVersionOrIgnore(const std::string& aIgnoreVersion) {
  Call("DownloadNewVersionOrIgnore", "DownloadIgnoreNewLYNXVersion", {{"IgnoreNewLYNXVersion", aIgnoreVersion}},
       TReplyKind::None);
}

std::string TClientDataModule::AddGroup(const GroupStructRecord& aDetails) {
  return CallText("AddGroup", "AddGroup", {{"Details", RecordJSON<GroupStruct>(aDetails)}});
}

std::string TClientDataModule::AddProfileToGroup(const std::string& aProfileName, const std::string& aGroupName) {
  return CallText("AddProfileToGroup", "AddProfileToGroup", {{"ProfileName", aProfileName}, {"GroupName", aGroupName}});
}

std::string TClientDataModule::AddSecurityProfile(const SecurityStructRecord& aDetails) {
  return CallText("AddSecurityProfile", "AddSecurityProfile", {{"Details", RecordJSON<SecurityStruct>(aDetails)}});
}

std::string TClientDataModule::AddUser(const UserStructRecord& aDetails) {
  return CallText("AddUser", "AddUser", {{"Details", RecordJSON<UserStruct>(aDetails)}});
}

// The key is "Groupname" here but "GroupName" in AddProfileToGroup and DeleteGroup. The keys are
// plain strings, so the compiler does not notice a mix-up.
std::string TClientDataModule::AddUserToGroup(const std::string& aUsername, const std::string& aGroupname) {
  return CallText("AddUserToGroup", "AddUserToGroup", {{"Username", aUsername}, {"Groupname", aGroupname}});
}

bool TClientDataModule::DeleteGroup(const std::string& aGroupname) {
  return CallBoolean("DeleteGroup", "DeleteGroup", {{"GroupName", aGroupname}});
}

bool TClientDataModule::DeleteProfile(const std::string& aProfilename) {
  return CallBoolean("DeleteProfile", "DeleteProfile", {{"ProfileName", aProfilename}});
}

bool TClientDataModule::DeleteProfileFromGroup(const std::string& aProfilename, const std::string& aGroupname) {
  return CallBoolean("DeleteProfileFromGroup", "DeleteProfileFromGroup",
                     {{"ProfileName", aProfilename}, {"GroupName", aGroupname}});
}

bool TClientDataModule::DeleteSecurityProfile(const std::string& aSecurityProfName) {
  return CallBoolean("DeleteSecurityProfile", "DeleteSecurityProfile", {{"ProfileName", aSecurityProfName}});
}

bool TClientDataModule::DeleteUser(const std::string& aUsername) {
  return CallBoolean("DeleteUser", "DeleteUser", {{"Username", aUsername}});
}

bool TClientDataModule::DeleteUserFromGroup(const std::string& aUsername, const std::string& aGroupname) {
  return CallBoolean("DeleteUserFromGroup", "DeleteUserFromGroup",
                     {{"Username", aUsername}, {"Groupname", aGroupname}});
}

// Fetches one part per call. The caller picks the part number and the part size and puts the
// pieces together.
rpc::Bytes TClientDataModule::DownloadProfile(const std::string& aProfileName, int32_t aPartNum, int64_t aPartSize) {
  return Call("DownloadProfile", "DownloadProfile",
              {{"ProfileName", aProfileName}, {"PartNum", aPartNum}, {"PartSize", aPartSize}}, TReplyKind::Bytes)
      .ByteArray();
}

GroupArray TClientDataModule::GetGroups() { return CallJSON<GroupArray>("GetGroups", "GetGroups", {}); }

ProfileArray TClientDataModule::GetManagedProfiles() {
  return CallJSON<ProfileArray>("GetManagedProfiles", "GetManagedProfiles", {});
}

std::string TClientDataModule::GetProfileGUID(const std::string& aProfileName) {
  return CallText("GetProfileGUID", "GetProfileGUID", {{"ProfileName", aProfileName}});
}

int64_t TClientDataModule::GetProfileSize(const std::string& aProfileName) {
  return Call("GetProfileSize", "GetProfileSize", {{"ProfileName", aProfileName}}, TReplyKind::Int64).Integer();
}

SecurityArray TClientDataModule::GetSecurityProfiles() {
  return CallJSON<SecurityArray>("GetSecurityProfiles", "GetSecurityProfiles", {});
}

UserArray TClientDataModule::GetUsers() { return CallJSON<UserArray>("GetUsers", "GetUsers", {}); }

StringsArray TClientDataModule::GroupsProfiles(const std::string& aGroupname) {
  return CallJSON<StringsArray>("GroupsProfiles", "GroupsProfiles", {{"Groupname", aGroupname}});
}

StringsArray TClientDataModule::GroupsUsers(const std::string& aGroupname) {
  return CallJSON<StringsArray>("GroupsUsers", "GroupsUsers", {{"Groupname", aGroupname}});
}

std::string TClientDataModule::MarkProfileForDeletion(const std::string& aProfilename, bool aDelete) {
  return CallText("MarkProfileForDeletion", "MarkProfileForDeletion",
                  {{"ProfileName", aProfilename}, {"MarkForDeletion", aDelete}});
}

// The changing operations send the record as "NewDetails", while the adding ones use "Details".
std::string TClientDataModule::ModifyGroup(const GroupStructRecord& aDetails) {
  return CallText("ModifyGroup", "ModifyGroup", {{"NewDetails", RecordJSON<GroupStruct>(aDetails)}});
}

std::string TClientDataModule::ModifySecurityProfile(const SecurityStructRecord& aDetails) {
  return CallText("ModifySecurityProfile", "ModifySecurityProfile",
                  {{"NewDetails", RecordJSON<SecurityStruct>(aDetails)}});
}

std::string TClientDataModule::ModifyUser(const UserStructRecord& aDetails) {
  return CallText("ModifyUser", "ModifyUser", {{"NewDetails", RecordJSON<UserStruct>(aDetails)}});
}

StringsArray TClientDataModule::ProfilesGroups(const std::string& aProfileName) {
  return CallJSON<StringsArray>("ProfilesGroups", "ProfilesGroups", {{"ProfileName", aProfileName}});
}

// Sends one part of the file. The bytes travel as a binary parameter beside the JSON text of the
// details, and aPartStatus goes as a number.
std::string TClientDataModule::UploadProfile(ProfileStructRecord& aProfileDetails, const rpc::Bytes& aData,
                                             EUploadStatus aPartStatus) {
  const UploadProfileResultRecord result =
      CallJSON<UploadProfileResult>("UploadProfile", "UploadProfile",
                                    {{"ProfileDetails", RecordJSON<ProfileStruct>(aProfileDetails)},
                                     {"Data", rpc::Value::FromBytes(aData)},
                                     {"PartStatus", static_cast<int>(aPartStatus)}})
          .Item;
  // The caller's record is replaced by the one the server returned, whatever the result text says.
  // If the call throws, the record stays as it was.
  aProfileDetails = result.ProfileDetails;
  return result.Result;
}

StringsArray TClientDataModule::UsersGroups(const std::string& aUsername) {
  return CallJSON<StringsArray>("UsersGroups", "UsersGroups", {{"Username", aUsername}});
}

StringsArray TClientDataModule::UsersProfiles2(const std::string& aUsername) {
  return CallJSON<StringsArray>("UsersProfiles2", "UsersProfiles2", {{"Username", aUsername}});
}

// Takes no user name, unlike UsersProfiles2: apart from the function name, only the session cookie
// tells the server who is asking.
StringsArray TClientDataModule::UsersProfiles() { return CallJSON<StringsArray>("UsersProfiles", "UsersProfiles", {}); }

// Turns a null pointer into an exception. Only the pointer is tested; whether the connection
// stands is checked later by Call.
TClientDataModule& ConnectedService(TClientDataModule* aService) {
  if (!aService) throw std::runtime_error("Not connected to a service");
  return *aService;
}

}  // namespace vlm
