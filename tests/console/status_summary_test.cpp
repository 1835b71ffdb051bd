// The main window's status summary: display texts of run results and profile types,
// the time window since the last look and the lines made of what the service returned.
#include "common/datetime.h"
#include "console/client/display_texts.h"
#include "console/client/status_summary.h"

#include <QtTest>

#include <set>

using namespace vlm;

namespace {

// Checks the texts and lines of the main window's summary on records built in memory, without a
// service or a settings file. Small factories make status and history records with fixed UTC
// times, and the line functions hand their output to a callback that collects text and icon for
// comparison. A last look of 1.0 means there was none, which changes both the time window asked
// for and the lines shown. Expected times go through the same conversion and locale formatting as
// the tested code's results, so the tests do not depend on the machine's zone or language.
struct TLine {
  QString Text;
  int Icon;
};

struct TLines {
  QList<TLine> Lines;
  // The returned callback holds a pointer to this object and appends to its list, so the object
  // must stay alive and in place while the callback is in use.
  TAddConsoleLine Add() {
    return [this](const QString& aText, int aIcon) { Lines.append({aText, aIcon}); };
  }
};

StatusStructRecord Status(const std::string& aMessage, EStatusLevels aLevel) {
  StatusStructRecord r;
  r.StatusTime = EncodeDateTime(2024, 3, 1, 12, 0, 0);
  r.StatusMessage = aMessage;
  r.StatusLevel = aLevel;
  return r;
}

// The records differ in RunResult alone; the shared start time lets one formatted time serve for
// the lines of any of them.
HistoryStructRecord Run(int aRunResult) {
  HistoryStructRecord r;
  r.LoginUsername = "agent";
  r.Username = "alice";
  r.ComputerName = "PC1";
  r.ProfileName = "Nightly";
  r.ProfileType = 3;
  r.RunResult = aRunResult;
  r.ThreadStartTime = EncodeDateTime(2024, 3, 1, 12, 0, 0);
  return r;
}

// Formats without converting: a UTC time must go through UTCToLocal first, while a last-look time
// is already local.
QString Local(TDateTime aLocal) { return QString::fromStdString(FormatLocaleDateTime(aLocal)); }

}  // namespace

class StatusSummaryTest : public QObject {
  Q_OBJECT

