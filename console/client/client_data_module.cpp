/*
 * Connects the console to its service and turns typed operations into HTTP requests. Connect opens
 * a socket only to prove that the service can be reached and, under TLS, that its certificate is
 * trusted; the calls then travel through a network manager as POST requests that carry the session
 * cookie. A blocking operation passes its parameters to Call, which has SendAndWait run a local
 * event loop until the reply is in, and decodes the result. When the service has forgotten the
 * session, Call logs in again with the remembered credentials and repeats the request. Connect
 * must have succeeded before an operation is used, and one blocking call runs at a time.
 */
#include "console/client/client_data_module.h"

#include "console/client/certificate_trust.h"

#include "model/errors.h"
#include "model/json.h"

#include <QEventLoop>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string_view>

namespace vlm {

namespace fn = wire::fn;
namespace P = wire::param;

namespace {

// Post sends the session under this name and TakeSession looks for the same name in replies, so
// both sides of the exchange hang on it.
constexpr const char* kSessionCookie = "VLMSession";
// Bounds the loop in Call: with 3, a call that keeps losing its session is sent at most four
// times, once at first and once after each new login.
constexpr int kMaxReLoginsPerCall = 3;

// Being noreturn, it may end a function that has to return a value, as in DecodeJSON, without a
// dummy return after it.
[[noreturn]] void Fail(const std::string& aMessage) { throw std::runtime_error(aMessage); }

std::string_view ExpectedTypeName(rpc::Kind aKind) { return rpc::TypeName(aKind); }

// A function-local static is built on first use, and the reference lets SetDefaultWaitPresenter
// replace what all modules share.
TCallWaitPresenter& DefaultWaitPresenter() {
  static TCallWaitPresenter presenter;
  return presenter;
}

// What one reply says: its value, or why the call failed.
struct TReplyOutcome {
  // Meaningful only while Failed is empty.
  rpc::Value Result;
  std::string Failed;
  // Set together with Failed when the service does not know the session; SendAndWait hands it on
  // to ReLogin.
  bool MustLogin = false;
};

}  // namespace

// Only wires up the helpers, all children of this object; nothing touches the network before
// Connect.
TClientDataModule::TClientDataModule(QObject* aOwner, const TConnectionDetails& aConDetails)
    : QObject(aOwner),
      FConDetails(aConDetails),
      FManager(new QNetworkAccessManager(this)),
      FConnectTimer(new QTimer(this)),
      FPingTimer(new QTimer(this)) {
  // A redirect comes back as an ordinary reply instead of being followed, so the session cookie
  // and the parameters go to the configured host alone.
  FManager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  FConnectTimer->setSingleShot(true);
  connect(FConnectTimer, &QTimer::timeout, this,
          [this]() { ConnectErrored(QStringLiteral("SocketTimeoutError: Connection timed out")); });
  // The interval is kept in seconds while QTimer takes milliseconds. The timer itself is started
  // by TakeSession, once there is a session to keep alive.
  FPingTimer->setInterval(kPingIntervalSeconds * 1000);
  connect(FPingTimer, &QTimer::timeout, this, &TClientDataModule::Ping);
}

// Pings and callbacks are switched off first, so that nothing calls back into a half-destroyed
// object while the socket and the manager are taken down.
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
  // Returns true only when the connection already exists, and then the callback is not called.
  // Otherwise the outcome arrives later through the signals and the callback. A second call during
  // an attempt starts no new socket, but its callback replaces the one that was waiting.
  FConnectionFailed = false;
  FConnectionFailedErrMsg.clear();
  FAsyncConnectedCallback = std::move(aAsyncConnectedCallback);
  if (FConnected) return true;
  if (FProbe) return false;  // already connecting

  QAbstractSocket* probe = nullptr;
  if (FConDetails.UseTLS) {
    auto* ssl = new QSslSocket(this);
    // Under TLS success means encrypted, not merely connected: the handshake and the certificate
    // check have to be over first.
    connect(ssl, &QSslSocket::encrypted, this, &TClientDataModule::ConnectSucceeded);
    connect(ssl, &QSslSocket::sslErrors, this,
            [this, ssl](const QList<QSslError>& aErrors) { ProbeSslErrors(*ssl, aErrors); });
    probe = ssl;
  } else {
    probe = new QTcpSocket(this);
    connect(probe, &QAbstractSocket::connected, this, &TClientDataModule::ConnectSucceeded);
  }
  // Emptied for each attempt, since the error handler below prefers this text to the socket's own
  // and would otherwise repeat an old refusal.
  FTrustFailure.clear();
  connect(probe, &QAbstractSocket::errorOccurred, this, [this, probe](QAbstractSocket::SocketError aError) {
    // A certificate that was not trusted says why itself.
    if (!FTrustFailure.isEmpty()) return ConnectErrored(FTrustFailure);
    // valueToKey gives null for a value the enum does not name, hence the fallback. A refused
    // connection reads "ConnectionRefusedError: " followed by the socket's error text.
    const char* name = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(aError);
    ConnectErrored(
        QStringLiteral("%1: %2").arg(QString::fromLatin1(name ? name : "SocketError"), probe->errorString()));
  });
  // Closed before it was ever open: the connect failed without telling why.
  connect(probe, &QAbstractSocket::disconnected, this, &TClientDataModule::ConnectFailedNoMessage);
  // Set before connecting, because the handlers work on FProbe and a signal may come as soon as
  // the attempt starts.
  FProbe = probe;
  FPeerCertificate.clear();
  SetState(TConnectionState::Connecting);
  // One period covers the name lookup, the TCP connection and the TLS handshake together.
  FConnectTimer->start(FConnectTimeout);
  const QString host = QString::fromStdString(FConDetails.Hostname);
  const auto port = static_cast<quint16>(FConDetails.Port);
  if (auto* ssl = qobject_cast<QSslSocket*>(probe)) {
    ssl->connectToHostEncrypted(host, port);
  } else {
    probe->connectToHost(host, port);
  }
  return false;
}

