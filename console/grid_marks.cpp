/*
 * Answers for one cell and role of a grid row: the level is tested first, then the row-number
 * cell, then the marked column.
 */
#include "console/grid_marks.h"

#include "console/status_windows.h"
#include "model/records.h"

#include <QApplication>
#include <QFont>
#include <QStyle>

namespace vlm {

QVariant TroubleMark(int aColumn, int aMarkedColumn, int aRole, int aLevel) {
  if (aLevel < ESL_Warning) return {};
  const bool error = aLevel >= ESL_Error;
  if (aColumn == 0 && aRole == Qt::BackgroundRole) return PaletteMarkColor(kWarningRowColor);
  // Column 0 is excluded here, so it gets no icon or bold font even if aMarkedColumn is 0.
  if (aColumn != aMarkedColumn || aColumn <= 0) return {};
  if (aRole == Qt::DecorationRole) {
    return QApplication::style()->standardIcon(error ? QStyle::SP_MessageBoxCritical : QStyle::SP_MessageBoxWarning);
  }
  if (aRole == Qt::FontRole && error) {
    QFont font = QApplication::font();
    font.setBold(true);
    return font;
  }
  return {};
}

}  // namespace vlm
