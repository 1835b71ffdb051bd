/*
 * Turns a row's status level into the colour, icon or font that a model's data() returns for one
 * role, fitting the colour to a light or dark palette.
 */
#include "console/widgets/grid_marks.h"

#include "model/records.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QFont>
#include <QStyle>

namespace vlm {

QColor PaletteMarkColor(const QColor& aColor) {
  const QColor base = QGuiApplication::palette().color(QPalette::Base);
  // Lightness runs from 0 to 255, so 128 splits it in half; darker(250) divides the colour's
  // brightness by 2.5.
  return base.lightness() >= 128 ? aColor : aColor.darker(250);
}

QVariant TroubleMark(int aColumn, int aMarkedColumn, int aRole, int aLevel) {
  if (aLevel < ESL_Warning) return {};
  const bool error = aLevel >= ESL_Error;
  if (aColumn == 0 && aRole == Qt::BackgroundRole) return PaletteMarkColor(kWarningRowColor);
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
