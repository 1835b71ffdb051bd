#pragma once

// Which service certificates the console trusts. A certificate that the system's trusted
// authorities vouch for (and that names the host connected to) is trusted without a
// question. Any other certificate is shown to the administrator once, with its SHA-256
// fingerprint, like the first connection to an SSH server; when it is trusted, its
// fingerprint is kept for that host and port under "TrustedCertificates" in the
// console's settings, and later connections take exactly that certificate without
// asking and refuse any other one with a warning.

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QStringList>

#include <functional>

namespace vlm {

inline constexpr const char* kTrustedCertificatesSection = "TrustedCertificates";

// SHA-256 of the certificate's DER form as colon-separated upper-case hex pairs, the
// form the service shows ("3F:1C:...").
QString CertificateFingerprint(const QSslCertificate& aCertificate);

// The errors a certificate trusted by its fingerprint may raise (unknown or self-signed
// issuer, another host name), each bound to that certificate: handed to a request
// before it starts, they let exactly this certificate through.
bool IsTrustError(QSslError::SslError aError);
QList<QSslError> TrustErrorsFor(const QSslCertificate& aCertificate);

// What the administrator is asked to decide.
struct TCertificateQuestion {
  QString Host;
  int Port = 0;
  QString Fingerprint;
  QString Subject;
  QString Issuer;
  QString ValidUntil;
  QStringList Problems;  // why the certificate is not vouched for
};

// Answers true to trust the certificate for that host and port from now on.
using TTrustQuestion = std::function<bool(const TCertificateQuestion& aQuestion)>;

// Puts the question the application asks in place (the console's is a message box:
// console/widgets/certificate_question.h); an empty function removes it. Returns the
// question that was in place. Without a question, a certificate seen for the first
// time is refused.
TTrustQuestion SetTrustQuestion(TTrustQuestion aQuestion);
bool TrustQuestionInPlace();
// Asks the question in place; false when there is none.
bool AskToTrustCertificate(const TCertificateQuestion& aQuestion);

// The fingerprints trusted per host and port, in an INI file (by default the console's
// settings file).
class TTrustedCertificates {
 public:
  // The console's settings file; throws std::runtime_error when it cannot be created.
  TTrustedCertificates();
  explicit TTrustedCertificates(QString aFilename);

  const QString& Filename() const { return FFilename; }
  // The key of a host and port: the host in lower case without IPv6 brackets, ":" and
  // the port ("vlm.example.com:8100", "::1:8100").
  static QString Key(const QString& aHost, int aPort);
  // Empty when none is trusted.
  QString Fingerprint(const QString& aHost, int aPort) const;
  // Throws std::runtime_error when the file cannot be written.
  void Trust(const QString& aHost, int aPort, const QString& aFingerprint);

 private:
  QString FFilename;
};

// The outcome for a certificate that did not pass the checks against the trusted
// authorities.
struct TTrustDecision {
  bool Trusted = false;
  QString Message;  // why it was refused; empty when trusted
};

// Decides about the certificate a service showed on a connection whose checks failed
// with aErrors. Errors other than an unknown or self-signed issuer or a host name the
// certificate does not carry are refused outright. A stored fingerprint decides when
// there is one: the same certificate is trusted, another one refused with a warning.
// Without one, the administrator is asked when aMayAsk is set and a question is in
// place, and the answer is kept.
TTrustDecision DecideCertificateTrust(const QString& aHost, int aPort, const QSslCertificate& aCertificate,
                                      const QList<QSslError>& aErrors, TTrustedCertificates& aStore, bool aMayAsk);

// A fingerprint as typed (any letter case, with or without colons or spaces) in the form
// of CertificateFingerprint; empty when it is not 32 bytes of hex.
QString NormalizedFingerprint(const QString& aText);

// Decides about the certificate a service showed against a fingerprint given for this
// connection alone (in the form of CertificateFingerprint), as a command-line client
// pins it: trusted exactly when it has that fingerprint and raises no error but those a
// trusted fingerprint settles. Nothing is asked and nothing is kept.
TTrustDecision DecidePinnedCertificate(const QString& aHost, int aPort, const QSslCertificate& aCertificate,
                                       const QList<QSslError>& aErrors, const QString& aPinnedFingerprint);

}  // namespace vlm
