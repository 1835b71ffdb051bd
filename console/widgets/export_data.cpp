/*
 * Writes grid rows to a delimited text file and runs the dialog that collects the choices for it.
 * The dialog fills its column list from row 0 of the row callback and lays the stored settings
 * over it. Export then turns the controls into a column list and two choice numbers for
 * WriteExportFile, which pulls rows from the same callback and formats each with ExportLine. The
 * choices are stored only after the file is complete, so a cancelled or failed write leaves the
 * settings alone too. Failures travel as exceptions up to Export or ShowForm, which turn them into
 * a text or a message box.
 */
#include "console/widgets/export_data.h"

#include "console/client/console_settings.h"
#include "console/widgets/message_boxes.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QStringEncoder>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace vlm {

// The numbers are the ids the dialog gives its radio buttons and also what the settings keep, so
// this order and the order of the captions must change together. The default also takes the -1 of
// a button group with nothing checked.
QChar ExportDelimiter(int aChoice) {
  switch (aChoice) {
    case 0:
      return u'\t';
    case 1:
      return u' ';
    case 2:
      return u';';
    default:
      return u',';
  }
}

// No wrapping is an empty string, which ExportLine tests for before it doubles anything.
QString ExportWrap(int aChoice) {
  switch (aChoice) {
    case 0:
      return QStringLiteral("\"");
    case 1:
      return QStringLiteral("'");
    default:
      return QString();
  }
}

// For the row 7, a"b, c, d with the marks true, false, true, comma and double quotes, the line is
// "a""b","d". Text 0, the row number, is skipped because the loop starts at 1.
QString ExportLine(const QStringList& aRow, const QList<bool>& aColumns, int aDelimiter, int aWrap) {
  const QChar delimiter = ExportDelimiter(aDelimiter);
  const QString wrap = ExportWrap(aWrap);
  QString line;
  for (qsizetype c = 1; c < aRow.size(); ++c) {
    // A column beyond the end of the marks counts as not chosen, so a row may be longer than the
    // list.
    if (c - 1 >= aColumns.size() || !aColumns[c - 1]) continue;
    QString text = aRow[c];
    // Doubling comes before the outer wrap is added; the other way round the outer quotes would be
    // doubled as well.
    if (!wrap.isEmpty()) text.replace(wrap, wrap + wrap);
    line += wrap + text + wrap + delimiter;
  }
  // Each chosen cell adds a delimiter even when its text is empty, so the line is empty only when
  // no column was chosen. Exactly one delimiter goes: two empty unwrapped cells give ",," and then
  // ",".
  if (!line.isEmpty()) line.chop(1);
  return line;
}

// The loop ends only when aRows returns nothing or the progress function cancels, so a row source
// must run out at some point. An exception on the way leaves the QSaveFile uncommitted, and its
// destructor drops the partial data.
bool WriteExportFile(const QString& aFilename, const TGetRowCallback& aRows, const QList<bool>& aColumns,
                     int aDelimiter, int aWrap, bool aIncludeHeader, const TExportProgress& aProgress) {
  // Written beside its name and renamed over it when complete.
  QSaveFile file(aFilename);
  if (!file.open(QIODevice::WriteOnly)) {
    throw std::runtime_error(
        QStringLiteral("Cannot create file \"%1\". %2").arg(aFilename, file.errorString()).toStdString());
  }
  // Builds the exception at the moment of the call, so that errorString() describes the write that
  // has just failed.
  auto failed = [&] {
    return std::runtime_error(
        QStringLiteral("Cannot write file \"%1\". %2").arg(aFilename, file.errorString()).toStdString());
  };
  // With its default flags the encoder adds no byte-order mark, which is why the two bytes are
  // written by hand below.
  QStringEncoder encoder(QStringConverter::Utf16LE);
  // Lines are encoded and written in blocks rather than one by one.
  QString block;
  // A write that takes fewer bytes than offered counts as a failure. Clearing the block keeps its
  // lines from being written again by the next flush.
  auto flushBlock = [&] {
    const QByteArray bytes = encoder.encode(block);
    if (file.write(bytes) != bytes.size()) throw failed();
    block.clear();
  };
  if (file.write(QByteArray("\xFF\xFE", 2)) != 2) throw failed();
  const QString lineEnd = QStringLiteral("\r\n");
  for (int row = aIncludeHeader ? 0 : 1;; ++row) {
    const std::optional<QStringList> texts = aRows(row);
    if (!texts) break;
    block += ExportLine(*texts, aColumns, aDelimiter, aWrap);
    block += lineEnd;
    // Row 0 also divides evenly and is left out, so the first report comes at row 250. The flush
    // goes first so that the reported rows have really been handed to the file.
    if (row % kExportProgressRows == 0 && row > 0) {
      flushBlock();
      if (aProgress && !aProgress(row)) {
        file.cancelWriting();
        return false;
      }
    }
  }
  // Writes what came after the last full block: with 600 rows, rows 501 to 600.
  flushBlock();
  if (!file.commit()) throw failed();
  return true;
}

