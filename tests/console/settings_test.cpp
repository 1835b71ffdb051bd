// The console's settings file: defaults, round trips, password scrambling, last-look
// times and window placement.
#include "common/datetime.h"
#include "console/client/console_settings.h"
#include "console/widgets/export_data.h"
#include "console/widgets/form_placement.h"

#include <QDialog>
#include <QFile>
#include <QListWidget>
#include <QMainWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <stdexcept>

using namespace vlm;

// Runs the settings store against a real INI file in a temporary directory, and the window
// placement rules against screens described in the test itself. The configuration path is
// redirected once, before the first settings object exists, and the file is deleted before each
// test function and data row, so stored values do not leak between them. Several tests write
// through one object and read through another, or look at the raw file text, to show that values
// really pass through the file. PlaceForm gets the entry, sizes and screens as input, so its
// tables need no window; the last test joins storage and placement with real widgets.
class SettingsTest : public QObject {
  Q_OBJECT

 private:
  // Deletes the directory when destroyed, so it has to be a member that lives as long as the
  // tests, not a local of initTestCase.
  QTemporaryDir FDir;

  // Reads the raw file, past the settings class. A file that cannot be opened gives an empty
  // array, so checks for expected text fail on it.
  static QByteArray FileText() {
    QFile f(TConsoleSettings::INIFilename());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

 private slots:
  // Qt Test calls this once, before the first init(). The variable has to be set before
  // INIFilename() is first used, or the tests would delete and rewrite the settings of the user
  // running them.
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }

  // Called before each test function and again before each data row; removing a file that does not
  // exist is harmless here.
  void init() { QFile::remove(TConsoleSettings::INIFilename()); }

