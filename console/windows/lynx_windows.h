#pragma once

#include "console/widgets/grid.h"
#include "console/widgets/list_window.h"
#include "model/records.h"

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vlm {

class IConsoleClient;

// The agent instances grid: Unique ID, Description, User Description, Last Access,
// IP Address.
class TUniqueLYNXGridModel : public TGridModel {
 public:
  explicit TUniqueLYNXGridModel(QObject* aParent = nullptr);
  void SetRecords(std::vector<UniqueLYNXStructRecord> aRecords);
  const UniqueLYNXStructRecord& Record(int aRow) const { return FRecords.at(static_cast<size_t>(aRow)); }
  // The record with exactly this ID, or none.
  const UniqueLYNXStructRecord* Find(const QString& aUniqueID) const;

 protected:
  int RecordCount() const override { return static_cast<int>(FRecords.size()); }
  TGridCell RecordCell(int aRow, int aColumn) const override;

 private:
  std::vector<UniqueLYNXStructRecord> FRecords;
};

// "Velmora Lynx Instances": the remote agent instances registered on the service;
// deletes them and edits their description.
class TfUniqueLYNX : public TListWindow {
  Q_OBJECT
 public:
  TfUniqueLYNX(QWidget* aOwner, IConsoleClient* aService);
  static bool ShowForm(QWidget* aOwner, IConsoleClient* aService);
  TUniqueLYNXGridModel* Model() const { return FModel; }

 protected:
  void FetchList() override;
  void DeleteKey(const QString& aKey) override;
  QString DeleteQuestion(const QString& aKey) const override;
  QString DeleteManyQuestion(int aCount) const override;
  QString ModifyRecord(int aSourceRow) override;

 private:
  TUniqueLYNXGridModel* FModel = nullptr;
};

// Edits the administrator's description of one remote agent instance.
class TfEditUniqueLYNX : public QDialog {
  Q_OBJECT
 public:
  TfEditUniqueLYNX(QWidget* aOwner, const UniqueLYNXStructRecord& aUniqueLYNX, IConsoleClient& aService);

  // Shows the dialog modally; the instance's ID when its description was saved, else
  // empty.
  static QString ShowForm(QWidget* aOwner, const UniqueLYNXStructRecord& aUniqueLYNX, IConsoleClient& aService);

  // Sends the description; closes when the service accepted it, else shows its answer.
  void OKClicked();
  const QString& Changed() const { return FChanged; }

  QLabel* lInstance = nullptr;
  QLineEdit* eUserDescription = nullptr;
  QPushButton* bOK = nullptr;
  QPushButton* bCancel = nullptr;

 protected:
  void showEvent(QShowEvent* aEvent) override;
  void done(int aResult) override;

 private:
  IConsoleClient& FService;
  QString FUniqueID;
  QString FChanged;
  bool FPositionRestored = false;
};

// Asks the service whether a newer agent installer is offered and has it downloaded or
// the version ignored.
class TfLYNXUpdate : public QDialog {
  Q_OBJECT
 public:
  TfLYNXUpdate(QWidget* aOwner, IConsoleClient& aService);

  static void ShowForm(QWidget* aOwner, IConsoleClient& aService);

  // Asks the service; enables the download when a newer version is offered. Done once
  // when the window is first shown.
  void CheckVersion();
  // "Download" (or "Ignore" with the box ticked): sends the request and closes.
  void OKClicked();
  const QString& NewVersion() const { return FNewVersion; }

  QLabel* lblUpdMessage = nullptr;
  QPushButton* bOK = nullptr;
  QPushButton* bCancel = nullptr;
  QCheckBox* chkIgnoreUpdate = nullptr;

 protected:
  void showEvent(QShowEvent* aEvent) override;
  void done(int aResult) override;

 private:
  IConsoleClient& FService;
  QString FNewVersion;
  bool FShown = false;
};

}  // namespace vlm