// Runs inside the socket's sslErrors signal. The errors have to be ignored before it returns, or
// the handshake fails, so the decision is made on the spot even if a question to the administrator
// keeps it open for long.
void TClientDataModule::ProbeSslErrors(QSslSocket& aSocket, const QList<QSslError>& aErrors) {
  // While the question is open other events may run and destroy this module or the socket. The
  // guarded pointers show that afterwards, and what the decision needs is copied beforehand.
  const QPointer<TClientDataModule> self(this);
  const QPointer<QSslSocket> socket(&aSocket);
  const QSslCertificate certificate = aSocket.peerCertificate();
  const QString host = QString::fromStdString(FConDetails.Hostname);
  // The administrator may take a while to compare the fingerprint.
  const bool timing = FConnectTimer->isActive();
  // Otherwise the timeout could end the attempt while the question is still on screen.
  FConnectTimer->stop();
  TTrustDecision decision;
  try {
    // A pinned fingerprint takes the place of the stored ones: with it nobody is asked and nothing
    // is written.
    if (!FPinnedFingerprint.isEmpty()) {
      decision = DecidePinnedCertificate(host, FConDetails.Port, certificate, aErrors, FPinnedFingerprint);
    } else {
      // Opening the store throws when the settings file cannot be created. The catch below turns
      // that into a refusal with the exception's text, as Trusted is still false.
      TTrustedCertificates store;
      decision = DecideCertificateTrust(host, FConDetails.Port, certificate, aErrors, store, true);
    }
  } catch (const std::exception& e) {
    decision.Message = QString::fromUtf8(e.what());
  }
  // The module is tested first because FProbe may only be read while it exists. A different FProbe
  // means that this attempt was ended, and perhaps another one begun, during the question.
  if (!self || !socket || FProbe != socket) return;  // given up meanwhile
  // The handshake gets the full timeout again, not the remainder, and only if the timer was
  // running before.
  if (timing) FConnectTimer->start(FConnectTimeout);
  if (!decision.Trusted) {
    // The errorOccurred handler in Connect reports this text in place of the generic handshake
    // error.
    FTrustFailure = decision.Message;
    return;  // not ignored: the handshake fails and errorOccurred reports it
  }
  // Kept for Post, whose requests open connections of their own and meet the same errors again. A
  // certificate that raises no errors never comes this way.
  FAcceptedCertificate = certificate;
  // With the list given, only these errors are passed over; a different one would still end the
  // handshake.
  aSocket.ignoreSslErrors(aErrors);
}

// Ends the attempt without reporting anything; the callers do that. It may be called when no probe
// exists, as the destructor does.
void TClientDataModule::FinishProbe() {
  FConnectTimer->stop();
  if (!FProbe) return;
  QAbstractSocket* probe = FProbe;
  // FProbe is emptied and the signals cut before abort, since abort can emit disconnected, which
  // would report a second failure through ConnectFailedNoMessage.
  FProbe = nullptr;
  probe->disconnect(this);
  probe->abort();
  // This often runs inside one of the probe's own signals, where deleting it at once would pull
  // the object from under its caller.
  probe->deleteLater();
}

void TClientDataModule::ConnectSucceeded() {
  if (auto* ssl = qobject_cast<QSslSocket*>(FProbe.data())) {
    // Read before FinishProbe, which lets go of the socket.
    FPeerCertificate = ssl->peerCertificate();
    // A pinned fingerprint decides also about a certificate an authority vouches for.
    if (!FPinnedFingerprint.isEmpty()) {
      // The error list is empty because this comparison is about the fingerprint; errors of the
      // handshake went through ProbeSslErrors already.
      const TTrustDecision pinned = DecidePinnedCertificate(QString::fromStdString(FConDetails.Hostname),
                                                            FConDetails.Port, FPeerCertificate, {}, FPinnedFingerprint);
      if (!pinned.Trusted) {
        // ServerFingerprint then returns an empty string instead of the fingerprint of a refused
        // certificate.
        FPeerCertificate.clear();
        return ConnectErrored(pinned.Message);
      }
    }
  }
  // The socket has done its work and is closed; the calls use the manager's connections. All state
  // is in place before the signal and the callback, so either may start a call at once.
  FinishProbe();
  FConnected = true;
  SetState(TConnectionState::Connected);
  FConnectionFailed = false;
  FConnectionFailedErrMsg.clear();
  emit ConnectionOpened();
  CallConnectedCallback(false);
}

// Common end of a timeout, a socket error and a refused certificate. FinishProbe comes first so
// that one attempt reports one failure.
void TClientDataModule::ConnectErrored(const QString& aMessage) {
  FinishProbe();
  FConnectionFailed = true;
  FConnectionFailedErrMsg = aMessage;
  SetState(TConnectionState::Disconnected);
  emit ConnectionError(aMessage);
  CallConnectedCallback(true);
}

// The message stays empty, as Connect left it, which tells this failure from one with a known
// reason.
void TClientDataModule::ConnectFailedNoMessage() {
  FinishProbe();
  FConnectionFailed = true;
  SetState(TConnectionState::Disconnected);
  emit ConnectionFail();
  CallConnectedCallback(true);
}

