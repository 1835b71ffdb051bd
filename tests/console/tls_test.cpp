// The console over TLS against the real service: the first connection asks to trust the
// certificate's fingerprint, a trusted one connects without asking, a changed one is
// refused with a warning, and a certificate of a trusted authority needs no question.
#include "console/client/certificate_trust.h"
#include "console/client/client_data_module.h"
#include "console/windows/con_details.h"
#include "console/client/console_settings.h"
#include "console/client/ini_file.h"
#include "console/widgets/certificate_question.h"
#include "console_test_support.h"
#include "tests/support/https_test_server.h"
#include "tests/support/service_process.h"

#include <QCheckBox>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace vlm;

namespace {

// Connects a TLS client to the service; the client, connected or not.
std::unique_ptr<TClientDataModule> ConnectTls(const test::ServiceProcess& aService) {
  // The third value turns TLS on, as the dialog test further down spells out with its five values.
  // The client has no owner, so the unique_ptr alone ends the connection.
  auto client = std::make_unique<TClientDataModule>(nullptr, TConnectionDetails{"127.0.0.1", aService.Port(), true});
  // Callers must look at Connected() themselves: the wait below stops at success and at failure
  // alike, and its result is dropped, so a client that timed out is returned too.
  client->Connect();
  (void)QTest::qWaitFor([&] { return client->Connected() || client->ConnectFailed(); }, test::kTestPatienceMs);
  return client;
}

// The fingerprint the service's status page shows.
QString StatusFingerprint(const test::ServiceProcess& aService) {
  // The service names its own fingerprint here, which gives the tests a value that did not pass
  // through the console's certificate code.
  const std::string page = aService.Client().Request("GET", "/STATUS").body;
  const std::string marker = "TLS Certificate SHA-256 = ";
  const auto at = page.find(marker);
  // A SHA-256 has 32 bytes: 64 hex digits and 31 separators make 95 characters. Without the marker
  // the result is a null string, and a size check against 95 fails on it.
  return at == std::string::npos ? QString() : QString::fromStdString(page.substr(at + marker.size(), 95));
}

// Records the questions asked and answers them with Answer.
struct TQuestions {
  QList<TCertificateQuestion> Asked;
  bool Answer = true;
  // The hook keeps a pointer to this object, so the object must outlive each connection made while
  // the hook is installed. The tests declare it before their client or dialog for that reason.
  TTrustQuestion Hook() {
    return [this](const TCertificateQuestion& aQuestion) {
      Asked << aQuestion;
      return Answer;
    };
  }
};

}  // namespace

