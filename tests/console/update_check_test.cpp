// The console's update check: version texts, the proxy from the environment, and the
// check against a local HTTPS server whose certificate comes from a test authority.
#include "tests/support/https_test_server.h"

#include "console/client/console_settings.h"
#include "console/client/ini_file.h"
#include "console/client/update_check.h"
#include "console/windows/update_check_window.h"
#include "service_window_support.h"

#include <QSslCertificate>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;
using namespace vlm::test;

namespace {

// The test authority and a server with a certificate for 127.0.0.1 and localhost.
struct TTestSite {
  // CA is declared before Server and so is built first; the other order would issue the
  // certificate from an authority that does not exist yet.
  TTestSite() : Server(CA.Issue("DNS:localhost,IP:127.0.0.1")) {}
  QString URL(const std::string& aPath) const { return QString::fromStdString(Server.URL("127.0.0.1", aPath)); }
  // Gives a copy of the default configuration with the test authority added. The default itself
  // stays as it is; tests of the console's actions have to install the copy themselves.
  QSslConfiguration Trusting() const {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(CA.CertificatePem())));
    return config;
  }

  TTestCA CA;
  THttpsTestServer Server;
};

// What one check left behind. Code is 1 for a newer version, 0 for none and 2 for a failure; the
// version and its address are filled for 1, the error text for 2.
struct TCheckResult {
  int Code;
  QString NewVersion;
  QString NewVersionURL;
  QString ErrMsg;
};

// Runs one check to its end, bypassing settings and message boxes, so the tests see the bare
// result. With aTrust false the check keeps the default configuration, which does not know the
// test authority.
TCheckResult RunCheck(const TTestSite& aSite, const TVersionNumber& aLocal, const QString& aCheckURL,
                      bool aTrust = true) {
  TBgUpdateCheck check(aLocal.Major, aLocal.Minor, aLocal.Release, aLocal.Build, aCheckURL,
                       QStringLiteral("https://example.invalid/download"));
  if (aTrust) check.SetSslConfiguration(aSite.Trusting());
  // The getters are read after this call has returned, as they describe the finished check.
  const int code = check.RunAndWait();
  return {code, check.NewVersion(), check.NewVersionURL(), check.ErrMsg()};
}

// A check of the actions runs in the background: waits until it has reported.
void WaitForEnd(const QPointer<TBgUpdateCheck>& aCheck) {
  // The pointer turns null when the check object is deleted, which is taken as its end. An already
  // null pointer returns at once. The QVERIFY leaves only this helper: after a timeout the calling
  // test is marked as failed but runs on.
  QVERIFY(QTest::qWaitFor([&] { return aCheck.isNull(); }, kTestPatienceMs));
}

}  // namespace

