#pragma once

#include <QDialog>
#include <QSize>
#include <QString>

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vlm {

class IConsoleClient;

// What differs between the edit dialogs.
struct TEditDialogOptions {
  QString FormName;  // component name of the dialog ("fAddUser")
  QString Caption;
  int HelpContext = 0;
  QSize MinSize{600, 214};
  bool HasAddNew = true;  // the "OK and &add new" button
};

// The dialog that adds or changes one record of a list window. In add mode the key
// field is editable; in modify mode it is read-only and greyed. "&OK" saves and closes,
// "OK and &add new" saves and clears the fields for the next record, "Cancel" closes
// without saving; a save that reports messages shows them in one error box and keeps
// the dialog open with what was entered. The position is kept in the console settings.
//
// A derived dialog puts its fields into Body(), names its key field with SetKeyField
// and implements Save (without boxes) and ClearFields.
class TEditDialog : public QDialog {
  Q_OBJECT
 public:
  TEditDialog(QWidget* aOwner, IConsoleClient* aService, const TEditDialogOptions& aOptions);

  // Saves the fields; returns the messages to show (each line ending with CR LF, or
  // the service's message), empty when the save succeeded.
  virtual QString Save() = 0;
  // The key of the last record saved in this dialog (empty when none).
  const QString& Changed() const { return FChanged; }
  bool ModifyMode() const { return FModifyMode; }
  // Switches between add mode (key editable) and modify mode (key read-only, greyed).
  void SetModifyMode(bool aModify);

  // The button commands: true when the save succeeded.
  bool OKClicked();
  bool AddNewClicked();

  QPushButton* bOK = nullptr;
  QPushButton* bAdd = nullptr;
  QPushButton* bCancel = nullptr;
  QPushButton* bHelp = nullptr;

 protected:
  // Saves; shows what the save reported (or raised) in one error box. True on success.
  bool SaveShowingMessages();
  QVBoxLayout* Body() const { return FBody; }
  void SetKeyField(QLineEdit* aKey) { FKey = aKey; }
  // Empties every field for the next record (add mode).
  virtual void ClearFields() = 0;
  // The field that gets the focus when the dialog opens in modify mode.
  virtual QWidget* FirstModifyField() const { return nullptr; }
  // Focuses the first editable field of the mode.
  void FocusFirstField();

  void showEvent(QShowEvent* aEvent) override;
  void done(int aResult) override;

  IConsoleClient* FService;
  QString FChanged;

 private:
  TEditDialogOptions FOptions;
  QVBoxLayout* FBody = nullptr;
  QLineEdit* FKey = nullptr;
  bool FModifyMode = false;
  bool FPlaced = false;
};

}  // namespace vlm
