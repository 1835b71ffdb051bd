/*
 * Builds file paths under the program's folder and hands them to the desktop as local-file URLs;
 * the presence of index.html decides whether help counts as available, so without it even an
 * existing context page is not opened.
 */
#include "console/widgets/help.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace vlm {

namespace {

QString HelpFolder() { return QCoreApplication::applicationDirPath() + QStringLiteral("/help"); }
QString ContentsPage() { return HelpFolder() + QStringLiteral("/index.html"); }

}  // namespace

bool HelpAvailable() { return QFileInfo::exists(ContentsPage()); }

void ShowHelp(int aContext) {
  if (!HelpAvailable()) return;
  const QString page = HelpFolder() + QStringLiteral("/%1.html").arg(aContext);
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo::exists(page) ? page : ContentsPage()));
}

void ShowHelpContents() {
  if (HelpAvailable()) QDesktopServices::openUrl(QUrl::fromLocalFile(ContentsPage()));
}

}  // namespace vlm