// The tests go from the inside out: parsing and comparing versions, choosing a proxy, single
// checks through RunCheck, and last the console's two actions with their settings, message boxes
// and download page. The single checks get their TLS configuration handed in, while the actions
// pick up the process default, which their tests replace and restore.
class UpdateCheckTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    // Set before the settings are first used, so the addresses written by the action tests land in
    // the temporary folder.
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
    // The local server is reached directly whatever the machine's proxy.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) qunsetenv(name);
  }

  void versionTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<int>("release");
    QTest::addColumn<int>("build");
    QTest::newRow("four parts") << "2.19.1.7" << 2 << 19 << 1 << 7;
    QTest::newRow("two parts") << "3.1" << 3 << 1 << 0 << 0;
    // A part that is no number counts as 0 and keeps its place: the 1 after the x is still the
    // release.
    QTest::newRow("not numbers") << "2.x.1.y" << 2 << 0 << 1 << 0;
    // Parts after the fourth are dropped without making the text invalid.
    QTest::newRow("more than four") << "1.2.3.4.5" << 1 << 2 << 3 << 4;
    QTest::newRow("blanks") << " 4 . 5 " << 4 << 5 << 0 << 0;
    QTest::newRow("empty") << "" << 0 << 0 << 0 << 0;
  }
  void versionTexts() {
    QFETCH(QString, text);
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(int, release);
    QFETCH(int, build);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping and
    // would split the macro's arguments at the commas inside them.
    QCOMPARE(ParseVersionText(text), (TVersionNumber{major, minor, release, build}));
  }

  void newerIsDecidedByTheFirstDifferentPart() {
    QVERIFY(IsNewerVersion({2, 0, 0, 0}, {1, 9, 9, 9}));
    QVERIFY(IsNewerVersion({1, 2, 3, 5}, {1, 2, 3, 4}));
    QVERIFY(!IsNewerVersion({1, 2, 3, 4}, {1, 2, 3, 4}));
    QVERIFY(!IsNewerVersion({1, 1, 9, 9}, {1, 2, 0, 0}));
  }

  void proxyFromTheEnvironment_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("httpsProxy");
    QTest::addColumn<QString>("httpProxy");
    QTest::addColumn<QString>("noProxy");
    QTest::addColumn<QString>("host");  // empty: no proxy
    QTest::addColumn<int>("port");
    QTest::newRow("none") << "https://u.example.com/v.txt"
                          << ""
                          << ""
                          << ""
                          << "" << 0;
    QTest::newRow("https_proxy URL") << "https://u.example.com/v.txt"
                                     << "http://proxy.lan:3128/"
                                     << ""
                                     << ""
                                     << "proxy.lan" << 3128;
    // The form without a scheme needs its own handling: read as a URL, "proxy.lan:8080" would have
    // the scheme proxy.lan and no host.
    QTest::newRow("host:port") << "https://u.example.com/v.txt"
                               << "proxy.lan:8080"
                               << ""
                               << ""
                               << "proxy.lan" << 8080;
    // For an https address http_proxy steps in when https_proxy is empty. The next row shows that
    // this does not work the other way round.
    QTest::newRow("http_proxy as fallback") << "https://u.example.com/v.txt"
                                            << ""
                                            << "http://other:81"
                                            << ""
                                            << "other" << 81;
    QTest::newRow("http address ignores https_proxy") << "http://u.example.com/v.txt"
                                                      << "http://p:1"
                                                      << ""
                                                      << ""
                                                      << "" << 0;
    // No default port is assumed: a proxy without one is ignored and the connection is made
    // directly. Port 0 in the next row is treated the same way.
    QTest::newRow("no port") << "https://u.example.com/v.txt"
                             << "http://proxy.lan"
                             << ""
                             << ""
                             << "" << 0;
    QTest::newRow("port 0") << "https://u.example.com/v.txt"
                            << "proxy.lan:0"
                            << ""
                            << ""
                            << "" << 0;
    // The entry with the leading dot covers u.example.com as a host below that domain. It stands
    // second in the list, so the whole list has to be searched.
    QTest::newRow("no_proxy domain") << "https://u.example.com/v.txt"
                                     << "proxy.lan:8080"
                                     << ""
                                     << "localhost,.example.com"
                                     << "" << 0;
    QTest::newRow("no_proxy other domain") << "https://u.example.com/v.txt"
                                           << "proxy.lan:8080"
                                           << ""
                                           << "example.org"
                                           << "proxy.lan" << 8080;
  }
  void proxyFromTheEnvironment() {
    QFETCH(QString, target);
    QFETCH(QString, httpsProxy);
    QFETCH(QString, httpProxy);
    QFETCH(QString, noProxy);
    QFETCH(QString, host);
    QFETCH(int, port);
    // The variables are passed in through this function, so the rows need no change to the real
    // environment. It answers for the lower-case names; other names get a null string.
    const auto env = [&](const char* aName) -> QString {
      const QByteArray name(aName);
      if (name == "https_proxy") return httpsProxy;
      if (name == "http_proxy") return httpProxy;
      if (name == "no_proxy") return noProxy;
      return QString();
    };
    const std::optional<QNetworkProxy> proxy = ProxyFromEnvironment(QUrl(target), env);
    // An empty host in the row means that no proxy may come back. The test ends here because there
    // is nothing to read from an empty optional.
    if (host.isEmpty()) {
      QVERIFY(!proxy);
      return;
    }
    QVERIFY(proxy);
    QCOMPARE(proxy->hostName(), host);
    QCOMPARE(int(proxy->port()), port);
    // The address of the proxy may be for https targets, yet the proxy itself is spoken to as an
    // HTTP proxy.
    QCOMPARE(proxy->type(), QNetworkProxy::HttpProxy);
  }

  void checkAgainstTheServer_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("newVersion");
    QTest::newRow("newer build") << QByteArray("2.5.1.8\r\nnotes\r\n") << 1 << "2.5.1.8";
    QTest::newRow("newer major, fewer parts") << QByteArray("3.0\n") << 1 << "3.0.0.0";
    QTest::newRow("equal") << QByteArray("2.5.1.7") << 0 << "";
    // The third part decides, 0 against 1, so the build number 99 does not make this version
    // newer.
    QTest::newRow("older") << QByteArray("2.5.0.99\n") << 0 << "";
    QTest::newRow("only zeros") << QByteArray("0.0.0.0\n9.9.9.9\n") << 0 << "";
    QTest::newRow("no version on the first line") << QByteArray("hello\n9.9.9.9") << 0 << "";
  }
  void checkAgainstTheServer() {
    QFETCH(QByteArray, body);
    QFETCH(int, code);
    QFETCH(QString, newVersion);
    TTestSite site;
    site.Server.Set("/v.txt", {200, body.toStdString(), {}});
    const TCheckResult result = RunCheck(site, {2, 5, 1, 7}, site.URL("/v.txt"));
    // Compared before the code, so that a failed download shows its text in the test output
    // instead of a bare 2.
    QCOMPARE(result.ErrMsg, QString());
    QCOMPARE(result.Code, code);
    QCOMPARE(result.NewVersion, newVersion);
    QCOMPARE(result.NewVersionURL, code == 1 ? QString("https://example.invalid/download") : QString());
  }

  void failuresAreResultTwoWithTheirText() {
    TTestSite site;
    site.Server.Set("/empty.txt", {200, "", {}});
    // Nothing was set for this path, so the server answers 404, and the error text joins the
    // reason with the status number.
    TCheckResult result = RunCheck(site, {1, 0, 0, 0}, site.URL("/missing.txt"));
    QCOMPARE(result.Code, 2);
    QCOMPARE(result.ErrMsg, QString("Not Found (404)"));
    QCOMPARE(result.NewVersion, QString());

    // A successful answer with an empty body is a failure, unlike a body without a version, which
    // counts as "nothing newer".
    result = RunCheck(site, {1, 0, 0, 0}, site.URL("/empty.txt"));
    QCOMPARE(result.Code, 2);
    QCOMPARE(result.ErrMsg, QString("No version text was downloaded, so a version check cannot be made."));

    result = RunCheck(site, {1, 0, 0, 0}, QString());
    QCOMPARE(result.Code, 2);
    QVERIFY(result.ErrMsg.startsWith("This version cannot check for a new version."));
  }

  void aCertificateFromAnUnknownAuthorityIsRefused() {
    TTestSite site;
    site.Server.Set("/v.txt", {200, "9.0.0.0", {}});
    const TCheckResult result = RunCheck(site, {1, 0, 0, 0}, site.URL("/v.txt"), false);
    QCOMPARE(result.Code, 2);
    // The wording comes from Qt and its TLS library, so the test looks for one of two words and
    // not for a whole sentence.
    QVERIFY2(result.ErrMsg.contains("SSL", Qt::CaseInsensitive) ||
                 result.ErrMsg.contains("certificate", Qt::CaseInsensitive),
             qPrintable(result.ErrMsg));
    // No hit means that the connection was ended at the handshake, before the request was sent.
    QCOMPARE(site.Server.Hits("/v.txt"), 0);
  }

  // The authority is trusted here, so the name alone can cause the refusal: the certificate is for
  // updates.example.com and the address says 127.0.0.1. TTestSite cannot serve for this, as its
  // certificate names that address.
  void aHostNameTheCertificateDoesNotNameIsRefused() {
    TTestCA ca;
    THttpsTestServer server(ca.Issue("DNS:updates.example.com"));
    server.Set("/v.txt", {200, "9.0.0.0", {}});
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(ca.CertificatePem())));
    TBgUpdateCheck check(1, 0, 0, 0, QString::fromStdString(server.URL("127.0.0.1", "/v.txt")), "https://x/");
    check.SetSslConfiguration(config);
    QCOMPARE(check.RunAndWait(), 2);
    QCOMPARE(server.Hits("/v.txt"), 0);
  }

  void consoleActionTellsTheResultAndOpensTheDownloadPage() {
    TTestSite site;
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    // The action creates its check itself and takes no configuration from the test, so the
    // authority has to be trusted through the process default.
    QSslConfiguration::setDefaultConfiguration(site.Trusting());
    QList<QUrl> opened;
    // Stands in for the browser: it records the address and reports success. It holds a reference
    // to the local list, so it has to be taken out again before the list goes.
    SetOpenUrlFunction([&](const QUrl& aURL) {
      opened << aURL;
      return true;
    });
    {
      // The inner block ends this settings object before the addresses are written, and the test
      // starts without an old settings file.
      TConsoleSettings settings;
      QFile::remove(settings.Filename());
    }
    // Addresses come from the console settings.
    TIniFile ini(TConsoleSettings::INIFilename());
    ini.WriteString("UpdateCheck", "ConsoleVersionURL", site.URL("/console.txt"));
    ini.WriteString("UpdateCheck", "ConsoleDownloadURL", "https://example.invalid/console");

    site.Server.Set("/console.txt", {200, "999.0.0.0\n", {}});
    {
      // Created before the action starts, because the message box comes up while WaitForEnd is
      // running the event loop. Its default answer accepts the offer, as the opened address shows.
      TBoxAnswers boxes;
      WaitForEnd(CheckForConsoleUpdates(nullptr));
      QCOMPARE(boxes.Texts, QStringList{"A new version of VLM Console is available for download."});
    }
    QCOMPARE(opened, QList<QUrl>{QUrl("https://example.invalid/console")});

    // The console's own version text makes this the "equal" case whatever version is being built.
    site.Server.Set("/console.txt", {200, VLM_VERSION_TEXT, {}});
    {
      TBoxAnswers boxes;
      WaitForEnd(CheckForConsoleUpdates(nullptr));
      QCOMPARE(boxes.Texts, QStringList{"You have the latest version. No update required."});
    }
    site.Server.Set("/console.txt", {404, "gone", {}});
    {
      TBoxAnswers boxes;
      WaitForEnd(CheckForConsoleUpdates(nullptr));
      QCOMPARE(boxes.Texts, QStringList{"There was an error checking for the latest version.\r\n\r\nNot Found (404)"});
    }
    // Still the one page from the first check: neither "latest version" nor an error opens
    // anything.
    QCOMPARE(opened.size(), 1);
    // An address stored empty turns the check off.
    ini.WriteString("UpdateCheck", "ConsoleVersionURL", "");
    {
      TBoxAnswers boxes;
      WaitForEnd(CheckForConsoleUpdates(nullptr));
      QCOMPARE(boxes.Texts.size(), 1);
      QVERIFY(boxes.Texts[0].endsWith("Contact your systems administrator to see if a new version is available."));
    }
    SetOpenUrlFunction({});
    QSslConfiguration::setDefaultConfiguration(original);
  }

  void serverActionComparesWithTheServiceVersion() {
    TTestSite site;
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration::setDefaultConfiguration(site.Trusting());
    QList<QUrl> opened;
    SetOpenUrlFunction([&](const QUrl& aURL) {
      opened << aURL;
      return true;
    });
    TIniFile ini(TConsoleSettings::INIFilename());
    ini.WriteString("UpdateCheck", "ServerVersionURL", site.URL("/service.txt"));
    ini.WriteString("UpdateCheck", "ServerDownloadURL", "https://example.invalid/service");

    TLoggedIn login;
    const VersionRecord version = login.Client->Version();
    // Built from what the running service reports, so the first case is equal without a fixed
    // number in the test.
    const QString versionText =
        QString("%1.%2.%3.%4").arg(version.Major).arg(version.Minor).arg(version.Release).arg(version.Build);
    site.Server.Set("/service.txt", {200, versionText.toStdString(), {}});
    {
      TBoxAnswers boxes;
      WaitForEnd(CheckForServerUpdates(nullptr, *login.Client));
      // Unlike the console's message, this one starts with the version of the service that was
      // asked.
      QCOMPARE(boxes.Texts, QStringList{"Server version is V" + versionText +
                                        "\r\n\r\nYou have the latest version. No update required."});
    }
    site.Server.Set("/service.txt", {200, QString("%1.0.0.0").arg(version.Major + 1).toStdString(), {}});
    {
      TBoxAnswers boxes;
      WaitForEnd(CheckForServerUpdates(nullptr, *login.Client));
      QCOMPARE(boxes.Texts, QStringList{"A new version of VLM Service is available for download."});
    }
    QCOMPARE(opened, QList<QUrl>{QUrl("https://example.invalid/service")});
    SetOpenUrlFunction({});
    QSslConfiguration::setDefaultConfiguration(original);
  }
};

QTEST_MAIN(UpdateCheckTest)
#include "update_check_test.moc"