 private slots:
  void runResultTexts_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("0 is empty") << 0 << "";
    QTest::newRow("1") << 1 << "Unknown Error";
    QTest::newRow("2") << 2 << "Unknown Error";
    QTest::newRow("3") << 3 << "Imported";
    QTest::newRow("14") << 14 << "Success";
    QTest::newRow("20") << 20 << "Drive Failure/Warning";
    QTest::newRow("26") << 26 << "Verification Failed";
    QTest::newRow("33") << 33 << "Too many files would be copied/moved";
    QTest::newRow("34") << 34 << "Incorrect Elevation";
    // 34 is the last code with a text of its own; codes past it, like negative ones, get the
    // general text.
    QTest::newRow("35") << 35 << "Unknown Error";
    QTest::newRow("negative") << -4 << "Unknown Error";
  }
  void runResultTexts() {
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(RunResultText(code), text);
  }

  void profileTypeTexts() {
    QCOMPARE(ProfileTypeText(0, false), QString("Error"));
    QCOMPARE(ProfileTypeText(2, true), QString("Custom"));
    // With the flag set, type 3 reads as a fast backup; the history lines further down show the
    // same type as plain "Backup".
    QCOMPARE(ProfileTypeText(3, true), QString("Fast Backup"));
    QCOMPARE(ProfileTypeText(4, false), QString("Backup"));
    QCOMPARE(ProfileTypeText(5, false), QString("Basic Sync"));
    QCOMPARE(ProfileTypeText(6, false), QString("Sync"));
    QCOMPARE(ProfileTypeText(7, false), QString("Group"));
    QCOMPARE(ProfileTypeText(8, false), QString("Mirror"));
    QCOMPARE(ProfileTypeText(9, true), QString("Mirror"));
    QCOMPARE(ProfileTypeText(10, false), QString("Group (Queue)"));
    QCOMPARE(ProfileTypeText(1, false), QString("Unknown"));
    QCOMPARE(ProfileTypeText(11, false), QString("Unknown"));
  }

  void failedRunResults() {
    const std::set<int> failed = {5,  6,  7,  9,  10, 12, 13, 15, 16, 17, 18, 19, 20,
                                  21, 22, 23, 24, 25, 26, 27, 28, 30, 31, 32, 33, 34};
    // The range runs past both ends of the known codes. Code 2 is the odd one: its text is
    // "Unknown Error", yet it does not count as failed even with the flag, which adds just 0 and
    // 1.
    for (int code = -1; code <= 40; ++code) {
      const bool expected = failed.count(code) > 0;
      QCOMPARE(IsFailedRunResult(code, false), expected);
      QCOMPARE(IsFailedRunResult(code, true), expected || code == 0 || code == 1);
    }
  }

  void windowSinceTheLastLook() {
    const TDateTime now = EncodeDateTime(2024, 3, 1, 12, 0, 0);
    // Without an earlier look the window is a fixed 7 days.
    const TStatusWindow first = StatusWindowSince(1.0, now);
    QCOMPARE(first.Offset, int64_t(7));
    QCOMPARE(first.Unit, ETL_Days);
    // Times are counted in days, hence the division by 86400. The 90.4 seconds become 91, so the
    // window is not shorter than the time that has passed.
    const TStatusWindow later = StatusWindowSince(now - 90.4 / 86400.0, now);
    QCOMPARE(later.Offset, int64_t(91));
    QCOMPARE(later.Unit, ETL_Seconds);
  }

  void statusLinesDropTheLimitMarkerOnly() {
    for (const bool marker : {true, false}) {
      StatusArray status;
      // 10000 records before the last one make the list long enough for a trailing marker to be
      // taken as one.
      for (int i = 0; i < 10000; ++i) status.Add(Status("disk low", ESL_Warning));
      status.Add(Status(marker ? kLimitMarker : "last one", ESL_Warning));
      TLines out;
      AddStatusLines(status, 1.0, out.Add());
      // The extra line is the blank one that closes a listing: 10001 lines with the marker
      // dropped, 10002 when the last record is a real message.
      QCOMPARE(out.Lines.size(), (marker ? 10000 : 10001) + 1);
      QVERIFY(out.Lines.last().Text.isEmpty());
      QVERIFY(!out.Lines[out.Lines.size() - 2].Text.contains("LIMIT"));
    }
    // A marker in a shorter list is an ordinary message.
    StatusArray small;
    small.Add(Status(kLimitMarker, ESL_Warning));
    TLines out;
    AddStatusLines(small, 1.0, out.Add());
    QCOMPARE(out.Lines.size(), 2);
  }

  void statusLineShowsLocalTimeLevelAndIcon_data() {
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("icon");
    QTest::newRow("debug") << 0 << "Debug" << 0;
    QTest::newRow("info") << 1 << "Info" << 0;
    QTest::newRow("warning") << 2 << "Warning" << 1;
    QTest::newRow("error") << 3 << "Error" << 2;
    QTest::newRow("critical") << 4 << "Critical" << 2;
  }
  void statusLineShowsLocalTimeLevelAndIcon() {
    QFETCH(int, level);
    QFETCH(QString, text);
    QFETCH(int, icon);
    StatusArray status;
    status.Add(Status("Store failed", static_cast<EStatusLevels>(level)));
    TLines out;
    AddStatusLines(status, 1.0, out.Add());
    // Record times are UTC but are shown in local time.
    const QString time = Local(UTCToLocal(status[0].StatusTime));
    QCOMPARE(out.Lines[0].Text, QString("%1: %2: Store failed").arg(time, text));
    QCOMPARE(out.Lines[0].Icon, icon);
    // A level outside the known range gets a neutral text and icon instead of failing.
    QCOMPARE(StatusLevelText(9), QString("Unknown"));
    QCOMPARE(StatusLevelIcon(9), 0);
  }

  void emptyListingsTellSinceWhenOnlyAfterAFirstLook() {
    const TDateTime last = EncodeDateTime(2024, 2, 29, 8, 30, 0);
    TLines out;
    AddStatusLines(StatusArray{}, last, out.Add());
    AddHistoryLines(HistoryArray{}, last, out.Add());
    // One line from each function; these messages are not followed by the blank line that closes a
    // listing.
    QCOMPARE(out.Lines.size(), 2);
    QCOMPARE(out.Lines[0].Text, "There have been no warnings or critical errors since " + Local(last));
    QCOMPARE(out.Lines[1].Text, "There have been no failed profiles run since " + Local(last));
    TLines first;
    AddStatusLines(StatusArray{}, 1.0, first.Add());
    AddHistoryLines(HistoryArray{}, 1.0, first.Add());
    QVERIFY(first.Lines.isEmpty());
  }

  void successfulRunsAreCountedFailedOnesListed() {
    const TDateTime last = EncodeDateTime(2024, 2, 29, 8, 30, 0);
    HistoryArray history;
    for (int i = 0; i < 12; ++i) history.Add(Run(14));
    TLines out;
    AddHistoryLines(history, last, out.Add());
    // The twelve successes shrink to one count line, followed by the blank line.
    QCOMPARE(out.Lines.size(), 2);
    QCOMPARE(out.Lines[0].Text, "12 profiles have been run without error since " + Local(last));
    QCOMPARE(out.Lines[0].Icon, 0);
    QVERIFY(out.Lines[1].Text.isEmpty());

    // On a first look the count is not shown, and nothing else is added.
    TLines first;
    AddHistoryLines(history, 1.0, first.Add());
    QVERIFY(first.Lines.isEmpty());

    history.Add(Run(13));
    history.Add(Run(0));  // unknown outcome counts as failed here
    TLines mixed;
    AddHistoryLines(history, 1.0, mixed.Add());
    // Two failed runs and the blank line. The twelve successes go unmentioned because 1.0 leaves
    // no time to count them from.
    QCOMPARE(mixed.Lines.size(), 3);
    const QString time = Local(UTCToLocal(history[0].ThreadStartTime));
    QCOMPARE(mixed.Lines[0].Text, QString("%1: agent (alice, PC1): Nightly (Backup): Failure").arg(time));
    QCOMPARE(mixed.Lines[0].Icon, 2);
    // Result 0 has an empty text, so the line ends right after the colon and blank.
    QCOMPARE(mixed.Lines[1].Text, QString("%1: agent (alice, PC1): Nightly (Backup): ").arg(time));
  }

  void historyLimitMarkerIsNotAFailedRun() {
    HistoryArray history;
    for (int i = 0; i < 10000; ++i) history.Add(Run(14));
    HistoryStructRecord marker;
    marker.ErrMsg = kLimitMarker;
    history.Add(marker);
    TLines out;
    AddHistoryLines(history, EncodeDateTime(2024, 1, 1), out.Add());
    // The count line and the blank line. A marker taken for a failed run would add a third line,
    // and one taken for a success would make the count 10001.
    QCOMPARE(out.Lines.size(), 2);
    QVERIFY(out.Lines[0].Text.startsWith("10000 profiles have been run without error since "));
  }
};

QTEST_MAIN(StatusSummaryTest)
#include "status_summary_test.moc"
