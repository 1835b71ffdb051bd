// The list grid: columns from the record descriptions, sorting, the column-state text
// and the column chooser.
#include "common/datetime.h"
#include "console/widgets/grid.h"
#include "model/records.h"

#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QtTest>

#include <limits>

using namespace vlm;

namespace {

UserStructRecord User(const char* name, const char* description, TDateTime lastLogin) {
  UserStructRecord u;
  u.Username = name;
  u.Description = description;
  u.LastLogin = lastLogin;
  return u;
}

// Reads through the model of the view, so the texts come in the order shown. The column is the
// logical one and stays the same when the header is rearranged.
QStringList ColumnTexts(const TGridView& view, int column) {
  QStringList texts;
  for (int r = 0; r < view.DataRowCount(); ++r) texts << view.model()->index(r, column).data().toString();
  return texts;
}

}  // namespace

class GridTest : public QObject {
  Q_OBJECT

 private slots:
  void historyColumnsComeFromTheDescription() {
    TRecordGridModel<HistoryStructRecord> model;
    // The row number plus 58 fields: 50 of the base part in columns 1 to 50 and 8 of the derived
    // part in 51 to 58. A field added to the record shifts the fixed column numbers used below.
    QCOMPARE(model.columnCount(), 59);
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QString("Row"));
    QCOMPARE(model.Columns()[1].Name, QString("LoginUsername"));
    QCOMPARE(model.Columns()[50].Name, QString("BytesReplacedOnDest"));  // last of the base part
    QCOMPARE(model.Columns()[51].Name, QString("CompressErrCnt"));       // first of the derived part
    QCOMPARE(model.Columns()[58].Name, QString("CloudContainer"));
    QCOMPARE(model.ColumnOf("ThreadStartTime"), 7);

