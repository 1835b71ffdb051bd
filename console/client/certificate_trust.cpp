/*
 * Decides whether a TLS certificate is accepted for a host and port. Both decision functions first
 * refuse a certificate with errors that trust cannot settle, then compare SHA-256 fingerprints as
 * text. One compares with a fingerprint given by the caller; the other with the one stored in the
 * settings file, and if none is stored it may ask through a process-wide question function and
 * store the accepted fingerprint. The comparisons work because fingerprints are brought to one
 * form: upper-case hex pairs separated by colons.
 */
#include "console/client/certificate_trust.h"

#include "console/client/console_settings.h"
#include "console/client/ini_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <mutex>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TCertificateTrust", aText); }

// Guards gQuestion, which is shared by the whole process; it is held only to swap, test or copy
// the function, not while the question runs.
std::mutex gQuestionLock;
TTrustQuestion gQuestion;

// Errors that say only that nobody vouches for the certificate, or that it names other
// hosts: exactly what trusting one certificate for one host and port settles.
constexpr QSslError::SslError kTrustErrors[] = {
    QSslError::SelfSignedCertificate,
    QSslError::SelfSignedCertificateInChain,
    QSslError::UnableToGetIssuerCertificate,
    QSslError::UnableToGetLocalIssuerCertificate,
    QSslError::UnableToVerifyFirstCertificate,
    QSslError::CertificateUntrusted,
    QSslError::HostNameMismatch,
};

QString Names(const QStringList& aNames) { return aNames.join(QStringLiteral(", ")); }

// Splits the errors of a certificate into those that trusting it settles and the others.
struct TCertificateProblems {
  QStringList Problems;
  QStringList Fatal;
};
// Keeps the errors' readable texts, not their codes, because the lists end up in messages and in
// the question.
TCertificateProblems SortErrors(const QList<QSslError>& aErrors) {
  TCertificateProblems problems;
  for (const QSslError& error : aErrors) {
    (IsTrustError(error.error()) ? problems.Problems : problems.Fatal) << error.errorString();
  }
  return problems;
}

// Why a certificate was refused before its fingerprint was looked at; empty when nothing
// but trust is in question.
QString UnusableReason(const QString& aHost, int aPort, const QSslCertificate& aCertificate,
                       const TCertificateProblems& aProblems) {
  if (aCertificate.isNull()) return Tr("The service at %1:%2 showed no certificate").arg(aHost).arg(aPort);
  if (!aProblems.Fatal.isEmpty()) {
    return Tr("The certificate of the service at %1:%2 cannot be used: %3")
        .arg(aHost)
        .arg(aPort)
        .arg(Names(aProblems.Fatal));
  }
  return QString();
}

}  // namespace

QString CertificateFingerprint(const QSslCertificate& aCertificate) {
  const QByteArray digest = aCertificate.digest(QCryptographicHash::Sha256);
  // 32 bytes give 64 hex digits and 31 colons, 95 characters. Stored and pinned fingerprints are
  // compared with exactly this form, so changing it would make them stop matching.
  return QString::fromLatin1(digest.toHex(':').toUpper());
}

bool IsTrustError(QSslError::SslError aError) {
  return std::find(std::begin(kTrustErrors), std::end(kTrustErrors), aError) != std::end(kTrustErrors);
}

QList<QSslError> TrustErrorsFor(const QSslCertificate& aCertificate) {
  QList<QSslError> errors;
  // Each error is tied to this certificate, so the list does not stand for the same errors of
  // another one.
  for (QSslError::SslError error : kTrustErrors) errors << QSslError(error, aCertificate);
  return errors;
}

TTrustQuestion SetTrustQuestion(TTrustQuestion aQuestion) {
  std::lock_guard lock(gQuestionLock);
  // After the swap aQuestion holds the previous function, which the caller can put back later, as
  // vlmctl does around its connection attempt. An empty function removes the question.
  std::swap(gQuestion, aQuestion);
  return aQuestion;
}

bool TrustQuestionInPlace() {
  std::lock_guard lock(gQuestionLock);
  return static_cast<bool>(gQuestion);
}

bool AskToTrustCertificate(const TCertificateQuestion& aQuestion) {
  TTrustQuestion question;
  {
    std::lock_guard lock(gQuestionLock);
    // The copy lets the question run without the lock. It may wait long for an answer, and if it
    // called SetTrustQuestion() itself while the lock was held, the thread would block on its own
    // mutex.
    question = gQuestion;
  }
  // Without a question in place the answer is no.
  return question && question(aQuestion);
}

// ---- TTrustedCertificates ----

TTrustedCertificates::TTrustedCertificates() : TTrustedCertificates(TConsoleSettings().Filename()) {}

TTrustedCertificates::TTrustedCertificates(QString aFilename) : FFilename(std::move(aFilename)) {}

QString TTrustedCertificates::Key(const QString& aHost, int aPort) {
  QString host = aHost.trimmed().toLower();
  // An IPv6 address may come with or without brackets; "[::1]" and "::1" with port 8100 both give
  // the key "::1:8100".
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
  return host + QLatin1Char(':') + QString::number(aPort);
}

QString TTrustedCertificates::Fingerprint(const QString& aHost, int aPort) const {
  // The file is read at each call, and an empty result means that nothing is stored for this host
  // and port. Trimming and upper case let an entry edited by hand still match.
  return TIniFile(FFilename)
      .ReadString(QString::fromLatin1(kTrustedCertificatesSection), Key(aHost, aPort), QString())
      .trimmed()
      .toUpper();
}