  void freshFileGivesDefaultsAndIsPrivate() {
    // Removes the directory too, so the file examined at the end must have been created, along
    // with its folder, by merely constructing and reading the settings.
    QDir(FDir.path()).removeRecursively();
    const TConsoleSettings s;
    QCOMPARE(s.Filename(), FDir.path() + "/VLMConsole/settings.ini");
    QCOMPARE(s.Hostname(), QString("localhost"));
    QCOMPARE(s.Port(), 8100);
    QCOMPARE(s.Username(), QString("admin"));
    QCOMPARE(s.Password(), QString());
    QCOMPARE(s.AutoLogin(), false);
    QCOMPARE(s.ShowMainMenu(), false);
    QCOMPARE(s.ShowToolbar(), true);
    // 1.0 stands for a service that has not been looked at yet; unusable stored times read as the
    // same value.
    QCOMPARE(s.GetLastStatus("localhost", 8100), 1.0);

    // The output variables start with values other than the defaults, so the comparisons show that
    // the call really assigns them: 7 must become 1 and false must become true.
    QString state = "x";
    int col = 7;
    bool asc = false;
    QCOMPARE(s.GetStringGrid("fGroups.sGroups", state, col, asc), QString());
    QCOMPARE(state, QString());
    QCOMPARE(col, 1);
    QCOMPARE(asc, true);
    int delim = 5, wrap = 5;
    bool header = false;
    s.GetExportSettings("fGroups.sGroups", delim, wrap, header);
    QCOMPARE(delim, 0);
    QCOMPARE(wrap, 0);
    QCOMPARE(header, true);

    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(s.Filename()).constData(), &st), 0);
    // The mask drops the file type bits of st_mode. 0600 leaves reading and writing to the owner
    // and nothing to group or others.
    QCOMPARE(st.st_mode & 0777, 0600u);
  }

  void writesAreSeenByEveryInstanceAndKeepTheFilePrivate() {
    TConsoleSettings a;
    // Created before the writes, so values copied once at construction would fail the comparisons
    // below.
    const TConsoleSettings b;
    a.SetHostname("vlm.example.org");
    a.SetPort(9123);
    a.SetUsername("operator");
    a.SetPassword("s3cret");
    a.SetAutoLogin(true);
    a.SetShowMainMenu(true);
    a.SetShowToolbar(false);
    QCOMPARE(b.Hostname(), QString("vlm.example.org"));
    QCOMPARE(b.Port(), 9123);
    QCOMPARE(b.Username(), QString("operator"));
    QCOMPARE(b.Password(), QString("s3cret"));
    QCOMPARE(b.AutoLogin(), true);
    QCOMPARE(b.ShowMainMenu(), true);
    QCOMPARE(b.ShowToolbar(), false);

    const QByteArray text = FileText();
    QVERIFY(text.contains("[ConDetailsV2]"));
    QVERIFY(text.contains("AutoLogin=1"));
    QVERIFY(text.contains("ShowToolbar=0"));
    // An empty text would pass this check as well; the contains() checks before it prove that the
    // file was read.
    QVERIFY(!text.contains("s3cret"));

    // The mode is checked again after writing, because saving by replacing the file could bring
    // back the default permissions.
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(a.Filename()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
  }

  void passwordScramblingRoundTrips_data() {
    QTest::addColumn<QString>("password");
    QTest::newRow("empty") << QString();
    QTest::newRow("ascii") << QString("admin");
    QTest::newRow("blanks") << QString("  two words  ");
    QTest::newRow("longer than the table") << QString("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ");
    QTest::newRow("latin") << QString::fromUtf8("Pässwörd-é");
    // Characters, UTF-16 units and bytes all differ here: the text has 8 UTF-16 units but 18 UTF-8
    // bytes (6 + 4 + 8), so 18 numbers are expected.
    QTest::newRow("cjk and emoji") << QString::fromUtf8("密码🔑ключ");
    QTest::newRow("separators") << QString("a,b;c=d#e\"f'g");
  }
  // The scrambled form is one decimal number for each UTF-8 byte, separated by single blanks. The
  // round trip is tested first on the two functions alone and then through the file.
  void passwordScramblingRoundTrips() {
    QFETCH(QString, password);
    const QString scrambled = ScramblePassword(password);
    QCOMPARE(UnscramblePassword(scrambled), password);
    if (password.isEmpty()) {
      QCOMPARE(scrambled, QString());
    } else {
      QVERIFY(QRegularExpression("^\\d{1,3}( \\d{1,3})*$").match(scrambled).hasMatch());
      QCOMPARE(scrambled.split(' ').size(), password.toUtf8().size());
      // The pattern above would still accept 256 to 999, so the byte range needs its own check.
      for (const QString& n : scrambled.split(' ')) QVERIFY(n.toInt() <= 255);
    }
    TConsoleSettings s;
    s.SetPassword(password);
    QCOMPARE(TConsoleSettings().Password(), password);
  }

  void passwordScramblingChangesTheBytes() {
    // The stored numbers are not simply the bytes of the password.
    QStringList plain;
    // The cast keeps bytes above 127 from becoming negative numbers. For this text the list is 97
    // to 104.
    for (const char c : QByteArray("abcdefgh")) plain << QString::number(static_cast<unsigned char>(c));
    QVERIFY(ScramblePassword("abcdefgh") != plain.join(' '));
    // Pieces that are not numbers read as 0 and never fail.
    QCOMPARE(UnscramblePassword("x y").toUtf8(), QByteArray(2, '\0'));
  }

  void lastStatusIsStoredAsUTCAndReadBackLocal() {
    TConsoleSettings s;
    // The 700 milliseconds show that the fraction is cut off, not rounded: 12:00:05.700 comes back
    // as 12:00:05, not 12:00:06.
    const TDateTime local = EncodeDateTime(2024, 7, 1, 12, 0, 5, 700);
    s.SetLastStatus("host", 8100, local);
    const QString stored = QString::fromUtf8(FileText());
    // The expected text is derived with the machine's own time zone, so the test holds in any
    // zone. Where local time is UTC the stored line is host.8100=20240701120005.
    const DateTimeParts utc = DecodeDateTime(LocalToUTC(local));
    QVERIFY(stored.contains(QString("host.8100=%1")
                                .arg(QString::asprintf("%.4d%.2d%.2d%.2d%.2d%.2d", utc.year, utc.month, utc.day,
                                                       utc.hour, utc.minute, utc.second))));
    // The same moment to the second; other ports are other services.
    QCOMPARE(s.GetLastStatus("host", 8100), EncodeDateTime(2024, 7, 1, 12, 0, 5));
    QCOMPARE(s.GetLastStatus("host", 8101), 1.0);
  }

  void unusableLastStatusReadsAsNeverLookedAt_data() {
    QTest::addColumn<QString>("stored");
    // A usable time has 14 digits, yyyymmddhhmmss; this one is a digit short. The next row has the
    // right length but letters O among the digits, and the one after it is all digits but names no
    // real month.
    QTest::newRow("13 characters") << QString("2024070112000");
    QTest::newRow("not digits") << QString("2024O70112OOO5");
    QTest::newRow("month 13") << QString("20241301120000");
    QTest::newRow("empty") << QString("");
  }
  void unusableLastStatusReadsAsNeverLookedAt() {
    QFETCH(QString, stored);
    // Written directly, because SetLastStatus takes a time and so offers no way to store such
    // texts. Closing the file flushes it before the settings read it.
    QFile f(TConsoleSettings::INIFilename());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QString("[LastStatus]\nsrv.8100=%1\n").arg(stored).toUtf8());
    f.close();
    QCOMPARE(TConsoleSettings().GetLastStatus("srv", 8100), 1.0);
  }

  void filterValuesRoundTripWithTheirOwnForms() {
    QWidget form;
    // The object name becomes the first part of the key, as in fHistory.cbOn, which keeps equally
    // named filters of different forms apart.
    form.setObjectName("fHistory");
    TConsoleSettings s;
    s.SaveFilterValue(form, "cbUser", QString("bob"));
    s.SaveFilterValue(form, "eTimeOffset", 12);
    s.SaveFilterValue(form, "cbOn", true);
    s.SaveFilterValue(form, "cbOff", false);
    QCOMPARE(s.GetFilterValue(form, "cbUser", QString("x")), QString("bob"));
    QCOMPARE(s.GetFilterValue(form, "eTimeOffset", 3), 12);
    QCOMPARE(s.GetFilterValue(form, "cbOn", false), true);
    QCOMPARE(s.GetFilterValue(form, "cbOff", true), false);
    QCOMPARE(s.GetFilterValue(form, "missing", QString("dflt")), QString("dflt"));
    QCOMPARE(s.GetFilterValue(form, "missing", 42), 42);
    QCOMPARE(s.GetFilterValue(form, "missing", true), true);
    // Integers fall back to the default on other text; Booleans accept the usual words.
    QCOMPARE(s.GetFilterValue(form, "cbUser", 9), 9);
    const QByteArray text = FileText();
    // Filter Booleans are stored as -1 and 0, unlike AutoLogin and ShowToolbar, which use 1 and 0.
    QVERIFY(text.contains("fHistory.cbOn=-1"));
    QVERIFY(text.contains("fHistory.cbOff=0"));
    s.SaveFilterValue(form, "word", QString("TRUE"));
    QCOMPARE(s.GetFilterValue(form, "word", false), true);
    // Reading "bob" as a Boolean throws instead of giving the default, so callers must use the
    // type the value was saved with.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, s.GetFilterValue(form, "cbUser", false));
  }

  void gridAndExportSettingsRoundTrip() {
    TConsoleSettings s;
    s.SaveStringGrid("fUsers.sUsers", "3#10,20,30#0,2,1#1,0,1", 2, false);
    QString state;
    int col = 0;
    bool asc = true;
    // Read through a new object. The grid data comes back in the reference arguments; the returned
    // text is empty here just as it is when nothing is stored.
    QCOMPARE(TConsoleSettings().GetStringGrid("fUsers.sUsers", state, col, asc), QString());
    QCOMPARE(state, QString("3#10,20,30#0,2,1#1,0,1"));
    QCOMPARE(col, 2);
    QCOMPARE(asc, false);
    QVERIFY(FileText().contains("[StringGrids.fUsers.sUsers]"));

    s.SetExportFilename("fUsers.sUsers", "/tmp/users export.csv");
    s.SetExportSettings("fUsers.sUsers", 3, 2, false);
    QCOMPARE(s.GetExportFilename("fUsers.sUsers"), QString("/tmp/users export.csv"));
    int delim = 0, wrap = 0;
    bool header = true;
    s.GetExportSettings("fUsers.sUsers", delim, wrap, header);
    QCOMPARE(delim, 3);
    QCOMPARE(wrap, 2);
    QCOMPARE(header, false);
    QCOMPARE(s.GetExportFilename("fOther.sOther"), QString());
  }

  void exportColumnMarksFollowTheCheckList() {
    QListWidget list;
    for (int i = 0; i < 4; ++i) {
      // Passing the list as parent inserts the item and gives the list ownership, so nothing is
      // deleted here.
      auto* item = new QListWidgetItem(QString("c%1").arg(i), &list);
      item->setCheckState(i % 2 ? Qt::Unchecked : Qt::Checked);
    }
    TConsoleSettings s;
    SaveExportColumns(s, "g.k", list);
    QVERIFY(FileText().contains("Columns=1010"));

    // Loading covers as many items as both have: a shorter text leaves the rest.
    QListWidget other;
    // All six start checked, so the stored 1010 must visibly clear items 1 and 3, while items 4
    // and 5 lie beyond the text and keep their state.
    for (int i = 0; i < 6; ++i) (new QListWidgetItem("x", &other))->setCheckState(Qt::Checked);
    LoadExportColumns(s, "g.k", other);
    const Qt::CheckState expected[] = {Qt::Checked,   Qt::Unchecked, Qt::Checked,
                                       Qt::Unchecked, Qt::Checked,   Qt::Checked};
    for (int i = 0; i < 6; ++i) QCOMPARE(other.item(i)->checkState(), expected[i]);
  }

  void placementOfStoredEntries_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("result");
    // One 1920x1080 screen with a 40-pixel panel at the bottom; window minimum 200x150,
    // current size 400x300, a maximise button but no minimise button.
    QTest::newRow("four fields") << "100,50,300,200" << QRect(50, 100, 300, 200) << 0 << "";
    // Entries are stored as top, left, width, height and an optional state, whereas QRect takes
    // left first; 100,50 therefore becomes QRect(50, 100).
    QTest::newRow("raised to the minimum") << "100,50,100,100" << QRect(50, 100, 200, 150) << 0 << "";
    QTest::newRow("maximised") << "10,20,500,400,2" << QRect(20, 10, 500, 400) << 2 << "";
    QTest::newRow("no minimise button") << "10,20,500,400,1" << QRect(20, 10, 500, 400) << 0 << "";
    // An entry that cannot be used falls back to the current 400x300, centred on the 1920x1040
    // work area: left 960 - 200 = 760, top 520 - 150 = 370.
    QTest::newRow("no height") << "100,50,300" << QRect(960 - 200, 520 - 150, 400, 300) << 0 << "No height";
    QTest::newRow("no settings") << "" << QRect(960 - 200, 520 - 150, 400, 300) << 0 << "No settings";
    QTest::newRow("not a number") << "a,50,300,200" << QRect(960 - 200, 520 - 150, 400, 300) << 0
                                  << "'a' is not a valid integer value";
    // The position is given up but the stored size is kept: 300x200 centred gives left 810 and top
    // 420.
    QTest::newRow("off-screen") << "100,5000,300,200" << QRect((1920 - 300) / 2, (1040 - 200) / 2, 300, 200) << 0
                                << "Form is off-screen, moving to center of primary monitor";
    QTest::newRow("above the top") << "-50,50,300,200" << QRect(50, 0, 300, 200) << 0
                                   << "Top changed from -50 to monitor 0";
    // Whatever was stored, the window ends up within the work area of its screen.
    QTest::newRow("middle below the bottom")
        << "1000,50,300,200" << QRect(50, 840, 300, 200) << 0 << "Top changed from 980 to the screen's 840";
    // The right edge would be at 2100, so the left edge moves to 1920 - 300 = 1620.
    QTest::newRow("partly right of the screen")
        << "100,1800,300,200" << QRect(1620, 100, 300, 200) << 0 << "Left changed from 1800 to the screen's 1620";
    // The height is cut to the 1040 pixels of the work area, which leaves 0 as the only top that
    // fits.
    QTest::newRow("taller than the screen")
        << "100,50,700,1500" << QRect(50, 0, 700, 1040) << 0 << "Top changed from 100 to the screen's 0";
    QTest::newRow("left of the desktop") << "100,-100,300,200" << QRect(0, 100, 300, 200) << 0
                                         << "Left changed from -100 to screen 0";
    QTest::newRow("wider than the maximum")
        << "100,50,900,200" << QRect(50, 100, 800, 200) << 0 << "Width reduced from 900 to 800";
  }
  void placementOfStoredEntries() {
    QFETCH(QString, entry);
    QFETCH(QRect, rect);
    QFETCH(int, state);
    QFETCH(QString, result);
    TFormPlacementInput in;
    in.Entry = entry;
    in.CurrentSize = QSize(400, 300);
    in.MinSize = QSize(200, 150);
    // A maximum of 0 means no limit in that direction: the 1500-pixel row is cut to the screen
    // height, not to 0.
    in.MaxSize = QSize(800, 0);
    in.HasMinimize = false;
    in.HasMaximize = true;
    // The first rectangle is the whole screen, the second the work area without the panel.
    in.Monitors = {TMonitor{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040)}};
    const TFormPlacement out = PlaceForm(in);
    QCOMPARE(out.Rect, rect);
    QCOMPARE(static_cast<int>(out.State), state);
    QCOMPARE(out.Result, result);
  }

  void placementOnTwoScreensAndBesideTheMainWindow() {
    TFormPlacementInput in;
    in.CurrentSize = QSize(400, 300);
    in.Monitors = {TMonitor{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040)},
                   TMonitor{QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 1024)}};
    // A window on the second screen stays there.
    in.Entry = "100,2000,300,200,0";
    QCOMPARE(PlaceForm(in).Rect, QRect(2000, 100, 300, 200));
    QCOMPARE(PlaceForm(in).Result, QString());
    // Without an entry, a window is centred on the main window's screen.
    in.Entry.clear();
    // The main window lies on the second screen, so the centre used is 1920 + 640, 512 and not
    // that of the primary one.
    in.MainWindow = QRect(2100, 100, 600, 400);
    QCOMPARE(PlaceForm(in).Rect, QRect(1920 + 640 - 200, 512 - 150, 400, 300));
    // With the second screen gone the same entry is off-screen.
    in.Entry = "100,2000,300,200,0";
    in.Monitors.removeLast();
    QCOMPARE(PlaceForm(in).Result, QString("Form is off-screen, moving to center of primary monitor"));

    // A screen of 800x500 (1600x1000 at scaling 2) with a panel: a window stored
    // larger is made to fit with its frame, title bar on the screen.
    in.Monitors = {TMonitor{QRect(0, 0, 800, 500), QRect(0, 0, 800, 470)}};
    in.MainWindow.reset();
    // Left, top, right and bottom frame widths. The client area that fits is 800 - 4 = 796 by 470
    // - 26 = 444, starting at 2,24 so that the frame itself touches the screen edges.
    in.Frame = QMargins(2, 24, 2, 2);
    in.Entry = "-40,-30,1200,800,0";
    QCOMPARE(PlaceForm(in).Rect, QRect(2, 24, 796, 444));
  }

  void windowPositionRoundTripsThroughTheFile() {
    QMainWindow window;
    window.setObjectName("frmMain");
    window.setMinimumSize(100, 80);
    // Left 120 and top 90 differ, so a swap of the two would show in the stored text, which has
    // the top first.
    window.setGeometry(120, 90, 420, 310);
    TConsoleSettings s;
    SaveFormPos(window, s);
    QCOMPARE(s.ReadFormPos("frmMain"), QString("90,120,420,310,0"));

    QMainWindow again;
    again.setObjectName("frmMain");
    QCOMPARE(GetFormPos(again), QString());
    QCOMPARE(again.geometry(), QRect(120, 90, 420, 310));

    // A dialog has no maximise button: a stored maximised state comes back normal.
    QFile f(s.Filename());
    // The appended line belongs to whichever section stands last in the file, so this relies on
    // the window positions being there.
    QVERIFY(f.open(QIODevice::Append));
    f.write("fDialog=10,10,300,200,2\n");
    f.close();
    QDialog dialog;
    dialog.setObjectName("fDialog");
    GetFormPos(dialog, s);
    QVERIFY(!dialog.windowState().testFlag(Qt::WindowMaximized));
    // The stored size shows that the entry was found; the state check alone would also pass for an
    // entry that was ignored.
    QCOMPARE(dialog.geometry().size(), QSize(300, 200));
  }
};

// Generates main() with the application object that the widgets need. The moc output is included
// after it because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
