// Exporting grid rows to delimited UTF-16 text files, and the export dialog's stored
// choices.
#include "console/client/console_settings.h"
#include "console/widgets/export_data.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;

namespace {

// Row 0 holds the headers and the first cell of each row is the row number, which is not exported.
// The cells cover the difficult cases: double quotes, a comma, an apostrophe with a semicolon, a
// letter outside ASCII and an empty text.
const QList<QStringList> kRows = {
    {"Row", "Name", "Description", "Size"},
    {"1", "alpha", "say \"hi\"", "1,200"},
    {"2", "Ölfass", "it's; done", ""},
};

// Serves the rows by index, with no value past the end. That missing value is the only end mark
// the exporter gets, as it isn't told a row count.
TGetRowCallback Rows() {
  return [](int aRow) -> std::optional<QStringList> {
    if (aRow < 0 || aRow >= kRows.size()) return std::nullopt;
    return kRows[aRow];
  };
}

// Builds the expected bytes by hand, low byte first, independently of the exporter's own encoding.
// For example, U+00D6 becomes D6 00.
QByteArray Utf16(const QString& aText) {
  QByteArray out;
  for (const QChar c : aText) {
    out.append(static_cast<char>(c.unicode() & 0xFF));
    out.append(static_cast<char>(c.unicode() >> 8));
  }
  return out;
}

// A file that cannot be opened gives an empty array, which never equals an expected content, since
// that starts with the byte order mark.
QByteArray ReadAll(const QString& aPath) {
  QFile f(aPath);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class ExportTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }

  // The tests share the grid name "fTest.sGrid", so choices stored by one would otherwise replace
  // the defaults that another expects.
  void init() { QFile::remove(TConsoleSettings::INIFilename()); }

  // Delimiters 0 to 3 are tab, space, semicolon and comma; wraps 0 to 2 are double quotes, single
  // quotes and nothing.
  void lineForEachDelimiterAndWrap_data() {
    QTest::addColumn<int>("delimiter");
    QTest::addColumn<int>("wrap");
    QTest::addColumn<QString>("line");
    const QStringList row = {"7", "a b", "x"};
    QTest::newRow("tab, double quotes") << 0 << 0 << "\"a b\"\t\"x\"";
    QTest::newRow("space, single quotes") << 1 << 1 << "'a b' 'x'";
    QTest::newRow("semicolon, nothing") << 2 << 2 << "a b;x";
    QTest::newRow("comma, double quotes") << 3 << 0 << "\"a b\",\"x\"";
    QTest::newRow("tab, nothing") << 0 << 2 << "a b\tx";
    QTest::newRow("unknown delimiter is a comma") << 9 << 2 << "a b,x";
  }
  void lineForEachDelimiterAndWrap() {
    QFETCH(int, delimiter);
    QFETCH(int, wrap);
    QFETCH(QString, line);
    // The marks begin at the second cell: "7" is the row number and never appears, and the two
    // marks stand for "a b" and "x".
    QCOMPARE(ExportLine({"7", "a b", "x"}, {true, true}, delimiter, wrap), line);
  }

  void lineKeepsOnlyMarkedColumnsAndDoublesTheWrapCharacter() {
    const QStringList row = {"1", "say \"hi\"", "it's", "plain"};
    // Marks 1 and 3 pick the second and fourth cells. Each double quote inside the text is doubled
    // and the whole is then wrapped, so that a reader can tell inner quotes from the closing one.
    QCOMPARE(ExportLine(row, {true, false, true}, 3, 0), QString("\"say \"\"hi\"\"\",\"plain\""));
    // With single quotes it is the apostrophe that is doubled; double quotes would be left alone
    // here.
    QCOMPARE(ExportLine(row, {false, true, false}, 3, 1), QString("'it''s'"));
    // Without a wrap character texts are written as they are.
    QCOMPARE(ExportLine(row, {true, true, true}, 2, 2), QString("say \"hi\";it's;plain"));
    // No column selected: an empty line. Marks missing for later columns: not exported.
    QCOMPARE(ExportLine(row, {false, false, false}, 3, 0), QString());
    QCOMPARE(ExportLine(row, {true}, 3, 2), QString("say \"hi\""));
  }