    HistoryStructRecord h;
    h.ProfileName = "Nightly";
    h.Restore = true;
    // Does not fit into 32 bits, so a cut on the way to the text or to the object value would
    // show.
    h.BytesCopiedToDest = 5'000'000'000LL;
    h.ThreadStartTime = 0.5;  // not set: shown empty
    model.SetRecords({h});
    QCOMPARE(model.index(0, 0).data().toString(), QString("1"));
    QCOMPARE(model.index(0, 2).data().toString(), QString("Nightly"));
    QCOMPARE(model.index(0, 10).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(model.index(0, 46).data().toString(), QString("5000000000"));
    // ObjectRole gives the number itself next to its text, so that cells can be compared by value.
    QCOMPARE(model.index(0, 46).data(TGridModel::ObjectRole).toLongLong(), 5'000'000'000LL);
    QCOMPARE(model.index(0, 7).data().toString(), QString());

    // Records holding other records or lists show only their plain fields.
    TRecordGridModel<LoginExResultRecord> login;
    QCOMPARE(login.columnCount(), 1 + 4);
  }

  void windowsReplaceAColumnsContentAndSort() {
    TRecordGridModel<StatusStructRecord> model;
    // Replaces caption, sort rule and content of a column that the record description already
    // made; the column keeps its place, here 3.
    model.SetColumn("StatusLevel", "Level", TGridSort::TextNoCase, [](const StatusStructRecord& r) {
      return TGridCell{r.StatusLevel == ESL_Error ? QString("Error") : QString("Other"), {}, {}};
    });
    StatusStructRecord s;
    s.StatusLevel = ESL_Error;
    model.SetRecords({s});
    QCOMPARE(model.headerData(3, Qt::Horizontal).toString(), QString("Level"));
    QCOMPARE(model.index(0, 3).data().toString(), QString("Error"));
  }

  void secretsShowAndExportMaskedUntilAsked() {
    TRecordGridModel<SessionStructRecord> model;
    const int id = model.ColumnOf("SessionID");
    const int user = model.ColumnOf("Username");
    // Hides the column except for its first 8 characters, which are followed by an ellipsis. A
    // value shorter than that, like "abc" below, has nothing to cut and shows whole.
    model.SetSecret(id, 8);
    SessionStructRecord s;
    s.SessionID = "0123456789abcdef0123456789abcdef";
    s.Username = "alice";
    SessionStructRecord shortID;
    shortID.SessionID = "abc";
    model.SetRecords({s, shortID});
    TGridView view;
    view.SetGridModel(&model);
    // Row 0 of the export is the header, so record 0 is row 1. Using the model column as the
    // position in the row works because no column is hidden or moved here.
    const auto exported = [&](int aRow) {
      const QStringList texts = view.RowTexts(aRow).value_or(QStringList());
      return texts.value(id);
    };
    QCOMPARE(model.index(0, id).data().toString(), QString("01234567") + QChar(0x2026));
    QCOMPARE(model.index(1, id).data().toString(), QString("abc"));
    QCOMPARE(model.index(0, user).data().toString(), QString("alice"));
    QCOMPARE(exported(1), QString("01234567") + QChar(0x2026));
    // The cell keeps the whole value for the window's own use (keys, sorting).
    QCOMPARE(model.Cell(0, id).Text, QString::fromStdString(s.SessionID));

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Has to announce the change, or a view would keep painting the masked texts.
    model.SetSecretsShown(true);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(model.index(0, id).data().toString(), QString::fromStdString(s.SessionID));
    QCOMPARE(exported(1), QString::fromStdString(s.SessionID));

    // Without a prefix (a password hash) only dots show.
    TRecordGridModel<UserStructRecord> users;
    const int hash = users.ColumnOf("MD5Password");
    // Eight dots stand for a hash of any length, so the 32 characters here do not show in the
    // number of dots. An empty value stays empty, which still tells that none is set.
    users.SetSecret(hash, 0);
    UserStructRecord u;
    u.MD5Password = "5f933566e6a228758725650790720349";
    users.SetRecords({u, UserStructRecord{}});
    QCOMPARE(users.index(0, hash).data().toString(), QString(8, QChar(0x2022)));
    QCOMPARE(users.index(1, hash).data().toString(), QString());  // nothing to hide
  }

  void eachColumnSortsByItsOwnRule() {
    TRecordGridModel<UserStructRecord> model;
    const TDateTime early = EncodeDateTime(2023, 1, 2, 3, 4, 5);
    const TDateTime late = EncodeDateTime(2024, 1, 1);
    // Neither the names nor the times are in order as loaded, and carol has no login time, so each
    // sort below has rows to move.
    model.SetRecords({User("bob", "b", late), User("Alice", "a", early), User("carol", "C", 0)});
    TGridView view;
    view.SetGridModel(&model);
    view.PrepareGrid();
    // Texts ignore case.
    view.sortByColumn(1, Qt::AscendingOrder);
    QCOMPARE(ColumnTexts(view, 1), QStringList({"Alice", "bob", "carol"}));
    // The row number stays with its record.
    QCOMPARE(ColumnTexts(view, 0), QStringList({"2", "1", "3"}));
    // Times sort by their value, the unset one first.
    view.sortByColumn(7, Qt::DescendingOrder);
    QCOMPARE(ColumnTexts(view, 1), QStringList({"bob", "Alice", "carol"}));
    // Sorting by the row number brings back the order in which the records were loaded.
    view.sortByColumn(0, Qt::AscendingOrder);
    QCOMPARE(ColumnTexts(view, 1), QStringList({"bob", "Alice", "carol"}));
    QCOMPARE(view.SourceRow(1), 1);
  }

  // Uses a plain item model, as the comparison needs nothing but the object values. The arguments
  // after the model are the column and the two rows. Row 2 has no value and counts as 0, so it
  // ranks above -2 and equals itself.
  void compareCellObjectsCountsAMissingIntegerAsZero() {
    QStandardItemModel model(3, 1);
    model.setData(model.index(0, 0), qint64(5), TGridModel::ObjectRole);
    model.setData(model.index(1, 0), qint64(-2), TGridModel::ObjectRole);
    QCOMPARE(CompareCellObjects(model, 0, 0, 1), 1);
    QCOMPARE(CompareCellObjects(model, 0, 1, 0), -1);
    QCOMPARE(CompareCellObjects(model, 0, 2, 1), 1);  // nothing vs -2
    QCOMPARE(CompareCellObjects(model, 0, 2, 2), 0);
  }

  // The texts are read by the default locale. In German the point separates thousands, so "1.200"
  // is 1200 and above 999; read as a decimal fraction it would be below.
  void compareNumberTexts_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("expected");
    QTest::newRow("thousands above hundreds") << "en_US"
                                              << "1,200"
                                              << "999" << 1;
    QTest::newRow("hundreds below thousands") << "en_US"
                                              << "999"
                                              << "1,200" << -1;
    QTest::newRow("equal with and without separators") << "en_US"
                                                       << "1,234,567"
                                                       << "1234567" << 0;
    QTest::newRow("beyond 32 bits") << "en_US"
                                    << "5,000,000,000"
                                    << "4,999,999,999" << 1;
    QTest::newRow("not a number is zero") << "en_US"
                                          << "n/a"
                                          << "0" << 0;
    QTest::newRow("not a number below one") << "en_US"
                                            << "abc"
                                            << "1" << -1;
    QTest::newRow("negative") << "en_US"
                              << "-1,000"
                              << "-999" << -1;
    QTest::newRow("German separator") << "de_DE"
                                      << "1.200"
                                      << "999" << 1;
  }
  void compareNumberTexts() {
    QFETCH(QString, locale);
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);
    const QLocale saved;
    QLocale::setDefault(QLocale(locale));
    const int result = CompareNumberTexts(a, b);
    // Restored before the comparison, because a failing QCOMPARE returns at once and would leave
    // the locale changed for the tests that follow.
    QLocale::setDefault(saved);
    QCOMPARE(result, expected);
  }

  void readableTexts_data() {
    QTest::addColumn<bool>("bytes");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("no bytes") << true << qint64(0) << "0 B";
    QTest::newRow("1023 bytes") << true << qint64(1023) << "1023 B";
    QTest::newRow("1024 bytes") << true << qint64(1024) << "1.0 KiB";
    QTest::newRow("1.5 KiB") << true << qint64(1536) << "1.5 KiB";
    // 1048575 bytes are 1023.999 KiB, which would round to "1024.0 KiB", so the next unit is taken
    // after rounding.
    QTest::newRow("just below 1 MiB rounds up a unit") << true << qint64(1048575) << "1.0 MiB";
    QTest::newRow("1.4 GiB") << true << qint64(1503238554) << "1.4 GiB";
    QTest::newRow("largest") << true << std::numeric_limits<qint64>::max() << "8.0 EiB";
    QTest::newRow("unknown size") << true << qint64(-1) << "";
    QTest::newRow("no time") << false << qint64(0) << "0 s";
    QTest::newRow("59 s") << false << qint64(59) << "59 s";
    QTest::newRow("a minute") << false << qint64(60) << "1 min 00 s";
    QTest::newRow("3 min 07 s") << false << qint64(187) << "3 min 07 s";
    // 7530 seconds are 2 h 5 min 30 s. Only the two largest units are shown, and the rest is
    // dropped and not rounded.
    QTest::newRow("2 h 05 min") << false << qint64(7530) << "2 h 05 min";
    QTest::newRow("a day") << false << qint64(86400) << "1 d 00 h";
    // The largest value is 106751991167300 whole days and 55807 seconds, which is 15 full hours;
    // nothing may overflow on the way.
    QTest::newRow("longest") << false << std::numeric_limits<qint64>::max() << "106751991167300 d 15 h";
    QTest::newRow("unknown time") << false << qint64(-5) << "";
  }
  void readableTexts() {
    QFETCH(bool, bytes);
    QFETCH(qint64, value);
    QFETCH(QString, text);
    // The C locale fixes the decimal point, so the expected texts hold on every machine.
    QLocale::setDefault(QLocale::c());
    QCOMPARE(bytes ? ReadableBytes(value) : ReadableDuration(value), text);
  }

  // A format changes only what the cell shows. The tooltip and the export keep the exact number,
  // so an exported list can still be calculated with, and the quick filter looks at both texts.
  void readableColumnsShowShortTextsButTellAndExportExactValues() {
    QLocale::setDefault(QLocale::c());
    TRecordGridModel<HistoryStructRecord> model;
    const int bytes = model.ColumnOf("BytesCopiedToDest");
    const int count = model.ColumnOf("CopiedToDestCnt");
    model.SetFormat(bytes, TGridFormat::Bytes);
    // Any integer column serves to test the duration format; 7530 is read as seconds.
    model.SetFormat(model.ColumnOf("CopyErrCnt"), TGridFormat::Duration);
    HistoryStructRecord big;
    big.BytesCopiedToDest = 1503238554;
    big.CopyErrCnt = 7530;
    big.CopiedToDestCnt = 15;
    HistoryStructRecord small;
    small.BytesCopiedToDest = 512;
    model.SetRecords({big, small});
    const QModelIndex cell = model.index(0, bytes);
    QCOMPARE(cell.data().toString(), QString("1.4 GiB"));
    QCOMPARE(cell.data(Qt::ToolTipRole).toString(), QString("1503238554 bytes"));
    QCOMPARE(model.index(0, model.ColumnOf("CopyErrCnt")).data().toString(), QString("2 h 05 min"));
    // A column without a format already shows its exact value, so it has no tooltip.
    QVERIFY(!model.index(0, count).data(Qt::ToolTipRole).isValid());

    TGridView view;
    view.SetGridModel(&model);
    view.PrepareGrid();
    QCOMPARE(view.RowSource()(1)->value(bytes), QString("1503238554"));
    QCOMPARE(view.RowSource()(1)->value(model.ColumnOf("CopyErrCnt")), QString("7530"));
    // The quick filter finds a row by what it shows and by its exact value.
    view.SetQuickFilter("gib");
    QCOMPARE(view.DataRowCount(), 1);
    view.SetQuickFilter("512");
    QCOMPARE(view.DataRowCount(), 1);
    QCOMPARE(view.SourceRow(0), 1);
    // A filter of blanks counts as no filter, so both rows are back.
    view.SetQuickFilter(" ");
    QCOMPARE(view.DataRowCount(), 2);
  }

  void checkBoxesPaintInTheMiddleOfTheirCells() {
    TRecordGridModel<HostnameStructRecord> model;
    model.SetRecords({{"a.example.org", true}});
    TGridView view;
    view.SetGridModel(&model);
    view.resize(400, 120);
    // Wide enough to keep the two sampled strips apart: the middle one spans 8 pixels around the
    // centre, the left one ends 30 pixels from the edge.
    view.setColumnWidth(2, 120);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Grabs the viewport and not the whole view, because visualRect counts from the corner of the
    // viewport.
    const QImage image = view.viewport()->grab().toImage();
    const QRect cell = view.visualRect(view.model()->index(0, 2));
    // Something is drawn around the middle of the cell, nothing near its left edge.
    auto inked = [&](int aFrom, int aTo) {
      // Taken next to the left edge at half height, where a centred box leaves the cell bare.
      const QColor background = image.pixelColor(cell.left() + 1, cell.center().y());
      for (int x = aFrom; x < aTo; ++x) {
        for (int y = cell.top() + 2; y < cell.bottom() - 1; ++y) {
          if (image.pixelColor(x, y) != background) return true;
        }
      }
      return false;
    };
    QVERIFY(inked(cell.center().x() - 4, cell.center().x() + 4));
    QVERIFY(!inked(cell.left() + 2, cell.left() + 30));
  }

  // The state text has four parts separated by #: the number of columns, the widths, the logical
  // columns in the order shown, and a 1 or 0 for each column's visibility. Widths and visibility
  // go by logical column, so moving a column does not shift them.
  void gridStateRoundTripsWithWidthsOrderHiddenColumnsAndSort() {
    TRecordGridModel<UserStructRecord> model;
    model.SetRecords({User("b", "x", 0), User("a", "y", 0)});
    QString state;
    {
      TGridView view;
      view.SetGridModel(&model);
      view.PrepareGrid();
      QHeaderView* header = view.horizontalHeader();
      // Puts logical column 3 right after the row number, which makes the order part 0,3,1,2 and
      // so on.
      header->moveSection(header->visualIndex(3), 1);  // MD5Password shown first
      header->resizeSection(2, 177);
      // Resized before it is hidden, as a hidden section has a size of 0 in the header and its
      // width has to be remembered separately.
      header->resizeSection(5, 66);
      view.SetColumnVisible(5, false);
      view.sortByColumn(2, Qt::DescendingOrder);
      state = view.GridStateText();
      QVERIFY(state.startsWith("9#"));
      const QStringList parts = state.split('#');
      QCOMPARE(parts.size(), 4);
      QCOMPARE(parts[1].split(',')[2], QString("177"));
      QCOMPARE(parts[1].split(',')[5], QString("66"));  // a hidden column keeps its width
      QCOMPARE(parts[2], QString("0,3,1,2,4,5,6,7,8"));
      QCOMPARE(parts[3], QString("1,1,1,1,1,0,1,1,1"));
    }
    TGridView again;
    again.SetGridModel(&model);
    again.PrepareGrid();
    // The sort is not part of the state text, so its column and direction are handed over
    // separately.
    again.RestoreGridState(state, 2, false);
    QCOMPARE(again.GridStateText(), state);
    QCOMPARE(again.SortColumn(), 2);
    QCOMPARE(again.SortAscending(), false);
    QCOMPARE(ColumnTexts(again, 2), QStringList({"y", "x"}));
    // Shown again, the hidden column gets its old width back.
    again.SetColumnVisible(5, true);
    QCOMPARE(again.horizontalHeader()->sectionSize(5), 66);
  }

  // The view has 9 columns. The first state is well formed but made for 10, the second has the
  // right count and no other parts, the third has the right count but no numbers, and the last is
  // empty.
  void stateOfAnotherColumnCountIsIgnored_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("one column more") << "10#1,2,3,4,5,6,7,8,9,10#0,1,2,3,4,5,6,7,8,9#0,0,0,0,0,0,0,0,0,0";
    QTest::newRow("no separator") << "9";
    QTest::newRow("garbage") << "9#a#b#c";
    QTest::newRow("empty") << "";
  }
  void stateOfAnotherColumnCountIsIgnored() {
    QFETCH(QString, state);
    TRecordGridModel<UserStructRecord> model;
    TGridView view;
    view.SetGridModel(&model);
    view.PrepareGrid();
    const QString before = view.GridStateText();
    // The sort is applied even when the state text is rejected.
    view.RestoreGridState(state, 1, true);
    QCOMPARE(view.GridStateText(), before);
    QCOMPARE(view.SortColumn(), 1);
  }

  void rowColumnStaysInFront() {
    TRecordGridModel<GroupStructRecord> model;
    TGridView view;
    view.SetGridModel(&model);
    // The view undoes the move, so the row number is back in front as soon as this returns.
    view.horizontalHeader()->moveSection(0, 2);
    QCOMPARE(view.horizontalHeader()->visualIndex(0), 0);
  }

  // The exported rows take the order of the columns, the sort and the hidden columns from the
  // view. Row 0 holds the captions, the data starts at 1, and a row past the last gives no value,
  // which ends an export.
  void exportRowsFollowWhatIsShown() {
    TRecordGridModel<GroupStructRecord> model;
    model.SetRecords({{"g1", "first"}, {"g2", "second"}});
    TGridView view;
    view.SetGridModel(&model);
    view.PrepareGrid();
    view.horizontalHeader()->moveSection(2, 1);
    view.sortByColumn(1, Qt::DescendingOrder);
    // Asks the view on each call and does not keep a copy, so the column hidden further down is
    // missing from the rows fetched afterwards.
    const TGetRowCallback rows = view.RowSource();
    QCOMPARE(*rows(0), QStringList({"Row", "Description", "Name"}));
    QCOMPARE(*rows(1), QStringList({"2", "second", "g2"}));
    view.SetColumnVisible(2, false);
    QCOMPARE(*rows(2), QStringList({"1", "g1"}));
    QVERIFY(!rows(3));
  }

  void columnChooserShowsAndHidesColumns() {
    TRecordGridModel<GroupStructRecord> model;
    TGridView view;
    view.SetGridModel(&model);
    QMenu menu;
    BuildColumnChooser(menu, view);
    // The record has two fields; the row number column is not offered, so it cannot be hidden
    // here.
    QCOMPARE(menu.actions().size(), 2);
    QCOMPARE(menu.actions()[0]->text(), QString("Name"));
    QVERIFY(menu.actions()[1]->isChecked());
    menu.actions()[1]->trigger();
    QVERIFY(!view.IsColumnVisible(2));
    // Changes the column behind the menu's back. The check marks are brought up to date when the
    // menu is about to show, which the signal below stands in for.
    view.SetColumnVisible(2, true);
    emit menu.aboutToShow();
    QVERIFY(menu.actions()[1]->isChecked());
  }

  void groupedColumnChooserSortsIntoSubMenus() {
    TRecordGridModel<HistoryStructRecord> model;
    TGridView view;
    view.SetGridModel(&model);
    QMenu menu;
    BuildColumnChooser(menu, view, 15);
    const QList<QAction*> groups = menu.actions();
    QCOMPARE(groups.size(), 4);  // 58 columns in groups of 15
    QMenu* first = groups[0]->menu();
    QVERIFY(first);
    QCOMPARE(first->actions().size(), 15);
    // Three full groups take 45 of the 58 columns, which leaves 13 for the last.
    QCOMPARE(groups[3]->menu()->actions().size(), 13);
    QStringList all;
    for (QAction* g : groups) {
      for (QAction* a : g->menu()->actions()) all << a->text();
    }
    // The entries are sorted across all groups and not just within each one, so the submenus read
    // one after the other must already be in order.
    QStringList sorted = all;
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(all, sorted);
    // A group is named after its first and last entry, here entries 0 and 14 of the whole list.
    QCOMPARE(groups[0]->text(), all[0] + "..." + all[14]);
    // An entry finds its column however the columns were moved.
    view.horizontalHeader()->moveSection(view.horizontalHeader()->visualIndex(58), 1);
    for (QAction* a : groups[0]->menu()->actions()) {
      if (a->text() == "CloudContainer") a->trigger();
    }
    // The entry hides logical column 58 although it was moved to the second place, and although
    // its place in the sorted menu differs from both.
    QVERIFY(!view.IsColumnVisible(58));
  }
};

QTEST_MAIN(GridTest)
#include "grid_test.moc"