void TClientDataModule::CallConnectedCallback(bool aFailed) {
  // Moved out before the call, so it runs once and may itself call Connect with a new callback
  // without having that one wiped afterwards.
  TAsyncConnectedCallback callback = std::move(FAsyncConnectedCallback);
  FAsyncConnectedCallback = {};
  if (callback) callback(aFailed);
}

void TClientDataModule::SetState(TConnectionState aState) {
  // Listeners hear of real changes only, so callers can set a state without checking the present
  // one.
  if (FState == aState) return;
  FState = aState;
  emit StateChanged();
}

QString TClientDataModule::ServerFingerprint() const {
  // Empty for a connection without TLS, because Connect clears the certificate and only a TLS
  // probe fills it.
  return FPeerCertificate.isNull() ? QString() : CertificateFingerprint(FPeerCertificate);
}

void TClientDataModule::SetDefaultWaitPresenter(TCallWaitPresenter aPresenter) {
  // Used by every module that has no presenter of its own; an empty function means that waits are
  // not shown.
  DefaultWaitPresenter() = std::move(aPresenter);
}

void TClientDataModule::CancelWait() {
  // FCancelWait is filled only while SendAndWait is waiting, so calling this at another time does
  // nothing.
  if (FCancelWait) FCancelWait();
}

void TClientDataModule::CallReached() {
  // Any answer proves that the service is back after a loss. Reconnecting is left alone, since
  // ReLogin ends that state itself.
  if (FState == TConnectionState::Disconnected) SetState(TConnectionState::Connected);
}

void TClientDataModule::CallLost(const std::string& aMessage) {
  // Somebody reports the loss: once, when it happens, and the calls fail quietly.
  const bool reported =
      !FDisconnecting && isSignalConnected(QMetaMethod::fromSignal(&TClientDataModule::ConnectionLost));
  // Read before the state changes. If two calls fail in a row with a listener attached, the first
  // emits ConnectionLost and throws, while the second finds Disconnected and only throws.
  const bool wasConnected = FState != TConnectionState::Disconnected;
  SetState(TConnectionState::Disconnected);
  // Nobody listens, or the console is disconnecting, so the caller gets an ordinary error. Either
  // way this method ends in an exception, and SendAndWait relies on that.
  if (!reported) Fail(aMessage);
  if (wasConnected) emit ConnectionLost(QString::fromStdString(aMessage));
  throw ECallAbandoned(aMessage);
}

// From here on no ping is sent or scheduled, and a lost connection is no longer signalled through
// CallLost. Nothing here sets FDisconnecting back.
void TClientDataModule::PrepareForDisconnect() {
  FDisconnecting = true;
  FAutoSessions = false;
  FPingTimer->stop();
}

// ---- one call ----

QNetworkReply* TClientDataModule::Post(const std::string& aBody) {
  // Every call goes to the same path; which function is meant stands in the body. The URL is
  // assembled from its parts, so the host name is never parsed as URL text.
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
  if (!FSessionID.empty()) {
    // Left out until the service has given out a session; the first request therefore goes without
    // a cookie, and TakeSession picks one up from the reply.
    request.setRawHeader("Cookie", QByteArray(kSessionCookie) + '=' + QByteArray::fromStdString(FSessionID));
  }
  QNetworkReply* reply = FManager->post(request, QByteArray::fromStdString(aBody));
  // The certificate trusted when connecting, and no other, passes the calls' own checks.
  if (FConDetails.UseTLS && !FAcceptedCertificate.isNull())
    reply->ignoreSslErrors(TrustErrorsFor(FAcceptedCertificate));
  // The caller has to release the reply with deleteLater, as each user of Post does.
  return reply;
}

// Every received reply passes through here before its content is judged. A reply without the
// cookie leaves the present session as it is.
void TClientDataModule::TakeSession(QNetworkReply& aReply) {
  const auto cookies = aReply.header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
  for (const QNetworkCookie& cookie : cookies) {
    if (cookie.name() == kSessionCookie) FSessionID = cookie.value().toStdString();
  }
  // Pinging begins with the first session. A running timer is not restarted, so its rhythm does
  // not shift with each reply.
  if (!FSessionID.empty() && !FDisconnecting && !FPingTimer->isActive()) FPingTimer->start();
}

namespace {

// The numbers are positions in TReplyKind, so reordering that enum breaks this mapping. JSON (1)
// and Text (2) reach the default, because JSON travels as a text value and is parsed later by
// DecodeJSON.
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

// Reports failures in the outcome instead of throwing, so the reply handler of AsyncLogin can use
// it as well as SendAndWait. It consumes the body, which can be read only once.
TReplyOutcome ReadReply(QNetworkReply& aReply, int aReplyKind) {
  TReplyOutcome outcome;
  const QByteArray body = aReply.readAll();
  // Both conditions are needed: a reply with an HTTP error status may still carry a body with the
  // service's own message, and that is decoded below.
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
    // A lost session is recognised by this exact text. It gets no "Server exception: " prefix, and
    // MustLogin is what sets off a new login.
    if (reply.error == kNotLoggedInMessage) {
      outcome.MustLogin = true;
      outcome.Failed = reply.error;
    } else {
      outcome.Failed = "Server exception: " + reply.error;
    }
    return outcome;
  }
  const rpc::Kind expected = KindOf(aReplyKind);
  // No conversion is tried: an integer where a Boolean is expected is a failure, so the accessors
  // used later meet the kind they ask for.
  if (reply.result.kind() != expected) {
    outcome.Failed =
        fmt::format("Expecting {}. Unknown result type: {}", ExpectedTypeName(expected), rpc::TypeName(reply.result));
    return outcome;
  }
  outcome.Result = std::move(reply.result);
  return outcome;
}

}  // namespace

