#pragma once

#include "console/widgets/grid.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace vlm {

class TConsoleSettings;

// The delimiter between cells for the delimiter choices 0 to 3 (tab, space, semicolon,
// comma); any other choice gives the comma.
QChar ExportDelimiter(int aChoice);
// The wrap character for the wrap choices 0 to 2 (double quote, single quote, none).
QString ExportWrap(int aChoice);

// One line of an export, without its line end: the texts of columns 1.. whose mark
// (column c uses aColumns[c - 1]) is set, each wrapped and followed by the delimiter,
// the last delimiter dropped. A wrap character inside a text is doubled so that the
// file reads back as the same cells.
QString ExportLine(const QStringList& aRow, const QList<bool>& aColumns, int aDelimiter, int aWrap);

// Writes the rows of a grid to a new file in UTF-16 little-endian with a byte-order
// mark and CR LF line ends: row 0 (the headers) when asked, then rows 1, 2, ... until
// the source has no more. Throws std::runtime_error when the file cannot be created or
// written; what was written before stays.
void WriteExportFile(const QString& aFilename, const TGetRowCallback& aRows, const QList<bool>& aColumns,
                     int aDelimiter, int aWrap, bool aIncludeHeader);

// The "Export Data" dialog of a list grid.
// The export's column choices of a grid in the console settings, as the check marks of
// the column list.
void LoadExportColumns(const TConsoleSettings& aSettings, const QString& aUniqueGridName, QListWidget& aGrid);
void SaveExportColumns(TConsoleSettings& aSettings, const QString& aUniqueGridName, const QListWidget& aGrid);

class TfExportData : public QDialog {
  Q_OBJECT
 public:
  TfExportData(QWidget* aOwner, const QString& aUniqueGridName, TGetRowCallback aCallback);

  // Shows the dialog modally; true unless it was closed with Cancel.
  static bool ShowForm(QWidget* aOwner, const QString& aUniqueGridName, TGetRowCallback aCallback);

  // Writes the file and stores the choices; returns the error text (empty on success,
  // when the dialog is also accepted).
  QString Export();

  QButtonGroup* rgDelimiter = nullptr;
  QButtonGroup* rgWrapData = nullptr;
  QListWidget* cbColumns = nullptr;
  QLineEdit* eFilename = nullptr;
  QCheckBox* cbIncHeader = nullptr;
  QPushButton* bExport = nullptr;
  QPushButton* bCancel = nullptr;
  QPushButton* bBrowse = nullptr;
  QPushButton* bOpen = nullptr;

 private:
  void Browse();
  void ExportClicked();

  TGetRowCallback FCallback;
  QString FUniqueGridName;
};

}  // namespace vlm