// The order matters: the column list must be filled before LoadExportColumns can set its marks,
// and the radio buttons must exist before a stored choice is checked.
TfExportData::TfExportData(QWidget* aOwner, const QString& aUniqueGridName, TGetRowCallback aCallback, int aRowCount)
    : QDialog(aOwner), FCallback(std::move(aCallback)), FUniqueGridName(aUniqueGridName), FRowCount(aRowCount) {
  setObjectName(QStringLiteral("fExportData"));
  setWindowTitle(QStringLiteral("Export Data"));
  setProperty("HelpContext", 2200);

  auto* delimiterBox = new QGroupBox(QStringLiteral("Delimiter"), this);
  auto* delimiterLayout = new QVBoxLayout(delimiterBox);
  rgDelimiter = new QButtonGroup(this);
  const QStringList delimiters = {QStringLiteral("Tab"), QStringLiteral("Space"), QStringLiteral("Semi-colon (;)"),
                                  QStringLiteral("Comma (,)")};
  for (int i = 0; i < delimiters.size(); ++i) {
    auto* button = new QRadioButton(delimiters[i], delimiterBox);
    // The position in the caption list becomes the id that ExportDelimiter later receives through
    // checkedId().
    rgDelimiter->addButton(button, i);
    delimiterLayout->addWidget(button);
  }

  auto* wrapBox = new QGroupBox(QStringLiteral("Wrap Data"), this);
  auto* wrapLayout = new QVBoxLayout(wrapBox);
  rgWrapData = new QButtonGroup(this);
  const QStringList wraps = {QStringLiteral("Double-quotes (\")"), QStringLiteral("Single-quotes (')"),
                             QStringLiteral("Nothing")};
  for (int i = 0; i < wraps.size(); ++i) {
    auto* button = new QRadioButton(wraps[i], wrapBox);
    rgWrapData->addButton(button, i);
    wrapLayout->addWidget(button);
  }
  wrapLayout->addStretch();

  cbColumns = new QListWidget(this);
  cbColumns->setObjectName(QStringLiteral("cbColumns"));
  // Three columns of check boxes, filled top to bottom.
  cbColumns->setFlow(QListView::TopToBottom);
  cbColumns->setWrapping(true);
  // Lays the items out again when the dialog changes size.
  cbColumns->setResizeMode(QListView::Adjust);
  cbColumns->setMinimumHeight(160);

  auto* filenameLabel = new QLabel(QStringLiteral("&Filename"), this);
  eFilename = new QLineEdit(this);
  filenameLabel->setBuddy(eFilename);
  bBrowse = new QPushButton(QStringLiteral("..."), this);
  bOpen = new QPushButton(QStringLiteral("&Open"), this);
  cbIncHeader = new QCheckBox(QStringLiteral("Export column &headers"), this);
  cbIncHeader->setChecked(true);
  bExport = new QPushButton(QStringLiteral("E&xport"), this);
  bExport->setDefault(true);
  bCancel = new QPushButton(QStringLiteral("&Cancel"), this);

  auto* choices = new QHBoxLayout;
  choices->addWidget(delimiterBox);
  choices->addWidget(wrapBox);
  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(filenameLabel);
  fileRow->addWidget(eFilename, 1);
  fileRow->addWidget(bBrowse);
  fileRow->addWidget(bOpen);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(cbIncHeader);
  buttons->addStretch();
  buttons->addWidget(bExport);
  buttons->addWidget(bCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(choices);
  layout->addWidget(new QLabel(QStringLiteral("Columns"), this));
  layout->addWidget(cbColumns, 1);
  layout->addLayout(fileRow);
  layout->addLayout(buttons);
  resize(560, 440);

  connect(bBrowse, &QPushButton::clicked, this, &TfExportData::Browse);
  connect(bOpen, &QPushButton::clicked, this, &TfExportData::Browse);
  connect(bExport, &QPushButton::clicked, this, &TfExportData::ExportClicked);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);

  // The columns are the headers of row 0 without the row-number column, all checked.
  if (FCallback) {
    // The callback may have no headers to give; the list then stays empty. List item i stands for
    // text i + 1 of a row, the same shift ExportLine uses.
    if (const std::optional<QStringList> headers = FCallback(0)) {
      for (qsizetype c = 1; c < headers->size(); ++c) {
        // Passing the list as parent adds the item to it and gives it ownership.
        auto* item = new QListWidgetItem(headers->at(c), cbColumns);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
      }
    }
  }

  const TConsoleSettings settings;
  eFilename->setText(settings.GetExportFilename(FUniqueGridName));
  LoadExportColumns(settings, FUniqueGridName, *cbColumns);
  int delimiter = 0;
  int wrap = 0;
  bool header = true;
  // A stored number that has no button, such as 7, falls back to button 0 below, so that one
  // button of each group is checked.
  settings.GetExportSettings(FUniqueGridName, delimiter, wrap, header);
  (rgDelimiter->button(delimiter) ? rgDelimiter->button(delimiter) : rgDelimiter->button(0))->setChecked(true);
  (rgWrapData->button(wrap) ? rgWrapData->button(wrap) : rgWrapData->button(0))->setChecked(true);
  cbIncHeader->setChecked(header);
}