// Nothing and Record both become None, for which SendAndWait returns an empty value without
// reading the reply. A caller that wants another treatment passes its own kind to Call.
TClientDataModule::TReplyKind TClientDataModule::ReplyKindOf(wire::ResultKind aResult) {
  switch (aResult) {
    case wire::ResultKind::JsonText:
      return TReplyKind::JSON;
    case wire::ResultKind::Text:
      return TReplyKind::Text;
    case wire::ResultKind::Boolean:
      return TReplyKind::Boolean;
    case wire::ResultKind::LargeInt:
      return TReplyKind::Int64;
    case wire::ResultKind::Bytes:
      return TReplyKind::Bytes;
    case wire::ResultKind::Nothing:
    case wire::ResultKind::Record:
      break;
  }
  return TReplyKind::None;
}

// Makes an asynchronous request look synchronous by running a local event loop, first briefly
// without user input, then with a display. Everything that runs in that loop can re-enter or
// destroy this module, hence the checks after it. Returns the decoded value or throws.
rpc::Value TClientDataModule::SendAndWait(std::string_view aFunction, const rpc::Record& aParams, TReplyKind aKind) {
  // ReLogin reads these after a failure, so they must describe this call and not an earlier one.
  FACallFailed.clear();
  FAMustLogin = false;
  // Guarded because the reply belongs to the manager and may be deleted while the loop runs.
  QPointer<QNetworkReply> reply = Post(rpc::EncodeRequest(aFunction, aParams));

  const QPointer<TClientDataModule> self(this);
  bool cancelled = false;
  bool timedOut = false;
  {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop is the receiver, so this connection ends with the block and the references to the
    // local variables cannot outlive them.
    connect(&timer, &QTimer::timeout, &loop, [&] {
      timedOut = true;
      loop.quit();
    });
    // Started once, so the time limit spans both waiting phases.
    timer.start(FCallTimeout);
    // Makes Call refuse and Ping skip a request started from an event handled in the loop.
    FCallWaiting = true;
    // Refers to local variables, so it must be emptied as soon as the wait is over.
    FCancelWait = [&] {
      cancelled = true;
      loop.quit();
    };
    // For a moment timers, sockets and painting go on while user input waits: most
    // replies are there by then.
    if (!reply->isFinished()) {
      QTimer moment;
      moment.setSingleShot(true);
      // Quits without setting a flag; the test below can thus tell the end of this short phase
      // from a timeout or a cancellation.
      connect(&moment, &QTimer::timeout, &loop, &QEventLoop::quit);
      moment.start(kWaitDisplayDelay);
      loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // Then the wait is shown, with what it waits for and a way to cancel it.
    if (self && reply && !reply->isFinished() && !timedOut && !cancelled) {
      // The module's own presenter goes before the shared one, and both may be empty.
      const TCallWaitPresenter& presenter = FWaitPresenter ? FWaitPresenter : DefaultWaitPresenter();
      const QString what = QStringLiteral("Waiting for %1 from %2:%3 ...")
                               .arg(QString::fromUtf8(aFunction.data(), static_cast<qsizetype>(aFunction.size())),
                                    QString::fromStdString(FConDetails.Hostname))
                               .arg(FConDetails.Port);
      // The display lives until the end of this block, so it is gone before a failure is thrown.
      // Its cancel function holds a guarded pointer and does nothing once the module is destroyed.
      // The conditions are tested again afterwards because the presenter may have let events run.
      const std::unique_ptr<TCallWaitDisplay> shown = presenter ? presenter(what,
                                                                            [self] {
                                                                              if (self) self->CancelWait();
                                                                            })
                                                                : nullptr;
      // Without a display nothing could cancel the wait: user input waits to the end.
      if (self && reply && !reply->isFinished() && !timedOut && !cancelled)
        loop.exec(shown ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
    }
  }
  // With the module gone no member may be touched, not even to reset the flags; Fail is a free
  // function and needs none.
  if (!self) Fail("Call failed: Request aborted");
  // Reset before anything can throw, or each later call, including the login made by ReLogin,
  // would be refused as still waiting.
  FCallWaiting = false;
  FCancelWait = {};
  if (!reply) Fail("Call failed: Request aborted");

  if (!reply->isFinished()) {
    // Disconnected before abort, which would otherwise emit finished to whoever still listens.
    reply->disconnect();
    reply->abort();
    reply->deleteLater();
    // A cancellation says nothing about the service, so the state stays as it is; a timeout below
    // counts as a lost connection.
    if (cancelled) throw ECallAbandoned(fmt::format("Call to {} was cancelled", aFunction));
    CallLost("Call failed: Possible timeout");
  }
  // Deletion waits for an event loop, so the reply can still be read in the rest of this method.
  reply->deleteLater();
  // Nothing came back: the service is not there (any more).
  if (reply->error() != QNetworkReply::NoError && reply->bytesAvailable() == 0 &&
      !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
    // With an HTTP status the service did answer, even if with an error, and the reply is handled
    // as one.
    CallLost("Call failed: Request aborted");
  }
  CallReached();
  // Done before the content is examined, so a session handed out along with a "not logged in"
  // answer is already in use for the login that follows.
  TakeSession(*reply);
  if (aKind == TReplyKind::None) return {};  // the reply, an exception included, is not looked at

  TReplyOutcome outcome = ReadReply(*reply, static_cast<int>(aKind));
  // The members outlive the exception: Call catches it and ReLogin then looks at FAMustLogin.
  FACallFailed = std::move(outcome.Failed);
  FAMustLogin = outcome.MustLogin;
  if (!FACallFailed.empty()) Fail("Call failed: " + FACallFailed);
  return std::move(outcome.Result);
}

// The way of all blocking calls. aReLogin is false where a new login makes no sense: in Login
// itself, which would recurse, and in Logout and RestartService. When no new login is possible or
// it fails, the original exception goes on to the caller.
rpc::Value TClientDataModule::Call(const wire::Function& aFunction, const rpc::Record& aParams,
                                   std::string_view aOperation, bool aReLogin, std::optional<TReplyKind> aKind) {
  // The operation name appears only in the error messages of this method; the request carries the
  // function's wire name.
  if (aOperation.empty()) aOperation = aFunction.name;
  const TReplyKind kind = aKind.value_or(ReplyKindOf(aFunction.result));
  for (int reLogins = 0;; ++reLogins) {
    // Checked on each round, since the event loop of the login in between may have let other code
    // start a call.
    if (FCallWaiting) {
      Fail(fmt::format("Call to {} failed, another call to the server is still waiting for its reply", aOperation));
    }
    if (!FConnected) Fail(fmt::format("Call to {} failed, not connected", aOperation));
    try {
      return SendAndWait(aFunction.name, aParams, kind);
    } catch (const std::runtime_error&) {
      // After a lost session: log in again and issue the call once more.
      if (!aReLogin || reLogins >= kMaxReLoginsPerCall || !ReLogin()) throw;
    }
  }
}

std::string TClientDataModule::CallText(const wire::Function& aFunction, const rpc::Record& aParams,
                                        std::string_view aOperation) {
  return Call(aFunction, aParams, aOperation).Text();
}

bool TClientDataModule::CallBoolean(const wire::Function& aFunction, const rpc::Record& aParams,
                                    std::string_view aOperation) {
  return Call(aFunction, aParams, aOperation).Boolean();
}

// Empty text is reported as nil, other text that does not parse with the parser's message. Both
// errors quote the text received, so they can hold all the service sent.
template <class W>
W TClientDataModule::DecodeJSON(std::string_view aFunction, const std::string& aText) {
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

// W is the outermost JSON type: an array is returned as it is, while for a wrapper the caller
// takes Item.
template <class W>
W TClientDataModule::CallJSON(const wire::Function& aFunction, const rpc::Record& aParams,
                              std::string_view aOperation) {
  const rpc::Value text = Call(aFunction, aParams, aOperation);
  return DecodeJSON<W>(aFunction.name, text.Text());
}

namespace {

// The counterpart of taking Item from a result: single records are sent inside a wrapper W, so W
// must be the wrapper that belongs to R.
template <class W, class R>
std::string RecordJSON(const R& aRecord) {
  W wrapper;
  wrapper.Item = aRecord;
  return ToJSON(wrapper);
}

}  // namespace

// ---- login and session ----

LoginResultRecord TClientDataModule::Login(const std::string& aUsername, const std::string& aPassword) {
  // No new login on failure, because ReLogin calls this method.
  const rpc::Value text = Call(fn::Login, {P::Username(aUsername), P::Password(aPassword)}, {}, false);
  const LoginResultRecord result = DecodeJSON<LoginResult>(fn::Login.name, text.Text()).Item;
  // Only credentials the service accepted are remembered, as ReLogin sends them again unasked; a
  // failed attempt leaves the earlier ones in place.
  if (result.Success) {
    FUsername = aUsername;
    FPassword = aPassword;
    FIsAdmin = result.IsAdmin;
  }
  return result;
}

// True means that Call should repeat the request. Other failures than a lost session, and a module
// that never logged in, give false and leave the error to the caller.
bool TClientDataModule::ReLogin() {
  if (!FAMustLogin || FUsername.empty()) return false;
  FAMustLogin = false;
  // A handler that returns false gives up the session: the call is abandoned and no login is
  // tried.
  if (FSessionLostHandler && !FSessionLostHandler()) {
    throw ECallAbandoned("The service no longer knows this console's session");
  }
  SetState(TConnectionState::Reconnecting);
  // Goes through Call and SendAndWait again, which works because the failed call has already reset
  // FCallWaiting.
  const bool success = Login(FUsername, FPassword).Success;
  SetState(TConnectionState::Connected);
  return success;
}

void TClientDataModule::AsyncLogin(const std::string& aUsername, const std::string& aPassword,
                                   TAsyncLoginCallback aCallback) {
  if (!FConnected) Fail("Call to AsyncLogin failed, not connected");
  // The callback and the credentials sit in single members, so a second AsyncLogin before the
  // reply replaces those of the first.
  FAsyncLoginCallback = std::move(aCallback);
  FAsyncLoginUsername = aUsername;
  FAsyncLoginPassword = aPassword;
  QNetworkReply* reply = Post(rpc::EncodeRequest(fn::LoginEx.name, {P::Username(aUsername), P::Password(aPassword)}));
  connect(reply, &QNetworkReply::finished, this, [this, reply]() {
    reply->deleteLater();
    TakeSession(*reply);
    // Stays at its defaults when the request fails, and the callback receives it in that form; the
    // error text is not passed on.
    LoginExResultRecord result;
    const TReplyOutcome outcome = ReadReply(*reply, static_cast<int>(TReplyKind::JSON));
    if (outcome.Failed.empty()) {
      try {
        result = DecodeJSON<LoginExResult>(fn::LoginEx.name, outcome.Result.Text()).Item;
        // These two lists are JSON texts inside the JSON result and need a parse of their own. It
        // comes before the credentials are stored, so a malformed list leaves the remembered login
        // untouched.
        result.ManagedProfiles = FromJSON<ProfileArray>(result.ManagedProfilesStr);
        result.UsersProfiles = FromJSON<StringsArray>(result.UsersProfilesStr);
        if (result.Success) {
          FUsername = FAsyncLoginUsername;
          FPassword = FAsyncLoginPassword;
          FIsAdmin = result.IsAdmin;
        }
      } catch (const std::exception&) {
        // Drops a partly filled result, so the callback does not see a success whose lists could
        // not be read.
        result = LoginExResultRecord{};
      }
    }
    TAsyncLoginCallback callback = std::move(FAsyncLoginCallback);
    FAsyncLoginCallback = {};
    // Copied, because the callback may start another AsyncLogin that overwrites the member.
    const std::string username = FAsyncLoginUsername;
    if (callback) callback(result, username);
  });
}

void TClientDataModule::Logout() {
  // Keeps Ping from sending anything while the call below runs its event loop.
  FAutoSessions = false;
  // Without a session there is nobody to log out, and no new session is opened for it;
  // a service that is gone is not waited for.
  if (FConnected && !FSessionID.empty() && FState != TConnectionState::Disconnected) {
    try {
      // A failure is ignored, since the session is forgotten on this side in any case.
      Call(fn::Logout, {}, {}, false);
    } catch (const std::exception&) {}
  }
  // After the call and not before it, because the reply passes through TakeSession, which can set
  // the session and start the timer again.
  FPingTimer->stop();
  FSessionID.clear();
  // A later login may be pinged again, unless the console is disconnecting for good.
  FAutoSessions = !FDisconnecting;
}

void TClientDataModule::Ping() {
  // Skipped rather than queued when a call is waiting; that call's own request reaches the service
  // anyway.
  if (FCallWaiting || FSessionID.empty() || !FAutoSessions || FDisconnecting || !FConnected) return;
  QNetworkReply* reply = Post(rpc::EncodeRequest("$ping", {}));
  // The reply is used only for its cookie. A failed ping neither changes the state nor reports a
  // loss; that is left to the next real call.
  connect(reply, &QNetworkReply::finished, this, [this, reply]() {
    reply->deleteLater();
    TakeSession(*reply);
  });
}

std::string TClientDataModule::RestartService() {
  if (!FConnected) Fail("Call to RestartService failed, not connected");
  // The service is about to go away, so the broken connection must not be signalled as a loss. The
  // module stays in this state even when the call fails and an empty string is returned.
  PrepareForDisconnect();
  try {
    return Call(fn::RestartService, {}, {}, false).Text();
  } catch (const std::exception&) {
    return std::string();
  }
}

bool TClientDataModule::BackupDatabase() { return CallBoolean(fn::Backup, {}, "BackupDatabase"); }

// ---- the typed operations ----

VersionRecord TClientDataModule::Version() { return CallJSON<VersionResult>(fn::Version, {}).Item; }

ConfigStructRecord TClientDataModule::GetConfig(bool aRuntime) {
  // The service wraps a single record, and Item takes it out again.
  return CallJSON<ConfigStruct>(fn::GetConfig, {P::Runtime(aRuntime)}).Item;
}

bool TClientDataModule::SetConfig(const ConfigStructRecord& aNewConfig) {
  return CallBoolean(fn::SetConfig, {P::NewConfig(RecordJSON<ConfigStruct>(aNewConfig))});
}

std::string TClientDataModule::MySessionID() { return CallText(fn::MySessionID, {}); }

SessionArray TClientDataModule::GetSessions() { return CallJSON<SessionArray>(fn::GetSessions, {}); }

AuditArray TClientDataModule::GetAudit(int64_t aFromEpochMs, int64_t aToEpochMs, const std::string& aUser,
                                       int64_t aMaxRecords) {
  return CallJSON<AuditArray>(
      fn::GetAudit, {P::FromDate(aFromEpochMs), P::ToDate(aToEpochMs), P::User(aUser), P::MaxRecords(aMaxRecords)});
}

FleetHealthArray TClientDataModule::GetFleetHealth(int64_t aMaxRecords) {
  return CallJSON<FleetHealthArray>(fn::GetFleetHealth, {P::MaxRecords(aMaxRecords)});
}

std::string TClientDataModule::AddHostname(const HostnameStructRecord& aDetails) {
  return CallText(fn::AddHostname, {P::Hostname(RecordJSON<HostnameStruct>(aDetails))});
}

void TClientDataModule::DeleteHostname(const std::string& aHostname) {
  // The returned value is dropped. If the function is declared with the result Nothing, an
  // exception from the service goes unnoticed too, as SendAndWait then does not read the reply.
  Call(fn::DeleteHostname, {P::Hostname(aHostname)});
}

bool TClientDataModule::HostnameCanAccess(const std::string& aHostname) {
  return CallBoolean(fn::HostnameCanAccess, {P::Hostname(aHostname)});
}

// The wire name differs from the method's name, so the latter is passed along for Call's error
// messages; GetIPAddresses and GetUsernames do the same.
HostnameArray TClientDataModule::GetHostnames() { return CallJSON<HostnameArray>(fn::HostnameGet, {}, "GetHostnames"); }

std::string TClientDataModule::AddIP(const IPAddressStructRecord& aDetails) {
  return CallText(fn::AddIP, {P::IPAddress(RecordJSON<IPAddressStruct>(aDetails))});
}

void TClientDataModule::DeleteIP(const std::string& aIPAddress) { Call(fn::DeleteIP, {P::IPAddress(aIPAddress)}); }

bool TClientDataModule::IPCanAccess(const std::string& aIPAddress) {
  return CallBoolean(fn::IPCanAccess, {P::IPAddress(aIPAddress)});
}

IPAddressArray TClientDataModule::GetIPAddresses() { return CallJSON<IPAddressArray>(fn::IPGet, {}, "GetIPAddresses"); }

std::string TClientDataModule::AddStatus(EStatusLevels aLevel, const std::string& aMsg) {
  // Enums travel as their integer values, so renumbering EStatusLevels or ETimeLevel would change
  // what the service is told.
  return CallText(fn::AddStatus, {P::StatusLevel(static_cast<int>(aLevel)), P::StatusMessage(aMsg)});
}

StatusArray TClientDataModule::GetStatus(int64_t aLimit, int64_t aTimeOffset, ETimeLevel aTimeType,
                                         EStatusLevels aMinLevel, EStatusLevels aMaxLevel) {
  return CallJSON<StatusArray>(fn::GetStatus,
                               {P::Limit(aLimit), P::TimeOffSet(aTimeOffset), P::TimeType(static_cast<int>(aTimeType)),
                                P::MinLevel(static_cast<int>(aMinLevel)), P::MaxLevel(static_cast<int>(aMaxLevel))});
}

void TClientDataModule::DeleteStatus(int64_t aTimeOffset, ETimeLevel aTimeType) {
  Call(fn::DeleteStatus, {P::TimeOffSet(aTimeOffset), P::TimeType(static_cast<int>(aTimeType))});
}

std::string TClientDataModule::AddHistory(const HistoryStructRecord& aDetails) {
  return CallText(fn::AddHistory, {P::Details(RecordJSON<HistoryStruct>(aDetails))});
}

HistoryArray TClientDataModule::GetHistory(int64_t aLimit, int64_t aTimeOffset, ETimeLevel aTimeType,
                                           const std::string& aLoginUsername, const std::string& aProfileName) {
  // Uses P::Profilename, as DeleteHistory does, while the profile operations use P::ProfileName.
  // They are separate builders and not to be swapped.
  return CallJSON<HistoryArray>(fn::GetHistory,
                                {P::Limit(aLimit), P::TimeOffSet(aTimeOffset), P::TimeType(static_cast<int>(aTimeType)),
                                 P::LoginUsername(aLoginUsername), P::Profilename(aProfileName)});
}

void TClientDataModule::DeleteHistory(int64_t aTimeOffset, ETimeLevel aTimeType, const std::string& aLoginUsername,
                                      const std::string& aProfileName) {
  Call(fn::DeleteHistory, {P::TimeOffSet(aTimeOffset), P::TimeType(static_cast<int>(aTimeType)),
                           P::LoginUsername(aLoginUsername), P::Profilename(aProfileName)});
}

UserArray TClientDataModule::GetUsernames() { return CallJSON<UserArray>(fn::GetUserNames, {}, "GetUsernames"); }

ProfileArray TClientDataModule::GetProfileNames() { return CallJSON<ProfileArray>(fn::GetProfileNames, {}); }

UniqueLYNXArray TClientDataModule::GetUniqueLYNX() { return CallJSON<UniqueLYNXArray>(fn::GetUniqueLYNX, {}); }

bool TClientDataModule::DeleteUniqueLYNX(const std::string& aUniqueID) {
  return CallBoolean(fn::DeleteUniqueLYNX, {P::UniqueID(aUniqueID)});
}

std::string TClientDataModule::EditUniqueLYNX(const std::string& aUniqueID, const std::string& aUserDescr) {
  return CallText(fn::EditUniqueLYNX, {P::UniqueID(aUniqueID), P::UserDescription(aUserDescr)});
}

NewLYNXVersionRecord TClientDataModule::CheckForNewLYNXVersion() {
  return CallJSON<NewLYNXVersionResult>(fn::CheckForNewLYNXVersion, {}).Item;
}

void TClientDataModule::DownloadNewVersionOrIgnore(const std::string& aIgnoreVersion) {
  Call(fn::DownloadIgnoreNewLYNXVersion, {P::IgnoreNewLYNXVersion(aIgnoreVersion)}, "DownloadNewVersionOrIgnore");
}

std::string TClientDataModule::AddGroup(const GroupStructRecord& aDetails) {
  return CallText(fn::AddGroup, {P::Details(RecordJSON<GroupStruct>(aDetails))});
}

std::string TClientDataModule::AddProfileToGroup(const std::string& aProfileName, const std::string& aGroupName) {
  return CallText(fn::AddProfileToGroup, {P::ProfileName(aProfileName), P::GroupName(aGroupName)});
}

std::string TClientDataModule::AddSecurityProfile(const SecurityStructRecord& aDetails) {
  return CallText(fn::AddSecurityProfile, {P::Details(RecordJSON<SecurityStruct>(aDetails))});
}

std::string TClientDataModule::AddUser(const UserStructRecord& aDetails) {
  return CallText(fn::AddUser, {P::Details(RecordJSON<UserStruct>(aDetails))});
}

std::string TClientDataModule::AddUserToGroup(const std::string& aUsername, const std::string& aGroupname) {
  // Takes P::Groupname where AddProfileToGroup takes P::GroupName; the choice goes by function, so
  // keep it when copying a call.
  return CallText(fn::AddUserToGroup, {P::Username(aUsername), P::Groupname(aGroupname)});
}

bool TClientDataModule::DeleteGroup(const std::string& aGroupname) {
  return CallBoolean(fn::DeleteGroup, {P::GroupName(aGroupname)});
}

bool TClientDataModule::DeleteProfile(const std::string& aProfilename) {
  return CallBoolean(fn::DeleteProfile, {P::ProfileName(aProfilename)});
}

bool TClientDataModule::DeleteProfileFromGroup(const std::string& aProfilename, const std::string& aGroupname) {
  return CallBoolean(fn::DeleteProfileFromGroup, {P::ProfileName(aProfilename), P::GroupName(aGroupname)});
}

bool TClientDataModule::DeleteSecurityProfile(const std::string& aSecurityProfName) {
  return CallBoolean(fn::DeleteSecurityProfile, {P::ProfileName(aSecurityProfName)});
}

bool TClientDataModule::DeleteUser(const std::string& aUsername) {
  return CallBoolean(fn::DeleteUser, {P::Username(aUsername)});
}

bool TClientDataModule::DeleteUserFromGroup(const std::string& aUsername, const std::string& aGroupname) {
  return CallBoolean(fn::DeleteUserFromGroup, {P::Username(aUsername), P::Groupname(aGroupname)});
}

// Fetches one part per call. Asking for the following parts and joining them is up to the caller.
rpc::Bytes TClientDataModule::DownloadProfile(const std::string& aProfileName, int32_t aPartNum, int64_t aPartSize) {
  return Call(fn::DownloadProfile, {P::ProfileName(aProfileName), P::PartNum(aPartNum), P::PartSize(aPartSize)})
      .ByteArray();
}

GroupArray TClientDataModule::GetGroups() { return CallJSON<GroupArray>(fn::GetGroups, {}); }

ProfileArray TClientDataModule::GetManagedProfiles() { return CallJSON<ProfileArray>(fn::GetManagedProfiles, {}); }

std::string TClientDataModule::GetProfileGUID(const std::string& aProfileName) {
  return CallText(fn::GetProfileGUID, {P::ProfileName(aProfileName)});
}

int64_t TClientDataModule::GetProfileSize(const std::string& aProfileName) {
  return Call(fn::GetProfileSize, {P::ProfileName(aProfileName)}).Integer();
}

SecurityArray TClientDataModule::GetSecurityProfiles() { return CallJSON<SecurityArray>(fn::GetSecurityProfiles, {}); }

UserArray TClientDataModule::GetUsers() { return CallJSON<UserArray>(fn::GetUsers, {}); }

StringsArray TClientDataModule::GroupsProfiles(const std::string& aGroupname) {
  return CallJSON<StringsArray>(fn::GroupsProfiles, {P::Groupname(aGroupname)});
}

StringsArray TClientDataModule::GroupsUsers(const std::string& aGroupname) {
  return CallJSON<StringsArray>(fn::GroupsUsers, {P::Groupname(aGroupname)});
}

std::string TClientDataModule::MarkProfileForDeletion(const std::string& aProfilename, bool aDelete) {
  return CallText(fn::MarkProfileForDeletion, {P::ProfileName(aProfilename), P::MarkForDeletion(aDelete)});
}

std::string TClientDataModule::ModifyGroup(const GroupStructRecord& aDetails) {
  return CallText(fn::ModifyGroup, {P::NewDetails(RecordJSON<GroupStruct>(aDetails))});
}

std::string TClientDataModule::ModifySecurityProfile(const SecurityStructRecord& aDetails) {
  return CallText(fn::ModifySecurityProfile, {P::NewDetails(RecordJSON<SecurityStruct>(aDetails))});
}

std::string TClientDataModule::ModifyUser(const UserStructRecord& aDetails) {
  return CallText(fn::ModifyUser, {P::NewDetails(RecordJSON<UserStruct>(aDetails))});
}

StringsArray TClientDataModule::ProfilesGroups(const std::string& aProfileName) {
  return CallJSON<StringsArray>(fn::ProfilesGroups, {P::ProfileName(aProfileName)});
}

// Sends one part of a profile. aProfileDetails goes in and comes out: the caller should pass the
// returned record on with the next part.
std::string TClientDataModule::UploadProfile(ProfileStructRecord& aProfileDetails, const rpc::Bytes& aData,
                                             EUploadStatus aPartStatus) {
  const UploadProfileResultRecord result =
      CallJSON<UploadProfileResult>(fn::UploadProfile, {P::ProfileDetails(RecordJSON<ProfileStruct>(aProfileDetails)),
                                                        P::Data(aData), P::PartStatus(static_cast<int>(aPartStatus))})
          .Item;
  // Reached only after the reply was decoded, so a call that throws leaves the caller's record
  // unchanged.
  aProfileDetails = result.ProfileDetails;
  return result.Result;
}

StringsArray TClientDataModule::UsersGroups(const std::string& aUsername) {
  return CallJSON<StringsArray>(fn::UsersGroups, {P::Username(aUsername)});
}

StringsArray TClientDataModule::UsersProfiles2(const std::string& aUsername) {
  return CallJSON<StringsArray>(fn::UsersProfiles2, {P::Username(aUsername)});
}

// Sends no user name, unlike UsersProfiles2, so the service has only the session to go by.
StringsArray TClientDataModule::UsersProfiles() { return CallJSON<StringsArray>(fn::UsersProfiles, {}); }

// Turns a null pointer into an exception with a readable message, so callers can use the reference
// without a check. Ownership stays with the caller.
IConsoleClient& ConnectedService(IConsoleClient* aService) {
  if (!aService) throw std::runtime_error("Not connected to a service");
  return *aService;
}

}  // namespace vlm
