// Renders every window and dialog of the console with realistic data from the
// in-process fake service into PNG files beside the test program ("renderings/<window>.png"), for a look at their
// layout; each must render non-empty. The pictures in docs/images come from here.
#include "common/datetime.h"
#include "console/windows/about_box.h"
#include "console/windows/access_list_windows.h"
#include "console/windows/audit_window.h"
#include "console/windows/con_details.h"
#include "console/client/console_settings.h"
#include "console/widgets/export_data.h"
#include "console/client/status_summary.h"
#include "console/windows/fleet_health_window.h"
#include "console/widgets/group_check_list.h"
#include "console/windows/groups_window.h"
#include "console/windows/history_window.h"
#include "console/windows/lynx_windows.h"
#include "console/app/main_window.h"
#include "console/windows/profiles_window.h"
#include "console/widgets/progress_dialog.h"
#include "console/windows/security_profiles_window.h"
#include "console/windows/service_config.h"
#include "console/windows/status_windows.h"
#include "console/windows/users_window.h"
#include "console_test_support.h"
#include "fake_console_client.h"
#include "management_test_support.h"

#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;
using namespace vlm::test;

// Fills one in-process service with sample data in initTestCase, then opens each window on it and
// saves a picture of what was drawn. Qt Test runs initTestCase once before the other private slots
// and skips them if it fails, so they can rely on its users, runs, agents and audit records. The
// slots share FService and run in the order declared, so data one adds stays visible to the later
// ones. Render does the showing, checking and saving; the about box takes a path of its own
// because it blocks its caller. Row counts checked in the slots follow from the sample data, so a
// change there has to be carried over to them.
class WindowRenderingsTest : public QObject {
  Q_OBJECT

 private:
  // Holds the settings for the run and is deleted together with the test object. The pictures go
  // to FOut instead, which is why they outlive the run.
  QTemporaryDir FDir;
  TFakeConsoleClient FService;
  QString FOut;

  TFakeConsoleClient& C() { return FService; }

