#pragma once

#include "console/widgets/grid.h"
#include "console/widgets/list_window.h"
#include "model/records.h"

#include <QDateTime>

class QDateTimeEdit;
class QLabel;
class QLineEdit;

namespace vlm {

// The audit trail grid: when, user, address, function, argument, outcome; an entry that
// did not succeed has a coloured row number.
class TAuditGridModel : public TRecordGridModel<AuditStructRecord> {
 public:
  explicit TAuditGridModel(QObject* aParent = nullptr);
  QVariant data(const QModelIndex& aIndex, int aRole = Qt::DisplayRole) const override;
  static bool Succeeded(const AuditStructRecord& aRecord);
};

// "Audit Trail": who changed what on the service, and every login, for a date range and
// optionally one user. Read only; exported like every list.
class TfAudit : public TListWindow {
  Q_OBJECT
 public:
  // The most entries one load shows; a range with more shows the newest and says so.
  static constexpr int kMaxRecords = 5000;

  TfAudit(QWidget* aOwner, IConsoleClient* aService);
  static bool ShowForm(QWidget* aOwner, IConsoleClient* aService);

  TAuditGridModel* Model() const { return FModel; }

  QDateTimeEdit* dtFrom = nullptr;
  QDateTimeEdit* dtTo = nullptr;
  QLineEdit* eUser = nullptr;
  QLabel* lLimit = nullptr;  // shown when the list was cut at MaxRecords
  int MaxRecords = kMaxRecords;

 protected:
  void FetchList() override;
  void DeleteKey(const QString&) override {}
  QString DeleteQuestion(const QString&) const override { return QString(); }
  QString DeleteManyQuestion(int) const override { return QString(); }

 private:
  TAuditGridModel* FModel = nullptr;
};

}  // namespace vlm
