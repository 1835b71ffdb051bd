#pragma once

#include "console/widgets/grid.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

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

// Told the number of data rows written so far, every kExportProgressRows rows; false
// cancels the export.
using TExportProgress = std::function<bool(int aRowsWritten)>;
inline constexpr int kExportProgressRows = 250;

// Writes the rows of a grid to a file in UTF-16 little-endian with a byte-order mark
// and CR LF line ends: row 0 (the headers) when asked, then rows 1, 2, ... until the
// source has no more. The file appears, or replaces one of its name, only once it is
// complete: a cancelled or failed export leaves what was there before. Returns false
// when cancelled; throws std::runtime_error when the file cannot be created or written.
bool WriteExportFile(const QString& aFilename, const TGetRowCallback& aRows, const QList<bool>& aColumns,
                     int aDelimiter, int aWrap, bool aIncludeHeader, const TExportProgress& aProgress = {});

// The export's column choices of a grid in the console settings, as the check marks of
// the column list.
void LoadExportColumns(const TConsoleSettings& aSettings, const QString& aUniqueGridName, QListWidget& aGrid);
void SaveExportColumns(TConsoleSettings& aSettings, const QString& aUniqueGridName, const QListWidget& aGrid);

// The "Export Data" dialog of a list grid. A long export shows its progress and can be
// cancelled; the dialog then stays open and no file is written.
class TfExportData : public QDialog {
  Q_OBJECT
 public:
  // aRowCount is the number of data rows, for the progress (-1: not known).
  TfExportData(QWidget* aOwner, const QString& aUniqueGridName, TGetRowCallback aCallback, int aRowCount = -1);

  // Shows the dialog modally; true unless it was closed with Cancel.
  static bool ShowForm(QWidget* aOwner, const QString& aUniqueGridName, TGetRowCallback aCallback, int aRowCount = -1);

  // Writes the file and stores the choices; returns the error text (empty on success,
  // when the dialog is also accepted, and when the export was cancelled).
  QString Export();
  // Called every kExportProgressRows rows of an export; false cancels it. By default a
  // progress window with a Cancel button shows.
  TExportProgress Progress;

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
  int FRowCount = -1;
};

}  // namespace vlm