// Mark i belongs to list item i by position, not by header. With the marks "10" and three columns,
// the first is checked, the second unchecked and the third keeps the state it had.
void LoadExportColumns(const TConsoleSettings& aSettings, const QString& aUniqueGridName, QListWidget& aGrid) {
  const QString marks = aSettings.ExportColumns(aUniqueGridName);
  const int n = static_cast<int>(qMin<qsizetype>(marks.size(), aGrid.count()));
  for (int i = 0; i < n; ++i) aGrid.item(i)->setCheckState(marks[i] == u'1' ? Qt::Checked : Qt::Unchecked);
}

// Writes the form LoadExportColumns reads: first and third of three columns checked gives "101".
void SaveExportColumns(TConsoleSettings& aSettings, const QString& aUniqueGridName, const QListWidget& aGrid) {
  QString marks;
  for (int i = 0; i < aGrid.count(); ++i) marks += aGrid.item(i)->checkState() == Qt::Checked ? u'1' : u'0';
  aSettings.SetExportColumns(aUniqueGridName, marks);
}

bool TfExportData::ShowForm(QWidget* aOwner, const QString& aUniqueGridName, TGetRowCallback aCallback, int aRowCount) {
  try {
    // The constructor is inside the try because it reads the settings. exec() returns only when
    // the dialog closes, so the callback must stay usable until then.
    TfExportData dialog(aOwner, aUniqueGridName, std::move(aCallback), aRowCount);
    return dialog.exec() != QDialog::Rejected;
  } catch (const std::exception& e) {
    // The stored choices could not be read.
    ErrorBox(aOwner, QString::fromUtf8(e.what()));
    return false;
  }
}

// Only fills in the filename; cancelling the file dialog leaves the old one.
void TfExportData::Browse() {
  QFileDialog dialog(this, QStringLiteral("Export Data"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  dialog.setNameFilters({QStringLiteral("Text file (*.txt)"), QStringLiteral("CSV file (*.csv)")});
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Export"));
  if (!eFilename->text().isEmpty()) dialog.selectFile(eFilename->text());
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
    eFilename->setText(dialog.selectedFiles().constFirst());
  }
}

QString TfExportData::Export() {
  try {
    QList<bool> columns;
    for (int i = 0; i < cbColumns->count(); ++i) columns.append(cbColumns->item(i)->checkState() == Qt::Checked);
    const int delimiter = rgDelimiter->checkedId();
    const int wrap = rgWrapData->checkedId();
    // A copy, so that the default function made below never ends up in the member, where it would
    // outlive the window it refers to.
    TExportProgress progress = Progress;
    std::unique_ptr<QProgressDialog> window;
    if (!progress) {
      // An unknown row count of -1 becomes a maximum of 0, which Qt shows as a busy bar without a
      // percentage.
      window = std::make_unique<QProgressDialog>(QStringLiteral("Exporting rows..."), QStringLiteral("&Cancel"), 0,
                                                 std::max(FRowCount, 0), this);
      window->setObjectName(QStringLiteral("fExportProgress"));
      window->setWindowTitle(windowTitle());
      // For a modal progress dialog setValue also processes events, which is how a click on Cancel
      // is noticed during the loop.
      window->setWindowModality(Qt::WindowModal);
      window->setMinimumDuration(400);
      // Otherwise reaching the maximum would reset and hide the window while the export is still
      // finishing.
      window->setAutoReset(false);
      window->setAutoClose(false);
      progress = [this, &window](int aRows) {
        if (FRowCount > 0) window->setLabelText(QStringLiteral("Exporting row %1 of %2...").arg(aRows).arg(FRowCount));
        // Held to the maximum in case the source yields more rows than were announced.
        window->setValue(FRowCount > 0 ? std::min(aRows, FRowCount) : 0);
        return !window->wasCanceled();
      };
    }
    if (!WriteExportFile(eFilename->text(), FCallback, columns, delimiter, wrap, cbIncHeader->isChecked(), progress)) {
      return QString();  // cancelled: nothing written, the dialog stays
    }

    TConsoleSettings settings;
    settings.SetExportFilename(FUniqueGridName, eFilename->text());
    SaveExportColumns(settings, FUniqueGridName, *cbColumns);
    settings.SetExportSettings(FUniqueGridName, delimiter, wrap, cbIncHeader->isChecked());
  } catch (const std::exception& e) {
    // Skips accept(), so the dialog stays open. An error from storing the choices also lands here,
    // with the exported file already in place.
    return QString::fromUtf8(e.what());
  }
  accept();
  return QString();
}

void TfExportData::ExportClicked() {
  // An empty text stands for both success and cancelling, and neither needs a message.
  const QString error = Export();
  if (!error.isEmpty()) ErrorBox(this, error);
}

}  // namespace vlm
