#pragma once

#include <QString>

class QWidget;

namespace vlm {

// The console's message boxes: information, warning and confirmation notices have an
// "OK" button, error boxes a "Cancel" button. The caption is the application's name.
void InfoBox(QWidget* aParent, const QString& aText);
void WarningBox(QWidget* aParent, const QString& aText);
void ConfirmBox(QWidget* aParent, const QString& aText);
void ErrorBox(QWidget* aParent, const QString& aText);
// An error box with an "OK" button.
void ErrorBoxOK(QWidget* aParent, const QString& aText);
// A question with "Yes" and "No"; true for "Yes".
bool AskYesNo(QWidget* aParent, const QString& aText);
// A question with "OK" and "Cancel"; true for "OK".
bool AskOKCancel(QWidget* aParent, const QString& aText);

}  // namespace vlm
