#pragma once

#include "console/client/update_check.h"

#include <QPointer>
#include <QUrl>

#include <functional>

class QWidget;

namespace vlm {

class IConsoleClient;

// Opens the download page in the desktop's browser; tests put their own in its place.
using TOpenUrlFn = std::function<bool(const QUrl&)>;
void SetOpenUrlFunction(TOpenUrlFn aOpen);
bool OpenDownloadPage(const QString& aURL);

// The main window's "Check for console updates" and "Check for server updates". The
// check runs in the background: the function returns at once, and a box tells the
// result when the check is done (the download page opens for a newer version). The
// check in progress is returned; it deletes itself after its report. A second start
// while one runs returns the running one.
QPointer<TBgUpdateCheck> CheckForConsoleUpdates(QWidget* aParent);
QPointer<TBgUpdateCheck> CheckForServerUpdates(QWidget* aParent, IConsoleClient& aService);

}  // namespace vlm
