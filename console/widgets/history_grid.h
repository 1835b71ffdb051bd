#pragma once

#include "console/widgets/grid.h"
#include "model/records.h"

#include <QString>

#include <optional>
#include <vector>

namespace vlm {

// Display texts of the codes of a history record.
QString AbortReasonText(int aAbortReason);
QString BackupTypeText(int aBackupType);
QString CloudTypeText(int aCloudType);
// Whether a run result carries an abort reason worth showing.
bool RunResultHasAbortReason(int aRunResult);
// A count or size as the history grid shows it: a whole number with the locale's
// thousands separators; values below 1 show "0".
QString HistoryNumberText(qint64 aValue);

// The history grid: the row number and one column per field of HistoryStructRecord, in
// the record's order, with the console's headers and texts. Cells are worked out once
// per column when first needed and kept until the records change, so sorting and
// scrolling a long list does not format the same value again and again. Byte totals show
// readable; a failed run is marked (see TroubleMark).
class THistoryGridModel : public TRecordGridModel<HistoryStructRecord> {
 public:
  explicit THistoryGridModel(QObject* aParent = nullptr);
  QVariant data(const QModelIndex& aIndex, int aRole = Qt::DisplayRole) const override;
  bool IsFailedRun(int aRow) const;

 protected:
  TGridCell RecordCell(int aRow, int aColumn) const override;

 private:
  int FRunResultColumn = -1;
  mutable std::vector<std::optional<std::vector<TGridCell>>> FColumnCells;
};

}  // namespace vlm
