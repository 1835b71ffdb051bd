#pragma once

#include <QString>

class QWidget;

namespace vlm {

// The console's message boxes: information, warning and confirmation notices have an
// "OK" button, error boxes a "Cancel" button. The caption is the application's name.
// A notice shown while handling an ECallAbandoned (a cancelled call, a lost connection
// reported once already) stays closed.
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
// A question about deleting, with "Yes" and "No" where "No" is the default; true for "Yes".
bool AskDeleteYesNo(QWidget* aParent, const QString& aText);

// The caption of the console's boxes and the name it gives itself in texts.
QString ApplicationTitle();
// The tooltip of what a user who is not an administrator may not use.
QString AdministratorOnlyHint();

}  // namespace vlm
