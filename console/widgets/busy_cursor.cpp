/*
 * Pushes and pops Qt's stack of override cursors, so busy scopes can nest.
 */
#include "console/widgets/busy_cursor.h"

#include <QApplication>

namespace vlm {

TBusyCursor::TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

TBusyCursor::~TBusyCursor() { QApplication::restoreOverrideCursor(); }

}  // namespace vlm