  // Shows the window, lets it lay itself out and saves its picture under its object name, or under
  // aName when given. A failing QVERIFY leaves this method only: the failure is recorded, but the
  // calling slot goes on to its next window.
  void Render(QWidget& aWindow, const QString& aName = QString()) {
    aWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&aWindow));
    // Handles layout and paint events still queued after the window was exposed, so that the
    // picture shows the settled layout.
    QCoreApplication::processEvents();
    const QPixmap image = aWindow.grab();
    QVERIFY(!image.isNull());
    QVERIFY(image.width() >= aWindow.minimumWidth());
    // Two pictures of one window need different names, as the second would otherwise replace the
    // first.
    const QString file = FOut + u'/' + (aName.isEmpty() ? aWindow.objectName() : aName) + QStringLiteral(".png");
    QVERIFY(image.save(file));
  }

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    // Set before the first window is built, so that on Linux settings kept under the configuration
    // folder neither come from nor end up in the account of whoever runs the test.
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
    FOut = QCoreApplication::applicationDirPath() + QStringLiteral("/renderings");
    QVERIFY(QDir().mkpath(FOut));
    FService.WithDefaults();
    // Comes after WithDefaults, which has to provide the admin account with its empty password.
    QVERIFY(FService.Login("admin", "").Success);

    // The Add calls return an error text, and an empty one means success. The order matters:
    // profile and groups come first because the users and memberships below refer to them by name.
    QCOMPARE(C().AddSecurityProfile({"Operators", "may run profiles", false, false, false, false, false, false, false,
                                     false, false, true, true}),
             std::string());
    QCOMPARE(C().AddGroup({"Accounting", "second floor"}), std::string());
    QCOMPARE(C().AddGroup({"Engineering", "labs and build machines"}), std::string());
    QCOMPARE(C().AddGroup({"Field", ""}), std::string());
    // Name, description and security profile. AllAccess is not added here and so has to come from
    // the defaults; carol has no description, to show an empty cell.
    const char* users[][3] = {{"alice", "Alice from accounting", "Operators"},
                              {"bob", "Build server", "AllAccess"},
                              {"carol", "", "Operators"}};
    for (const auto& u : users) {
      UserStructRecord user;
      user.Username = u[0];
      user.Description = u[1];
      user.SecurityProfile = u[2];
      // Derived from the name, for example "bob-pw", which the Accepts check further down uses
      // again.
      user.ClearPassword = std::string(u[0]) + "-pw";
      QCOMPARE(C().AddUser(user), std::string());
    }
    QCOMPARE(C().AddUserToGroup("alice", "Accounting"), std::string());
    QCOMPARE(C().AddUserToGroup("bob", "Engineering"), std::string());
    // Only two profiles are stored. "Mail archive" appears in the history below without ever being
    // uploaded, so runs can name a profile that the profiles window does not list.
    for (const char* name : {"Nightly documents", "Weekly full image"}) {
      ProfileStructRecord p;
      p.ProfileName = name;
      p.ProfileVersion = 3;
      p.ImportSchedule = true;
      p.ProfileDesc = std::string("backs up ") + name;
      // The whole content, 4096 bytes, goes up as one part, so no further call is needed to
      // complete the profile.
      QCOMPARE(C().UploadProfile(p, rpc::Bytes(4096, 'p'), EUSFirstAndOnlyPart), std::string());
    }
    QCOMPARE(C().AddProfileToGroup("Nightly documents", "Accounting"), std::string());
    // Each access list gets one entry with the flag set and one with it clear, and one pattern
    // beside one plain entry, so that its window draws both kinds.
    QCOMPARE(C().AddIP({"192.168.1.*", true}), std::string());
    QCOMPARE(C().AddIP({"10.0.0.13", false}), std::string());
    QCOMPARE(C().AddHostname({"*.example.org", true}), std::string());
    QCOMPARE(C().AddHostname({"kiosk.example.org", false}), std::string());

    // A day of runs from several computers, a few of them failed.
    const char* computers[] = {"ACC-PC01", "ACC-PC02", "ENG-BUILD1", "ENG-LAB3", "FIELD-NB7"};
    const char* logins[] = {"alice", "bob", "carol"};
    const char* profileNames[] = {"Nightly documents", "Weekly full image", "Mail archive"};
    // 14 is the one result that gets no error text below. Three of every ten entries differ from
    // it, so the 36 runs contain ten failures, at i = 3, 6, 9, 13 and so on up to 33.
    const int results[] = {14, 14, 14, 7, 14, 14, 16, 14, 14, 5};
    // Computers repeat every 5 runs and profiles every 3, so the first 15 runs already cover all
    // 15 pairs. The fleet health rows below and the count of 36 in logWindows depend on this.
    for (int i = 0; i < 36; ++i) {
      HistoryStructRecord r;
      r.LoginUsername = logins[i % 3];
      r.ProfileName = profileNames[i % 3];
      r.ProfileVersion = 3;
      r.ComputerName = computers[i % 5];
      r.Username = logins[i % 3];
      r.ProfileType = 3;
      r.BackupType = 1 + i % 3;
      r.RunResult = results[i % 10];
      r.AbortReason = 0;
      // Minutes turned into a fraction of a day: run 0 started 5 minutes ago, run 35 started 35 *
      // 37 + 5 = 1300 minutes ago, or 21 hours 40 minutes. All of them therefore fall within the
      // last day.
      r.ThreadStartTime = NowUTC() - (i * 37 + 5) / (24.0 * 60.0);
      r.ProfileStartTime = r.ThreadStartTime;
      r.FilesScannedCnt = 12000 + i * 731;
      r.AllFilesChangedCnt = 40 + i * 3;
      r.CopiedToDestCnt = 35 + i * 2;
      // Computed from the two counts above so that the row adds up: run 0 has 12000 scanned, 40
      // changed and 11960 unchanged.
      r.NoChangeCnt = r.FilesScannedCnt - r.AllFilesChangedCnt;
      // The cast makes the product 64 bits wide. Already at i = 2 it is 2,202,009,603, more than a
      // 32-bit int can hold.
      r.BytesCopiedToDest = static_cast<int64_t>(i + 1) * 734'003'201 % 96'000'000'000;
      r.BytesReplacedOnDest = static_cast<int64_t>(i) * 5'242'880;
      r.PreFreeSrc = 214'748'364'800 - i * 1'073'741'824LL;
      // Every fourth run has -1 instead of a size. The next line uses the same test, so these are
      // exactly the runs with a non-zero CloudType.
      r.PreFreeDest = i % 4 == 0 ? -1 : 1'099'511'627'776 - i * 3'221'225'472LL;
      r.CloudType = i % 4 == 0 ? 11 : 0;
      if (r.RunResult != 14) r.ErrMsg = "The destination folder cannot be written";
      QCOMPARE(C().AddHistory(r), std::string());
    }
    // Older runs, more than two days ago, that teach the fleet health what to expect: a
    // computer that stopped backing up, one that keeps failing, an unusually large weekly
    // image and a steady run every three days.
    const auto addRun = [&](const char* aComputer, const char* aProfile, double aDaysAgo, int aResult, int64_t aBytes) {
      HistoryStructRecord r;
      r.LoginUsername = "alice";
      r.ProfileName = aProfile;
      r.ProfileVersion = 3;
      r.ComputerName = aComputer;
      r.Username = "alice";
      r.ProfileType = 3;
      r.BackupType = 2;
      r.RunResult = aResult;
      r.ThreadStartTime = NowUTC() - aDaysAgo;
      r.ProfileStartTime = r.ThreadStartTime;
      r.FilesScannedCnt = 48000;
      r.BytesCopiedToDest = aBytes;
      if (aResult != 14) r.ErrMsg = "The destination drive is not connected";
      QCOMPARE(C().AddHistory(r), std::string());
    };
    // Counts down so that the oldest run is added first. HR-PC04 gets 20 daily successes, the last
    // 3.4 days ago. SALES-NB2 fails for i = 2, 1 and 0, that is 4.2, 3.2 and 2.2 days ago, so its
    // last success lies 5.2 days back.
    for (int i = 19; i >= 0; --i) {
      addRun("HR-PC04", "Nightly documents", 3.4 + i, 14, 300'000'000 + i * 1'000'000);
      addRun("SALES-NB2", "Mail archive", 2.2 + i, i < 3 ? 7 : 14, 80'000'000 + i * 500'000);
    }
    // Ten runs three days apart, from 29.3 down to 2.3 days ago.
    for (int i = 9; i >= 0; --i) addRun("ACC-PC03", "Mail archive", 2.3 + 3 * i, 14, 120'000'000 + i * 400'000);
    for (int i = 7; i >= 0; --i) {
      // Eight weekly runs; the seven older ones copy 20.01 to 20.07 billion bytes, the newest 210
      // billion, about ten times as much.
      addRun("FILESRV1", "Weekly full image", 3.1 + 7 * i, 14,
             i == 0 ? 210'000'000'000 : 20'000'000'000 + i * 10'000'000);
    }
    // What the service learns from these runs: the 15 pairs of the last day are still
    // learning, the older ones show each kind of trouble and one steady pair.
    const TDateTime now = NowUTC();
    for (const char* computer : computers) {
      for (const char* profile : profileNames) {
        C().FleetHealth.push_back(
            {computer, profile, "learning", 60, now - 0.1, now - 0.1, 0, 3, 14, "2 successful runs so far"});
      }
    }
    // These rows are written by hand, not worked out from the runs, and must be kept in step with
    // the loops above: 2.2 and 5.2 days, 3 failures and 20 runs for SALES-NB2. The intervals match
    // as minutes: 1440 is one day, 4320 three days and 10080 a week.
    C().FleetHealth.push_back(
        {"SALES-NB2", "Mail archive", "failing", 1440, now - 2.2, now - 5.2, 3, 20, 7, "3 failed runs in a row"});
    C().FleetHealth.push_back({"HR-PC04", "Nightly documents", "overdue", 1440, now - 3.4, now - 3.4, 0, 20, 14,
                               "no successful run for 3.4 days; expected every 24.0 hours"});
    C().FleetHealth.push_back({"FILESRV1", "Weekly full image", "anomalous", 10080, now - 3.1, now - 3.1, 0, 8, 14,
                               "last run: bytes 210000000000 where 20035000000 is usual"});
    C().FleetHealth.push_back({"ACC-PC03", "Mail archive", "ok", 4320, now - 2.3, now - 2.3, 0, 10, 14, ""});
    // Seven messages, none below ESL_Info, which logWindows relies on when it filters by that
    // level and expects at least seven rows.
    const std::pair<EStatusLevels, const char*> statuses[] = {
        {ESL_Info, "Service started, listening on port 8100"},
        {ESL_Info, "Database pruned: 412 history records older than 30 days deleted"},
        {ESL_Warning, "Free disk space on the data folder is low (4.2 GiB)"},
        {ESL_Error, "The database backup folder cannot be written"},
        {ESL_Info, "Database backed up"},
        {ESL_Critical, "The history store could not be opened"},
        {ESL_Warning, "A remote agent sent a history record for an unknown profile"},
    };
    for (const auto& [level, text] : statuses) QCOMPARE(C().AddStatus(level, text), std::string());
    const char* agents[][2] = {{"7F3A-11C2", "ACC-PC01"}, {"9B20-4E7D", "ENG-BUILD1"}, {"C415-0A9E", "FIELD-NB7"}};
    for (const auto& a : agents) C().Agents.push_back({a[0], a[1], "", "192.168.1.40", NowUTC() - 0.02});
    // Another console logged in as bob.
    QVERIFY(C().Accepts("bob", "bob-pw"));
    C().Sessions.push_back({"5D1C0F7A9E2B4C31", "bob", "192.168.1.40", ""});
    // The trail the calls above leave in the service, and a failed login.
    const auto audit = [this](const char* aUser, const char* aFunction, const char* aArgument, const char* aOutcome) {
      C().Audit.push_back({NowUTC(), aUser, "127.0.0.1", aFunction, aArgument, aOutcome});
    };
    audit("admin", "Login", "", "success");
    audit("admin", "AddSecurityProfile", "Operators", "success");
    for (const char* g : {"Accounting", "Engineering", "Field"}) audit("admin", "AddGroup", g, "success");
    for (const auto& u : users) audit("admin", "AddUser", u[0], "success");
    audit("admin", "AddGroup", "Accounting", "Duplicate groupname: Accounting");
    audit("eve", "Login", "", "failed");
    audit("bob", "Login", "", "success");
    // A reference, so the assignments change the service's saved settings directly. In seconds,
    // the delete period runs from hour 1 to hour 2 and the backup period from hour 3 to hour 4, so
    // they do not overlap.
    ConfigStructRecord& config = C().SavedConfig;
    config.MaxThreads = 10;
    config.MaxSessions = 50;
    config.Port = 8100;
    config.DeleteOlderThanDays = 30;
    config.DeleteStartTimeSecs = 3600;
    config.DeleteEndTimeSecs = 7200;
    config.DoDBBackup = true;
    config.BackupStartTimeSecs = 10800;
    config.BackupEndTimeSecs = 14400;
    // Copied only after the saved settings are complete, then changed in one value: 30 days saved
    // against 60 in use. The configuration window thus gets two sets that differ.
    C().RuntimeConfig = config;
    C().RuntimeConfig.DeleteOlderThanDays = 60;
  }

  void listWindows() {
    TfUsers users(nullptr, &FService);
    Render(users);
    // The three users added in initTestCase and the one account that was there before.
    QCOMPARE(users.RowCount(), 4);
    TfGroups groups(nullptr, &FService);
    Render(groups);
    TfProfiles profiles(nullptr, &FService);
    Render(profiles);
    TfSecurityProfile security(nullptr, &FService);
    Render(security);
    TfIPAddress ip(nullptr, &FService);
    Render(ip);
    TfHostname hostnames(nullptr, &FService);
    Render(hostnames);
    TfAudit audit(nullptr, &FService);
    Render(audit);
    QVERIFY(audit.RowCount() > 0);
  }

  void editDialogs() {
    TfAddUser user(nullptr, &FService);
    TfUsers users(nullptr, &FService);
    // Loads the list with alice as the row to select. The next line takes the first selected row
    // without checking, so it needs that selection to exist.
    users.LoadList(false, QString("alice"));
    user.Open(users.RowUser(users.SelectedSourceRows().at(0)));
    Render(user);
    TfAddGroup group(nullptr, &FService, {"Accounting", "second floor"});
    Render(group);
    TfAddProfile profile(nullptr, &FService);
    ProfileStructRecord p;
    // Looks the profile up by name in what the service returns. Without a match p stays a default
    // record, and the dialog would be drawn empty rather than fail.
    for (const ProfileStructRecord& r : C().GetManagedProfiles()) {
      if (r.ProfileName == "Nightly documents") p = r;
    }
    profile.Open(p);
    Render(profile);
    SecurityStructRecord operators;
    for (const SecurityStructRecord& r : C().GetSecurityProfiles()) {
      if (r.ProfileName == "Operators") operators = r;
    }
    TfAddSecurityProfile security(nullptr, &FService, operators);
    Render(security);
    TfAddIPAddress ip(nullptr, &FService);
    ip.eIPAddress()->setText("192.168.1.20");
    Render(ip);
    TfAddHostname host(nullptr, &FService);
    Render(host);
  }

  void logWindows() {
    TfHistory history(nullptr, &FService);
    // Two days take in the 36 recent runs, the oldest under 22 hours old, and leave out the older
    // ones, which start at 2.2 days. The enumeration value serves as the index, so the entries of
    // the box must keep its order.
    history.eTimeOffset->setText("2");
    history.cbTimeOffsetType->setCurrentIndex(ETL_Days);
    history.resize(1100, 540);
    Render(history);
    QCOMPARE(history.RowCount(), 36);
    // Filtered and scrolled sideways: the key columns stay.
    history.eQuickFilter->setText("eng-");
    history.ApplyQuickFilter();
    const QHeaderView* header = history.Grid()->horizontalHeader();
    const int bytes = history.Model()->ColumnOf("BytesCopiedToDest");
    // Scrolls so that the byte column starts right after the first two columns. With that column
    // at 900 and widths of 120 and 100, the bar is set to 680 and the column appears at 220. This
    // needs a bar that counts in pixels.
    history.Grid()->horizontalScrollBar()->setValue(header->sectionPosition(bytes) - header->sectionSize(0) -
                                                    header->sectionSize(1));
    Render(history, "fHistory-filtered");
    // Works on the row source of the history grid, so history has to outlive this dialog. The file
    // name is only filled in for the picture; no export is started here.
    TfExportData exportData(nullptr, history.GridKey(), history.Grid()->RowSource(), history.RowCount());
    exportData.eFilename->setText("/home/admin/history.csv");
    Render(exportData);

    TfStatus status(nullptr, &FService);
    // Uses the level as the index of the entry. The reload after it brings the rows in line with
    // the new choice.
    status.cbMinLevel->setCurrentIndex(ESL_Info);
    status.LoadList(false);
    status.resize(900, 420);
    Render(status);
    QVERIFY(status.RowCount() >= 7);
    TfSession sessions(nullptr, &FService);
    Render(sessions);
    QVERIFY(sessions.RowCount() >= 2);
  }

  void fleetHealthWindow() {
    TfFleetHealth fleet(nullptr, &FService);
    fleet.resize(1100, 480);
    Render(fleet);
    QCOMPARE(fleet.RowCount(), 19);  // 15 pairs of the last day and 4 older ones
    QStringList states;
    // Goes through the rows as displayed and maps each to its record in the model. The learning
    // rows were put in first, so finding the three troubled pairs on top shows that the window
    // orders by state and not by arrival.
    for (int r = 0; r < 4; ++r)
      states << QString::fromStdString(fleet.Model()->Record(fleet.Grid()->SourceRow(r)).State);
    QCOMPARE(states, QStringList({"failing", "overdue", "anomalous", "learning"}));
  }

  void agentWindows() {
    TfUniqueLYNX agents(nullptr, &FService);
    Render(agents);
    QCOMPARE(agents.RowCount(), 3);
    TfEditUniqueLYNX edit(nullptr, C().GetUniqueLYNX().Items().at(0), C());
    Render(edit);
    // Has to be set before the dialog is created, since this is the answer its version check is
    // meant to find.
    C().NewLYNXVersion = {"3.1.0.0", "A new version of Velmora Lynx [3.1.0.0] is available for download."};
    TfLYNXUpdate update(nullptr, C());
    update.show();
    // The button becomes usable only some time after the dialog is shown. The macro keeps events
    // running while it waits, so the picture shows the finished state and not the one during the
    // check.
    QTRY_VERIFY_WITH_TIMEOUT(update.bOK->isEnabled(), kTestPatienceMs);
    Render(update);
  }

  void serviceAndConsoleWindows() {
    TfServiceConfig config(nullptr, C());
    config.Open();
    Render(config);
    TfrmConDetails details;
    details.SetDetails({"vlm.example.org", 8100, "admin", ""});
    Render(details);

    TfrmMain main;
    // The main window gets no service here; its log is written by hand. The second argument is the
    // severity: 0 for plain lines, 1 for the warning and 2 for errors.
    main.AddConsoleLine("Connecting...", 0);
    main.AddConsoleLine("Connected, logging in...", 0);
    main.AddConsoleLine("Logged in", 0);
    main.AddConsoleLine("Getting status messages...", 0);
    main.AddConsoleLine("Warning: Free disk space on the data folder is low (4.2 GiB)", 1);
    main.AddConsoleLine("Error: The database backup folder cannot be written", 2);
    main.AddConsoleLine("", 0);
    main.AddConsoleLine("Getting history...", 0);
    main.AddConsoleLine("alice (ACC-PC01): Nightly documents (Backup): Success", 0);
    main.AddConsoleLine("carol (ENG-LAB3): Mail archive (Backup): Scan Failure", 2);
    main.AddConsoleLine("", 0);
    // Builds its line from the service's fleet health and hands text and severity to the callback,
    // so this line comes from the same rows as the fleet window.
    AddFleetHealthLine(C().GetFleetHealth(0),
                       [&](const QString& aText, int aSeverity) { main.AddConsoleLine(aText, aSeverity); });
    main.resize(900, 560);
    Render(main);

    TProgressDialog progress;
    progress.Caption = "Loading history records";
    // Caption and range are set before Execute opens the dialog. Position 12410 of 19000 then
    // shows the bar at about 65 percent.
    progress.Max = 19000;
    progress.Execute();
    progress.UpdatePosition(12410, "Processing #12410", "Loading history records");
    QVERIFY(progress.Active());
    Render(*progress.Window(), "progress");

    TBoxCloser closer;
    bool drawn = false;
    // ShowAboutBox returns only once the box is closed, so the picture has to be taken from this
    // callback while the box is open. drawn stays false if no modal window is found or the file
    // cannot be saved, and the check at the end then fails.
    closer.OnBox = [&] {
      if (QWidget* box = QApplication::activeModalWidget()) drawn = box->grab().save(FOut + "/aboutBox.png");
    };
    ShowAboutBox(nullptr);
    QVERIFY(drawn);
  }
};

// Supplies main() with the application object the widgets need. The include below is required
// because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(WindowRenderingsTest)
#include "window_renderings_test.moc"