  void fileIsUtf16WithBomAndCrLf() {
    const QString path = FDir.filePath("out.csv");
    WriteExportFile(path, Rows(), {true, false, true}, 3, 0, true);
    // The mark FF FE comes first and each row ends with CR LF, the last one included. The comma in
    // "1,200" is kept inside the quotes, and the empty size is still written as a pair of quotes.
    const QByteArray expected =
        QByteArray("\xFF\xFE", 2) + Utf16("\"Name\",\"Size\"\r\n\"alpha\",\"1,200\"\r\n\"\u00D6lfass\",\"\"\r\n");
    QCOMPARE(ReadAll(path), expected);

    // Without headers, and replacing the earlier file.
    WriteExportFile(path, Rows(), {true, true, true}, 0, 2, false);
    // Without a wrap character the empty last cell leaves only its delimiter, so the second line
    // ends with a tab before the CR LF.
    QCOMPARE(ReadAll(path),
             QByteArray("\xFF\xFE", 2) + Utf16("alpha\tsay \"hi\"\t1,200\r\n\u00D6lfass\tit's; done\t\r\n"));

    // No column selected: one empty line per row.
    WriteExportFile(path, Rows(), {false, false, false}, 3, 0, true);
    // Three line ends: the header row counts as well.
    QCOMPARE(ReadAll(path), QByteArray("\xFF\xFE", 2) + Utf16("\r\n\r\n\r\n"));
  }

  void fileThatCannotBeCreatedRaises() {
    // The folder "missing" does not exist, and the exporter raises an error instead of creating
    // it.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             WriteExportFile(FDir.filePath("missing/out.txt"), Rows(), {true}, 0, 0, true));
  }

  void cancelledExportLeavesNoFileAndKeepsTheFormerOne() {
    // Enough rows for several progress reports.
    const TGetRowCallback many = [](int aRow) -> std::optional<QStringList> {
      // Row 0 stands for the headers, so the greater-than leaves exactly three times
      // kExportProgressRows data rows after it.
      if (aRow > 3 * kExportProgressRows) return std::nullopt;
      return QStringList{QString::number(aRow), QStringLiteral("name %1").arg(aRow)};
    };
    const QString path = FDir.filePath("cancelled.txt");
    QList<int> reports;
    QVERIFY(!WriteExportFile(path, many, {true}, 0, 2, true, [&](int aRows) {
      reports << aRows;
      // True lets the export go on and false cancels it. The first report makes the list one long,
      // so it continues; the second makes it two, so it stops and no third report may come.
      return reports.size() < 2;
    }));
    QCOMPARE(reports, (QList<int>{kExportProgressRows, 2 * kExportProgressRows}));
    QVERIFY(!QFile::exists(path));
    // The pattern and the Hidden flag also catch a partial file left beside the target under a
    // longer or hidden name.
    QCOMPARE(QDir(FDir.path()).entryList({"cancelled*"}, QDir::Files | QDir::Hidden), QStringList());

    QVERIFY(WriteExportFile(path, Rows(), {true}, 0, 2, false));
    const QByteArray former = ReadAll(path);
    // Cancelled at the first report, when rows have already been processed, yet the earlier file
    // must keep its bytes.
    QVERIFY(!WriteExportFile(path, many, {true}, 0, 2, true, [](int) { return false; }));
    QCOMPARE(ReadAll(path), former);
    // A dialog whose export is cancelled stays open and stores nothing.
    TfExportData dialog(nullptr, "fTest.sGrid", many, 3 * kExportProgressRows);
    dialog.eFilename->setText(path);
    dialog.Progress = [](int) { return false; };
    QCOMPARE(dialog.Export(), QString());
    // Export() returns an empty text both on success and on cancel, so only the dialog's result
    // tells the two apart.
    QVERIFY(dialog.result() != QDialog::Accepted);
    QCOMPARE(ReadAll(path), former);
    QCOMPARE(TConsoleSettings().GetExportFilename("fTest.sGrid"), QString());
  }

