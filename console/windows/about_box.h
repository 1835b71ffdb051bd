#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace vlm {

// One library the console is built with: its name, the version in use and its licence.
struct TLibraryNotice {
  QString Name;
  QString Version;
  QString Licence;
};

// The libraries of the console program, with the versions it runs with where they can
// be asked for and the ones it was built with otherwise.
QList<TLibraryNotice> ConsoleLibraries();
// The text of the About box: title and version, the build, and one line per library.
QString AboutText();
// "About VLM Console": the text above in an information box.
void ShowAboutBox(QWidget* aOwner);

}  // namespace vlm
