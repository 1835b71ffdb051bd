#pragma once

#include <QVariant>

namespace vlm {

// How a grid marks a row that tells of trouble (a failed run, a warning or an error of
// the log), following the platform's palette: the row-number cell takes the warning
// colour, and the column that says what happened (aMarkedColumn) an icon, in bold for
// an error or worse. aLevel is a status level (ESL_Warning or worse). Returns no value
// for the roles and cells that keep their own look.
QVariant TroubleMark(int aColumn, int aMarkedColumn, int aRole, int aLevel);

}  // namespace vlm
