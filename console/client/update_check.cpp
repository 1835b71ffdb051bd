/*
 * Finds out whether a newer version is published by downloading a short text and comparing its
 * first line with a local version. The check runs on its own thread: run() calls Check(), which
 * calls Download(), and turns an error message or an exception into the exit code. The results are
 * filled in there, so they are final only once the thread has finished. Helpers parse and compare
 * versions, take a proxy from the environment, and read the addresses from the console settings or
 * fall back on built-in ones.
 */
#include "console/client/update_check.h"

#include "console/client/console_settings.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>

#include <memory>
#include <stdexcept>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TBgUpdateCheck", aText); }

// How long the version text may take to arrive.
constexpr int kTransferTimeoutMs = 60000;

const QString kDefaultConsoleCheckURL = QStringLiteral("https://updates.corvayne.com/vlm/vlmconsole-v-check.txt");
const QString kDefaultConsolePageURL = QStringLiteral("https://www.corvayne.com/vlm/download-console.html");
const QString kDefaultServerCheckURL = QStringLiteral("https://updates.corvayne.com/vlm/vlmservice-v-check.txt");
const QString kDefaultServerPageURL = QStringLiteral("https://www.corvayne.com/vlm/download-service.html");

QString EnvironmentValue(const char* aName) { return qEnvironmentVariable(aName); }

// Whether a "no_proxy" list names a host: "*", the host itself, or a domain it is in
// (".example.com" or "example.com").
bool NoProxyFor(const QString& aList, const QString& aHost) {
  const QString host = aHost.toLower();
  for (QString entry : aList.split(u',', Qt::SkipEmptyParts)) {
    entry = entry.trimmed().toLower();
    if (entry.isEmpty()) continue;
    if (entry == QLatin1String("*")) return true;
    // A port in the entry is not looked at.
    if (const qsizetype colon = entry.lastIndexOf(u':'); colon > 0 && !entry.contains(u']')) {
      entry.truncate(colon);
    }
    if (entry.startsWith(u'.')) entry.remove(0, 1);
    if (host == entry || host.endsWith(u'.' + entry)) return true;
  }
  return false;
}

// What the update checks use of the console settings.
TUpdateAddresses ReadAddresses(const char* aCheckKey, const QString& aCheckDefault, const char* aPageKey,
                               const QString& aPageDefault) {
  // The settings constructor throws when its folder or file cannot be created; both defaults are
  // then used.
  try {
    const TConsoleSettings settings;
    return {settings.UpdateCheckAddress(QLatin1String(aCheckKey), aCheckDefault),
            settings.UpdateCheckAddress(QLatin1String(aPageKey), aPageDefault)};
  } catch (const std::exception&) {
    return {aCheckDefault, aPageDefault};
  }
}

}  // namespace

TVersionNumber ParseVersionText(const QString& aText) {
  const QStringList parts = aText.trimmed().split(u'.');
  int values[4] = {0, 0, 0, 0};
  for (qsizetype i = 0; i < parts.size() && i < 4; ++i) {
    bool ok = false;
    const int value = parts[i].trimmed().toInt(&ok);
    values[i] = ok ? value : 0;
  }
  return {values[0], values[1], values[2], values[3]};
}

bool IsNewerVersion(const TVersionNumber& aRemote, const TVersionNumber& aLocal) {
  if (aRemote.Major != aLocal.Major) return aRemote.Major > aLocal.Major;
  if (aRemote.Minor != aLocal.Minor) return aRemote.Minor > aLocal.Minor;
  if (aRemote.Release != aLocal.Release) return aRemote.Release > aLocal.Release;
  return aRemote.Build > aLocal.Build;
}

