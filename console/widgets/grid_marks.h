#pragma once

#include <QColor>
#include <QVariant>

namespace vlm {

// Colours of the row-number cells: pink marks a warning or worse, green the console's
// own session.
inline const QColor kWarningRowColor(219, 112, 147);
inline const QColor kOwnSessionRowColor(144, 238, 144);
// A marking colour as the platform's palette shows it: the colour itself on a light
// base, the same hue darkened on a dark one so that the palette's light text stays
// readable.
QColor PaletteMarkColor(const QColor& aColor);

// How a grid marks a row that tells of trouble (a failed run, a warning or an error of
// the log), following the platform's palette: the row-number cell takes the warning
// colour, and the column that says what happened (aMarkedColumn) an icon, in bold for
// an error or worse. aLevel is a status level (ESL_Warning or worse). Returns no value
// for the roles and cells that keep their own look.
QVariant TroubleMark(int aColumn, int aMarkedColumn, int aRole, int aLevel);

}  // namespace vlm
