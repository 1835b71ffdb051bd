/*
 * Puts up modal boxes that hold the caller until the user answers. The public functions differ in
 * icon and buttons and pass both to Show, which returns the button pressed; the notices drop that
 * result, and the two questions compare it with their affirmative button.
 */
#include "console/message_boxes.h"

#include <QApplication>
#include <QMessageBox>

namespace vlm {

namespace {

QMessageBox::StandardButton Show(QWidget* aParent, QMessageBox::Icon aIcon, const QString& aText,
                                 QMessageBox::StandardButtons aButtons) {
    QMessageBox box(aIcon, QApplication::applicationDisplayName(), aText, aButtons, aParent);
    box.setObjectName(QStringLiteral("messageBox"));
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void InfoBox(QWidget* aParent, const QString& aText) {
    Show(aParent, QMessageBox::Information, aText, QMessageBox::Ok);
}

void WarningBox(QWidget* aParent, const QString& aText) {
    Show(aParent, QMessageBox::Warning, aText, QMessageBox::Ok);
}

void ConfirmBox(QWidget* aParent, const QString& aText) {
    Show(aParent, QMessageBox::Information, aText, QMessageBox::Ok);
}

void ErrorBox(QWidget* aParent, const QString& aText) {
    Show(aParent, QMessageBox::Critical, aText, QMessageBox::Cancel);
}

void ErrorBoxOK(QWidget* aParent, const QString& aText) {
    Show(aParent, QMessageBox::Critical, aText, QMessageBox::Ok);
}

// Escape or the close button counts as "No" in Qt, so it returns false.
bool AskYesNo(QWidget* aParent, const QString& aText) {
    return Show(aParent, QMessageBox::Question, aText, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// Escape or the close button counts as "Cancel", so it returns false.
bool AskOKCancel(QWidget* aParent, const QString& aText) {
    return Show(aParent, QMessageBox::Question, aText, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

}  // namespace vlm
