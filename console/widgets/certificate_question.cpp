/*
 * Fills a question with the details of a certificate, waits for the answer in a modal box and
 * reports whether it was "Yes".
 */
#include "console/widgets/certificate_question.h"

#include "console/widgets/message_boxes.h"

#include <QApplication>
#include <QMessageBox>

namespace vlm {

bool CertificateQuestionBox(const TCertificateQuestion& aQuestion) {
  // %1 and %2 each occur twice and are filled in both places. The last five values go in with one
  // arg call, so a "%1" inside a subject or issuer stays plain text.
  const QString text =
      QCoreApplication::translate(
          "TCertificateTrust",
          "The service at %1:%2 shows a certificate that no trusted certificate authority vouches for (%3).\n\n"
          "Subject: %4\nIssuer: %5\nValid until: %6\n\nSHA-256 fingerprint:\n%7\n\n"
          "Compare the fingerprint with the one the service shows (its start output, its debug log or its /STATUS "
          "page). Trust this certificate for %1:%2 from now on?")
          .arg(aQuestion.Host)
          .arg(aQuestion.Port)
          .arg(aQuestion.Problems.join(QStringLiteral(", ")), aQuestion.Subject, aQuestion.Issuer, aQuestion.ValidUntil,
               aQuestion.Fingerprint);
  QMessageBox box(QMessageBox::Warning, ApplicationTitle(), text, QMessageBox::Yes | QMessageBox::No,
                  QApplication::activeWindow());
  box.setObjectName(QStringLiteral("trustCertificateBox"));
  box.setDefaultButton(QMessageBox::No);
  // Lets the user copy the fingerprint to compare it.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  return box.exec() == QMessageBox::Yes;
}

}  // namespace vlm