// Each test starts its own service, but three things are shared by the process: the settings file
// with the trusted fingerprints, the installed trust question and Qt's default TLS configuration.
// The last two are put back after each test; stored fingerprints stay, filed under host and port.
class TlsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    // Must come before the first use of the settings, or the tests would read and write the trust
    // list of the user who runs them.
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
    FDefaultSsl = QSslConfiguration::defaultConfiguration();
    SetTrustQuestion(CertificateQuestionBox);
  }

  // A failed QCOMPARE leaves a test function at once, so the shared state is restored here, where
  // Qt Test comes by after failures too.
  void cleanup() {
    SetTrustQuestion(CertificateQuestionBox);
    QSslConfiguration::setDefaultConfiguration(FDefaultSsl);
  }

  void firstConnectionAsksOnceAndTheTrustedCertificateIsKept() {
    test::ServiceProcess service;
    const QString fingerprint = StatusFingerprint(service);
    QCOMPARE(fingerprint.size(), 95);
    const QString key = QStringLiteral("127.0.0.1:%1").arg(service.Port());

    {
      // The default question shows the fingerprint and answers No unless told.
      test::TBoxCloser closer;
      auto refused = ConnectTls(service);
      QVERIFY(!refused->Connected());
      QCOMPARE(closer.Texts.size(), 1);
      QVERIFY(closer.Texts[0].contains(fingerprint));
      QCOMPARE(refused->ConnectFailedErrMsg(),
               QStringLiteral("The certificate of the service at 127.0.0.1:%1 was not trusted").arg(service.Port()));
      // A refusal leaves no entry behind, so the next connection has to ask again.
      QVERIFY(TTrustedCertificates().Fingerprint("127.0.0.1", service.Port()).isEmpty());
    }

    TQuestions questions;
    SetTrustQuestion(questions.Hook());
    auto client = ConnectTls(service);
    QVERIFY2(client->Connected(), qPrintable(client->ConnectFailedErrMsg()));
    QCOMPARE(questions.Asked.size(), 1);
    QCOMPARE(questions.Asked[0].Host, QString("127.0.0.1"));
    QCOMPARE(questions.Asked[0].Port, int(service.Port()));
    QCOMPARE(questions.Asked[0].Fingerprint, fingerprint);
    QVERIFY2(questions.Asked[0].Problems.join(' ').contains("self-signed", Qt::CaseInsensitive),
             qPrintable(questions.Asked[0].Problems.join(' ')));
    // The calls go over TLS with the trusted certificate.
    QVERIFY(client->Login("admin", "").Success);
    QCOMPARE(client->Version().Major, 2);
    // Read through a new TIniFile, which shows that the fingerprint reached the file under
    // "host:port" and is not just remembered by the client.
    QCOMPARE(TIniFile(TConsoleSettings().Filename()).ReadString(kTrustedCertificatesSection, key, {}), fingerprint);

    auto again = ConnectTls(service);
    QVERIFY2(again->Connected(), qPrintable(again->ConnectFailedErrMsg()));
    // The count covers both connections: still 1 means the second one was accepted from the stored
    // fingerprint.
    QCOMPARE(questions.Asked.size(), 1);
    QVERIFY(again->Login("admin", "").Success);
  }

  void changedCertificateIsRefusedWithAWarning() {
    test::ServiceProcess service;
    TQuestions questions;
    SetTrustQuestion(questions.Hook());
    const QString first = StatusFingerprint(service);
    // The client is a temporary and is gone at the end of this statement, before the service is
    // stopped.
    QVERIFY(ConnectTls(service)->Connected());

    // A new self-signed certificate on the same host and port.
    QCOMPARE(service.Stop(), 0);
    // Certificate and key belong together, so both go. The service makes a new pair at the next
    // start, which the comparison of the fingerprints confirms.
    std::filesystem::remove(service.DataFolder() / "tls-certificate.pem");
    std::filesystem::remove(service.DataFolder() / "tls-key.pem");
    service.Start();
    const QString second = StatusFingerprint(service);
    QVERIFY(second != first);

    auto client = ConnectTls(service);
    QVERIFY(!client->Connected());
    // The hook would have answered yes, so the refusal comes from the stored fingerprint alone.
    QCOMPARE(questions.Asked.size(), 1);  // no second question
    const QString message = client->ConnectFailedErrMsg();
    QVERIFY2(
        message.startsWith(
            QStringLiteral("WARNING: the certificate of the service at 127.0.0.1:%1 has CHANGED").arg(service.Port())),
        qPrintable(message));
    QVERIFY(message.contains(first));
    QVERIFY(message.contains(second));
    // The old fingerprint stays on file; a refused certificate does not replace it.
    QCOMPARE(TTrustedCertificates().Fingerprint("127.0.0.1", service.Port()), first);
  }

  void certificateOfATrustedAuthorityConnectsWithoutAsking() {
    QTemporaryDir files;
    test::TTestCA ca;
    // The client connects by address, so the certificate needs the IP entry; a DNS entry for
    // localhost would not match 127.0.0.1.
    const test::TPemPair pair = ca.Issue("DNS:localhost,IP:127.0.0.1");
    const std::string certificate = files.filePath("server.pem").toStdString();
    const std::string key = files.filePath("server.key").toStdString();
    // Both streams are temporaries, closed at the end of their statement, so the files are
    // complete when the service reads them.
    std::ofstream(certificate) << pair.Certificate;
    std::ofstream(key) << pair.Key;
    test::ServiceProcess service({.settings = {{"TLSCertificateFile", certificate}, {"TLSKeyFile", key}}});

    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(ca.CertificatePem())));
    // The client takes no TLS configuration from the test, so the authority is added to the
    // process default before connecting.
    QSslConfiguration::setDefaultConfiguration(trusting);
    TQuestions questions;
    SetTrustQuestion(questions.Hook());

    auto client = ConnectTls(service);
    QVERIFY2(client->Connected(), qPrintable(client->ConnectFailedErrMsg()));
    QVERIFY(client->Login("admin", "").Success);
    QVERIFY(questions.Asked.isEmpty());
    QVERIFY(TTrustedCertificates().Fingerprint("127.0.0.1", service.Port()).isEmpty());
  }

  void connectionDetailsDialogTestsWithTheTlsChoice() {
    test::ServiceProcess service;
    TQuestions questions;
    SetTrustQuestion(questions.Hook());
    TfrmConDetails dialog;
    dialog.SetDetails({"127.0.0.1", service.Port(), "admin", "", true});
    QVERIFY(dialog.cbUseTLS->isChecked());
    QVERIFY(dialog.Details().VLMSUseTLS);
    const TfrmConDetails::TTestOutcome outcome = dialog.TestServer(false);
    QCOMPARE(outcome.Message, QString("Success!"));
    QCOMPARE(questions.Asked.size(), 1);

    // The same service on the same port also answers without TLS. No certificate is involved then,
    // so the count of questions stays at 1.
    dialog.cbUseTLS->setChecked(false);
    QVERIFY(!dialog.Details().VLMSUseTLS);
    QCOMPARE(dialog.TestServer(false).Message, QString("Success!"));
    QCOMPARE(questions.Asked.size(), 1);
  }

 private:
  QTemporaryDir FDir;
  QSslConfiguration FDefaultSsl;
};

QTEST_MAIN(TlsTest)
#include "tls_test.moc"
