/*
 * Shows the console's modal message boxes and supplies two shared texts. Notices and questions
 * alike go through Show, which builds a box on the stack, runs it and returns the button pressed.
 * A notice first asks HandlingAbandonedCall and returns without a box if the exception being
 * handled is an ECallAbandoned; the questions make no such test.
 */
#include "console/widgets/message_boxes.h"

#include "console/client/console_client.h"

#include <QApplication>
#include <QMessageBox>

#include <exception>

namespace vlm {

namespace {

// A notice about a call that was cancelled, or whose lost connection was reported once
// already, is not shown: the box would be called from the handler of that failure.
bool HandlingAbandonedCall() {
  // Null outside a catch handler, so a notice raised from ordinary code is shown. Inside one, the
  // exception is rethrown just to learn its type, and both catch clauses end it here.
  const std::exception_ptr current = std::current_exception();
  if (!current) return false;
  try {
    std::rethrow_exception(current);
  } catch (const ECallAbandoned&) {
    return true;
  } catch (...) {
    return false;
  }
}

QMessageBox::StandardButton Show(QWidget* aParent, QMessageBox::Icon aIcon, const QString& aText,
                                 QMessageBox::StandardButtons aButtons,
                                 QMessageBox::StandardButton aDefault = QMessageBox::NoButton) {
  QMessageBox box(aIcon, ApplicationTitle(), aText, aButtons, aParent);
  box.setObjectName(QStringLiteral("messageBox"));
  // NoButton leaves the choice of the default button to Qt.
  if (aDefault != QMessageBox::NoButton) box.setDefaultButton(aDefault);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void InfoBox(QWidget* aParent, const QString& aText) {
  if (HandlingAbandonedCall()) return;
  Show(aParent, QMessageBox::Information, aText, QMessageBox::Ok);
}

void WarningBox(QWidget* aParent, const QString& aText) {
  if (HandlingAbandonedCall()) return;
  Show(aParent, QMessageBox::Warning, aText, QMessageBox::Ok);
}

void ConfirmBox(QWidget* aParent, const QString& aText) {
  if (HandlingAbandonedCall()) return;
  Show(aParent, QMessageBox::Information, aText, QMessageBox::Ok);
}

// The Cancel button merely closes the box; its result is dropped, so nothing is cancelled by it.
void ErrorBox(QWidget* aParent, const QString& aText) {
  if (HandlingAbandonedCall()) return;
  Show(aParent, QMessageBox::Critical, aText, QMessageBox::Cancel);
}

void ErrorBoxOK(QWidget* aParent, const QString& aText) {
  if (HandlingAbandonedCall()) return;
  Show(aParent, QMessageBox::Critical, aText, QMessageBox::Ok);
}

bool AskYesNo(QWidget* aParent, const QString& aText) {
  return Show(aParent, QMessageBox::Question, aText, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// With No as the default, pressing Enter at once answers false.
bool AskDeleteYesNo(QWidget* aParent, const QString& aText) {
  return Show(aParent, QMessageBox::Question, aText, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

// Looked up at each call, so a translator installed later applies from the next box on.
QString ApplicationTitle() { return QCoreApplication::translate("TfrmMain", "VLM Console"); }

QString AdministratorOnlyHint() {
  return QCoreApplication::translate("TfrmMain",
                                     "Only an administrator can use this; you are logged in as a user "
                                     "who is not an administrator.");
}

bool AskOKCancel(QWidget* aParent, const QString& aText) {
  return Show(aParent, QMessageBox::Question, aText, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

}  // namespace vlm
