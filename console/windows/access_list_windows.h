#pragma once

#include "console/widgets/edit_dialog.h"
#include "console/widgets/list_window.h"
#include "model/records.h"

#include <utility>

class QCheckBox;
class QLineEdit;

namespace vlm {

// What tells the IP-address window from the hostname window.
struct TAccessListTexts {
  QString PatternHeader;  // header of the pattern column
  QString CheckPrompt;    // prompt of the "Check" input box
  QString CheckAnswer;    // "... %1 %2 access the service." with the text and "can"/"CANNOT"
};

// A list of access patterns of the service: add, delete, and "Check", which asks the
// service whether its list admits one address or host name. Patterns are not changed
// in place.
class TAccessListWindow : public TListWindow {
  Q_OBJECT
 public:
  TAccessListWindow(QWidget* aOwner, IConsoleClient* aService, const TListWindowOptions& aOptions,
                    const TAccessListTexts& aTexts);

  // Asks the service about one text: whether it may access, and the answer to show.
  std::pair<bool, QString> CheckAccess(const QString& aText);
  // Asks for the text and shows the answer.
  void CheckClicked();

  QAction* aCheck = nullptr;
  QPushButton* bCheck = nullptr;

 protected:
  virtual bool CanAccess(const std::string& aText) = 0;
  QString DeleteQuestion(const QString& aKey) const override;
  QString DeleteManyQuestion(int aCount) const override;

  TAccessListTexts FTexts;
};

// The IP-address access list.
class TfIPAddress : public TAccessListWindow {
  Q_OBJECT
 public:
  TfIPAddress(QWidget* aOwner, IConsoleClient* aService);
  static bool ShowForm(QWidget* aOwner, IConsoleClient* aService);
  TRecordGridModel<IPAddressStructRecord>* Model() const { return FModel; }

 protected:
  void FetchList() override;
  void DeleteKey(const QString& aKey) override;
  QString AddRecord() override;
  bool CanAccess(const std::string& aText) override;

 private:
  TRecordGridModel<IPAddressStructRecord>* FModel;
};

// The hostname access list.
class TfHostname : public TAccessListWindow {
  Q_OBJECT
 public:
  TfHostname(QWidget* aOwner, IConsoleClient* aService);
  static bool ShowForm(QWidget* aOwner, IConsoleClient* aService);
  TRecordGridModel<HostnameStructRecord>* Model() const { return FModel; }

 protected:
  void FetchList() override;
  void DeleteKey(const QString& aKey) override;
  QString AddRecord() override;
  bool CanAccess(const std::string& aText) override;

 private:
  TRecordGridModel<HostnameStructRecord>* FModel;
};

// Adds patterns to an access list, one after the other.
class TAccessAddDialog : public TEditDialog {
  Q_OBJECT
 public:
  TAccessAddDialog(QWidget* aOwner, IConsoleClient* aService, const TEditDialogOptions& aOptions,
                   const QString& aFieldName, const QString& aLabel);

  QLineEdit* ePattern = nullptr;  // eIPAddress or eHostname
  QCheckBox* cbAllowed = nullptr;

 protected:
  void ClearFields() override;
};

class TfAddIPAddress : public TAccessAddDialog {
  Q_OBJECT
 public:
  TfAddIPAddress(QWidget* aOwner, IConsoleClient* aService);
  // Shows the dialog modally; the last address added, or empty.
  static QString ShowForm(QWidget* aOwner, IConsoleClient* aService);
  QString Save() override;
  QLineEdit* eIPAddress() const { return ePattern; }
};

class TfAddHostname : public TAccessAddDialog {
  Q_OBJECT
 public:
  TfAddHostname(QWidget* aOwner, IConsoleClient* aService);
  // Shows the dialog modally; the last host name added, or empty.
  static QString ShowForm(QWidget* aOwner, IConsoleClient* aService);
  QString Save() override;
  QLineEdit* eHostname() const { return ePattern; }
};

}  // namespace vlm