void TTrustedCertificates::Trust(const QString& aHost, int aPort, const QString& aFingerprint) {
  TIniFile(FFilename).WriteString(QString::fromLatin1(kTrustedCertificatesSection), Key(aHost, aPort), aFingerprint);
}

// ---- the decision ----

TTrustDecision DecideCertificateTrust(const QString& aHost, int aPort, const QSslCertificate& aCertificate,
                                      const QList<QSslError>& aErrors, TTrustedCertificates& aStore, bool aMayAsk) {
  TTrustDecision decision;
  const TCertificateProblems sorted = SortErrors(aErrors);
  // This comes before the stored fingerprint is looked up: an expired certificate, for example, is
  // refused even if it was trusted earlier.
  decision.Message = UnusableReason(aHost, aPort, aCertificate, sorted);
  if (!decision.Message.isEmpty()) return decision;
  const QStringList& problems = sorted.Problems;

  const QString fingerprint = CertificateFingerprint(aCertificate);
  const QString trusted = aStore.Fingerprint(aHost, aPort);
  // Once a fingerprint is stored it alone decides. A different certificate is refused without a
  // question, so that a quick yes cannot replace the stored entry.
  if (!trusted.isEmpty()) {
    if (trusted == fingerprint) {
      decision.Trusted = true;
    } else {
      // The last arg() call fills %3 to %7 in one pass, so a percent sign in the file name is not
      // taken for a placeholder.
      decision.Message =
          Tr("WARNING: the certificate of the service at %1:%2 has CHANGED since it was trusted. Someone may be "
             "intercepting the connection, or the service's certificate was replaced. The connection was "
             "refused.\n\nTrusted SHA-256 fingerprint:\n%3\nFingerprint shown now:\n%4\n\n"
             "If the certificate was replaced on purpose, compare the new fingerprint with the one the service "
             "shows, then remove the line \"%5\" from the section [%6] of %7 and connect again.")
              .arg(aHost)
              .arg(aPort)
              .arg(trusted, fingerprint, TTrustedCertificates::Key(aHost, aPort),
                   QString::fromLatin1(kTrustedCertificatesSection), aStore.Filename());
    }
    return decision;
  }

  // Checked before asking so that this message can name the problems. If the question is removed
  // between this check and the call below, the answer is no and the certificate is still refused.
  if (!aMayAsk || !TrustQuestionInPlace()) {
    decision.Message =
        Tr("The certificate of the service at %1:%2 is not trusted (%3)").arg(aHost).arg(aPort).arg(Names(problems));
    return decision;
  }
  TCertificateQuestion question;
  question.Host = aHost;
  question.Port = aPort;
  question.Fingerprint = fingerprint;
  question.Subject = aCertificate.subjectDisplayName();
  question.Issuer = aCertificate.issuerDisplayName();
  question.ValidUntil = QLocale().toString(aCertificate.expiryDate().toLocalTime(), QLocale::ShortFormat);
  question.Problems = problems;
  if (!AskToTrustCertificate(question)) {
    decision.Message = Tr("The certificate of the service at %1:%2 was not trusted").arg(aHost).arg(aPort);
    return decision;
  }
  decision.Trusted = true;
  try {
    aStore.Trust(aHost, aPort, fingerprint);
  } catch (const std::exception&) {
    // Trusted for this connection; the question comes again next time.
  }
  return decision;
}

QString NormalizedFingerprint(const QString& aText) {
  QString hex;
  for (const QChar c : aText) {
    if (c != QLatin1Char(':') && !c.isSpace()) hex += c.toUpper();
  }
  const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
  // fromHex() skips characters that are not hex digits, so the length alone proves little: 63
  // digits and one "G" still give 32 bytes. Converting back and comparing catches that. An empty
  // result tells the caller that the text is no fingerprint.
  if (hex.size() != 64 || bytes.size() != 32 || QString::fromLatin1(bytes.toHex().toUpper()) != hex) return QString();
  return QString::fromLatin1(bytes.toHex(':').toUpper());
}

// Neither reads nor changes the stored certificates, and asks nothing. The given fingerprint must
// have the form NormalizedFingerprint() returns, as the texts are compared exactly; lower-case
// digits or missing colons would lead to a refusal.
TTrustDecision DecidePinnedCertificate(const QString& aHost, int aPort, const QSslCertificate& aCertificate,
                                       const QList<QSslError>& aErrors, const QString& aPinnedFingerprint) {
  TTrustDecision decision;
  // Trust errors such as a self-signed certificate or another host name are left out of the
  // reason, since the matching fingerprint settles them.
  decision.Message = UnusableReason(aHost, aPort, aCertificate, SortErrors(aErrors));
  if (!decision.Message.isEmpty()) return decision;
  const QString fingerprint = CertificateFingerprint(aCertificate);
  if (fingerprint == aPinnedFingerprint) {
    decision.Trusted = true;
  } else {
    decision.Message = Tr("The certificate of the service at %1:%2 does not have the fingerprint given; the "
                          "connection was refused.\n\nSHA-256 fingerprint given:\n%3\nFingerprint shown now:\n%4")
                           .arg(aHost)
                           .arg(aPort)
                           .arg(aPinnedFingerprint, fingerprint);
  }
  return decision;
}

}  // namespace vlm
