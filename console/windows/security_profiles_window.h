#pragma once

#include "console/widgets/edit_dialog.h"
#include "console/widgets/list_window.h"
#include "model/records.h"

#include <array>

class QCheckBox;
class QLineEdit;

namespace vlm {

// The security profiles that say what the users of the backup program may do.
class TfSecurityProfile : public TListWindow {
  Q_OBJECT
 public:
  TfSecurityProfile(QWidget* aOwner, IConsoleClient* aService);

  // Shows the window modally; true when it was closed with OK.
  static bool ShowForm(QWidget* aOwner, IConsoleClient* aService);

  TRecordGridModel<SecurityStructRecord>* Model() const { return FModel; }

 protected:
  void FetchList() override;
  void DeleteKey(const QString& aKey) override;
  QString DeleteQuestion(const QString& aKey) const override;
  QString DeleteManyQuestion(int aCount) const override;
  QString AddRecord() override;
  QString ModifyRecord(int aSourceRow) override;

 private:
  TRecordGridModel<SecurityStructRecord>* FModel;
};

// Adds a security profile (empty name) or changes one.
class TfAddSecurityProfile : public TEditDialog {
  Q_OBJECT
 public:
  static constexpr int kRightCount = 11;

  TfAddSecurityProfile(QWidget* aOwner, IConsoleClient* aService, const SecurityStructRecord& aModify);

  // Shows the dialog modally; the name of the last profile saved, or empty.
  static QString ShowForm(const SecurityStructRecord& aModify, QWidget* aOwner, IConsoleClient* aService);

  QString Save() override;
  // The record the fields describe.
  SecurityStructRecord Record() const;

  QLineEdit* eName = nullptr;
  QLineEdit* eDescription = nullptr;
  // "All access?" followed by the ten rights, in the record's order.
  std::array<QCheckBox*, kRightCount> cbRights{};

 protected:
  void ClearFields() override;
  QWidget* FirstModifyField() const override;
};

}  // namespace vlm