std::optional<QNetworkProxy> ProxyFromEnvironment(const QUrl& aTarget,
                                                  const std::function<QString(const char*)>& aGetEnv) {
  const auto env = [&](const char* aName) { return aGetEnv ? aGetEnv(aName) : EnvironmentValue(aName); };
  // A variable that is set but blank is passed over, so the next name gets its turn.
  const auto first = [&](std::initializer_list<const char*> aNames) {
    for (const char* name : aNames) {
      const QString value = env(name).trimmed();
      if (!value.isEmpty()) return value;
    }
    return QString();
  };
  const bool https = aTarget.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
  const QString setting =
      https ? first({"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) : first({"http_proxy", "HTTP_PROXY"});
  if (setting.isEmpty()) return std::nullopt;
  if (NoProxyFor(first({"no_proxy", "NO_PROXY"}), aTarget.host())) return std::nullopt;

  // Without a scheme in front, QUrl would read the host in "proxy.example:3128" as the scheme.
  const QUrl proxyURL(setting.contains(QLatin1String("://")) ? setting : QStringLiteral("http://") + setting);
  // port() is -1 when the setting names none, so a proxy without a port is not used.
  if (!proxyURL.isValid() || proxyURL.host().isEmpty() || proxyURL.port() <= 0) return std::nullopt;
  QNetworkProxy proxy(QNetworkProxy::HttpProxy, proxyURL.host(), static_cast<quint16>(proxyURL.port()));
  if (!proxyURL.userName().isEmpty()) {
    // Credentials are percent-encoded in the URL but must reach the proxy plain: "a%40b" becomes
    // "a@b".
    proxy.setUser(proxyURL.userName(QUrl::FullyDecoded));
    proxy.setPassword(proxyURL.password(QUrl::FullyDecoded));
  }
  return proxy;
}

// ---- TBgUpdateCheck ----

TBgUpdateCheck::TBgUpdateCheck(int aLocalMajor, int aLocalMinor, int aLocalRelease, int aLocalBuild,
                               const QString& aCheckURL, const QString& aUpdatePageURL)
    : FCheckURL(aCheckURL),
      FUpdatePageURL(aUpdatePageURL),
      FLocal{aLocalMajor, aLocalMinor, aLocalRelease, aLocalBuild},
      FLocalFromProgram(aLocalMajor < 0 || aLocalMinor < 0 || aLocalRelease < 0 || aLocalBuild < 0) {
  setObjectName(QStringLiteral("TBgUpdateCheck"));
}

// The negative parts set FLocalFromProgram, so Check() compares with the version compiled into the
// program.
TBgUpdateCheck::TBgUpdateCheck(const QString& aCheckURL, const QString& aUpdatePageURL)
    : TBgUpdateCheck(-1, -1, -1, -1, aCheckURL, aUpdatePageURL) {}

// Blocks the calling thread until run() has returned, so the exit code read afterwards is final.
int TBgUpdateCheck::RunAndWait() {
  start();
  wait();
  return ExitCode();
}

void TBgUpdateCheck::run() {
  // An exception that left run() would end the whole program, so it becomes the error message
  // here. Check() can also set FErrMsg itself and return; both ways meet in the test below.
  try {
    Check();
  } catch (const std::exception& e) {
    FErrMsg = QString::fromUtf8(e.what());
  }
  if (!FErrMsg.isEmpty()) {
    FNewVersionURL.clear();
    FNewVersion.clear();
    FExitCode = kError;
  } else {
    // No error and no page address means that the remote version is equal or older, or that the
    // text held no version.
    FExitCode = FNewVersionURL.isEmpty() ? kUpToDate : kNewerVersion;
  }
  FFinished = true;
}

void TBgUpdateCheck::Check() {
  if (FCheckURL.isEmpty() || FUpdatePageURL.isEmpty()) {
    FErrMsg =
        Tr("This version cannot check for a new version. Contact your systems administrator to see if a "
           "new version is available.");
    return;
  }
  const QString text = Download();
  if (text.isEmpty()) {
    FErrMsg = Tr("No version text was downloaded, so a version check cannot be made.");
    return;
  }
  static const QRegularExpression lineBreak(QStringLiteral("\r\n|\n|\r"));
  // Only the first line is parsed; more text may follow it. The sum below starts with a qint64, so
  // adding four large parts cannot overflow an int.
  const TVersionNumber remote = ParseVersionText(text.section(lineBreak, 0, 0));
  // A line whose numbers add up to 0 is no version.
  if (static_cast<qint64>(remote.Major) + remote.Minor + remote.Release + remote.Build <= 0) return;
  const TVersionNumber local =
      FLocalFromProgram ? TVersionNumber{VLM_VERSION_MAJOR, VLM_VERSION_MINOR, VLM_VERSION_RELEASE, VLM_VERSION_BUILD}
                        : FLocal;
  if (IsNewerVersion(remote, local)) {
    FNewVersionURL = FUpdatePageURL;
    FNewVersion =
        QStringLiteral("%1.%2.%3.%4").arg(remote.Major).arg(remote.Minor).arg(remote.Release).arg(remote.Build);
  }
}

QString TBgUpdateCheck::Download() {
  const QUrl url(FCheckURL);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
    throw std::runtime_error(Tr("Not a web address: %1").arg(FCheckURL).toStdString());
  }
  // Created here because the manager must belong to the thread that uses it. It is declared before
  // the reply, so the reply is destroyed first.
  QNetworkAccessManager manager;
  if (const std::optional<QNetworkProxy> proxy = ProxyFromEnvironment(url)) {
    manager.setProxy(*proxy);
  } else {
    // Set explicitly, or the manager would follow the application's proxy settings.
    manager.setProxy(QNetworkProxy::NoProxy);
  }
  QNetworkRequest request(url);
  // The server's certificate and host name are verified (Qt's default peer checks).
  request.setSslConfiguration(FSslConfig.value_or(QSslConfiguration::defaultConfiguration()));
  // An aborted transfer also emits finished, so this limit ends the event loop below when the
  // server goes silent.
  request.setTransferTimeout(kTransferTimeoutMs);
  // Follows redirects, but not from https to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  const std::unique_ptr<QNetworkReply> reply(manager.get(request));
  // A reply that has already finished does not emit the signal again, and the loop would then wait
  // for ever.
  if (!reply->isFinished()) {
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
  }

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No status code means that no HTTP answer came, as with a failed host lookup, a refused
  // connection or a rejected certificate; the network error text is then the message.
  if (!status.isValid()) throw std::runtime_error(reply->errorString().toStdString());
  const int code = status.toInt();
  // Anything but 200 is an error, so an error page is not parsed as a version; the message looks
  // like "Not Found (404)".
  if (code != 200) {
    const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    throw std::runtime_error(QStringLiteral("%1 (%2)").arg(reason, QString::number(code)).toStdString());
  }
  const QByteArray body = reply->readAll();
  // The character set the reply names; the default decoding when it names none that
  // is known.
  const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
  static const QRegularExpression charsetPattern(QStringLiteral("charset\\s*=\\s*\"?([^\";\\s]+)"),
                                                 QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = charsetPattern.match(contentType);
  if (match.hasMatch()) {
    QStringDecoder decoder(match.captured(1).toLatin1().constData());
    if (decoder.isValid()) return decoder.decode(body);
  }
  return QString::fromUtf8(body);
}

// ---- the actions ----

TUpdateAddresses ConsoleUpdateAddresses() {
  // Each address is looked up on its own, so one may be stored and the other a default. One stored
  // empty stays empty, and a check given it ends with the "cannot check" message.
  return ReadAddresses("ConsoleVersionURL", kDefaultConsoleCheckURL, "ConsoleDownloadURL", kDefaultConsolePageURL);
}

TUpdateAddresses ServerUpdateAddresses() {
  return ReadAddresses("ServerVersionURL", kDefaultServerCheckURL, "ServerDownloadURL", kDefaultServerPageURL);
}

}  // namespace vlm