  void dialogStartsWithEveryColumnAndTheDefaults() {
    TfExportData dialog(nullptr, "fTest.sGrid", Rows());
    QCOMPARE(dialog.windowTitle(), QString("Export Data"));
    // Four cells in the header row but three entries: the row number column is not offered.
    QCOMPARE(dialog.cbColumns->count(), 3);
    QCOMPARE(dialog.cbColumns->item(0)->text(), QString("Name"));
    for (int i = 0; i < 3; ++i) QCOMPARE(dialog.cbColumns->item(i)->checkState(), Qt::Checked);
    QCOMPARE(dialog.rgDelimiter->checkedId(), 0);
    QCOMPARE(dialog.rgWrapData->checkedId(), 0);
    QVERIFY(dialog.cbIncHeader->isChecked());
    QVERIFY(dialog.eFilename->text().isEmpty());
    QVERIFY(dialog.bExport->isDefault());
  }

  void exportStoresTheChoicesForTheNextTime() {
    const QString path = FDir.filePath("users.txt");
    {
      // The block destroys this dialog before the next one is created, so the second can only know
      // the choices from the settings.
      TfExportData dialog(nullptr, "fTest.sGrid", Rows());
      dialog.eFilename->setText(path);
      dialog.rgDelimiter->button(2)->setChecked(true);
      dialog.rgWrapData->button(2)->setChecked(true);
      dialog.cbIncHeader->setChecked(false);
      dialog.cbColumns->item(1)->setCheckState(Qt::Unchecked);
      // An empty text means that there was no error to show; the dialog has then accepted itself.
      QCOMPARE(dialog.Export(), QString());
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
    // Item 1, "Description", was unchecked, so name and size remain. The empty size of the second
    // row leaves the semicolon at the end of its line.
    QCOMPARE(ReadAll(path), QByteArray("\xFF\xFE", 2) + Utf16("alpha;1,200\r\n\u00D6lfass;\r\n"));

    TfExportData again(nullptr, "fTest.sGrid", Rows());
    QCOMPARE(again.eFilename->text(), path);
    QCOMPARE(again.rgDelimiter->checkedId(), 2);
    QCOMPARE(again.rgWrapData->checkedId(), 2);
    QVERIFY(!again.cbIncHeader->isChecked());
    QCOMPARE(again.cbColumns->item(1)->checkState(), Qt::Unchecked);
    QCOMPARE(again.cbColumns->item(2)->checkState(), Qt::Checked);
    // Another grid has its own choices.
    TfExportData other(nullptr, "fOther.sGrid", Rows());
    QCOMPARE(other.rgDelimiter->checkedId(), 0);
  }

  void failedExportOrCancelStoresNothing() {
    {
      TfExportData dialog(nullptr, "fTest.sGrid", Rows());
      dialog.eFilename->setText(FDir.filePath("no/such/folder/x.txt"));
      dialog.rgDelimiter->button(3)->setChecked(true);
      // WriteExportFile raises for a missing folder, but the dialog hands the error back as text
      // and stays open, so the user can correct the name.
      const QString error = dialog.Export();
      QVERIFY(error.startsWith("Cannot create file"));
      QVERIFY(dialog.result() != QDialog::Accepted);
    }
    {
      TfExportData dialog(nullptr, "fTest.sGrid", Rows());
      dialog.rgDelimiter->button(1)->setChecked(true);
      dialog.bCancel->click();
      QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }
    // Starting at -1 shows that the call really fills in the default 0, and that neither the 3 nor
    // the 1 chosen above was stored.
    int delimiter = -1, wrap = -1;
    bool header = false;
    TConsoleSettings().GetExportSettings("fTest.sGrid", delimiter, wrap, header);
    QCOMPARE(delimiter, 0);
    QCOMPARE(TConsoleSettings().GetExportFilename("fTest.sGrid"), QString());
  }

  void storedChoiceOutOfRangeSelectsTheFirst() {
    // Neither 7 nor -1 belongs to a button. Without the fallback to the first, no button would be
    // checked and checkedId() would give -1.
    TConsoleSettings().SetExportSettings("fTest.sGrid", 7, -1, true);
    TfExportData dialog(nullptr, "fTest.sGrid", Rows());
    QCOMPARE(dialog.rgDelimiter->checkedId(), 0);
    QCOMPARE(dialog.rgWrapData->checkedId(), 0);
  }
};

QTEST_MAIN(ExportTest)
#include "export_test.moc"
