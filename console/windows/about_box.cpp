/*
 * Gathers version facts about the program and its libraries, turns them into text and shows that
 * text in a modal box. ConsoleLibraries feeds AboutText, which feeds ShowAboutBox; nothing is
 * cached, so a call reads the versions afresh.
 */
#include "console/windows/about_box.h"

#include "console/widgets/message_boxes.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QSslSocket>
#include <QSysInfo>

#include <boost/version.hpp>
#include <fmt/core.h>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TAboutBox", aText); }

QString BuildKind() {
#ifdef NDEBUG
  return Tr("release build");
#else
  return Tr("debug build");
#endif
}

}  // namespace

QList<TLibraryNotice> ConsoleLibraries() {
  // BOOST_VERSION packs three parts into one number: 108300 gives 1, 83 and 0, so 1.83.0.
  const QString boost =
      QStringLiteral("%1.%2.%3").arg(BOOST_VERSION / 100000).arg(BOOST_VERSION / 100 % 1000).arg(BOOST_VERSION % 100);
  // {fmt} keeps two digits for the minor part and two for the patch: 100201 gives 10.2.1.
  const QString fmtVersion =
      QStringLiteral("%1.%2.%3").arg(FMT_VERSION / 10000).arg(FMT_VERSION / 100 % 100).arg(FMT_VERSION % 100);
  QString openssl = QSslSocket::sslLibraryVersionString();
  // The run-time version is empty when Qt has no SSL library to use; the version Qt was built
  // against then fills the gap.
  if (openssl.isEmpty()) openssl = QSslSocket::sslLibraryBuildVersionString();
  return {
      {QStringLiteral("Qt"), QString::fromLatin1(qVersion()), QStringLiteral("GNU LGPL v3")},
      {QStringLiteral("Boost (JSON, Describe)"), boost, QStringLiteral("Boost Software License 1.0")},
      {QStringLiteral("{fmt}"), fmtVersion, QStringLiteral("MIT License")},
      {QStringLiteral("OpenSSL"), openssl, QStringLiteral("Apache License 2.0")},
  };
}

QString AboutText() {
  QStringList lines;
  lines << QStringLiteral("VLM Console V%1.%2.%3.%4")
               .arg(VLM_VERSION_MAJOR)
               .arg(VLM_VERSION_MINOR)
               .arg(VLM_VERSION_RELEASE)
               .arg(VLM_VERSION_BUILD);
  lines << Tr("Build %1, %2, %3").arg(VLM_VERSION_BUILD).arg(BuildKind(), QSysInfo::buildAbi());
  lines << QString();
  lines << Tr("Built with these libraries, under their licences:");
  for (const TLibraryNotice& library : ConsoleLibraries()) {
    // The three-argument arg() fills the places in one pass, so a percent sign in a name or
    // version is not taken for another place.
    lines << QStringLiteral("%1 %2: %3").arg(library.Name, library.Version, library.Licence);
  }
  return lines.join(u'\n');
}

void ShowAboutBox(QWidget* aOwner) {
  QMessageBox box(QMessageBox::Information, Tr("About %1").arg(ApplicationTitle()), AboutText(), QMessageBox::Ok,
                  aOwner);
  box.setObjectName(QStringLiteral("aboutBox"));
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.exec();
}

}  // namespace vlm
