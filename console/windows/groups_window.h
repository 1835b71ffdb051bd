#pragma once

#include "console/widgets/edit_dialog.h"
#include "console/widgets/list_window.h"
#include "model/records.h"

class QLineEdit;

namespace vlm {

// The groups of the service's users and profiles.
class TfGroups : public TListWindow {
  Q_OBJECT
 public:
  TfGroups(QWidget* aOwner, IConsoleClient* aService);

  // Shows the window modally; true when it was closed with OK.
  static bool ShowForm(QWidget* aOwner, IConsoleClient* aService);

  // The users and profiles of a group.
  QString KeyHint(const QString& aKey) override;
  TRecordGridModel<GroupStructRecord>* Model() const { return FModel; }

 protected:
  void FetchList() override;
  void DeleteKey(const QString& aKey) override;
  QString DeleteQuestion(const QString& aKey) const override;
  QString DeleteManyQuestion(int aCount) const override;
  QString AddRecord() override;
  QString ModifyRecord(int aSourceRow) override;

 private:
  TRecordGridModel<GroupStructRecord>* FModel;
};

// Adds a group (empty name) or changes the description of one.
class TfAddGroup : public TEditDialog {
  Q_OBJECT
 public:
  TfAddGroup(QWidget* aOwner, IConsoleClient* aService, const GroupStructRecord& aModify);

  // Shows the dialog modally; the name of the last group saved, or empty.
  static QString ShowForm(const GroupStructRecord& aModify, QWidget* aOwner, IConsoleClient* aService);

  QString Save() override;

  QLineEdit* eName = nullptr;
  QLineEdit* eDescription = nullptr;

 protected:
  void ClearFields() override;
  QWidget* FirstModifyField() const override;
};

}  // namespace vlm
