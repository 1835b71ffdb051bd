// Every list window's grid model, and the sorting model over it, pass Qt's model checks
// while the window loads, reloads and empties its list. The windows run on the
// in-process fake service.
#include "common/datetime.h"
#include "console/client/console_settings.h"
#include "console/windows/access_list_windows.h"
#include "console/windows/audit_window.h"
#include "console/windows/fleet_health_window.h"
#include "console/windows/groups_window.h"
#include "console/windows/history_window.h"
#include "console/windows/lynx_windows.h"
#include "console/windows/profiles_window.h"
#include "console/windows/security_profiles_window.h"
#include "console/windows/status_windows.h"
#include "console/windows/users_window.h"
#include "console_test_support.h"
#include "fake_console_client.h"

#include <QAbstractItemModelTester>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;
using namespace vlm::test;

namespace {

// Two records of every list, keys out of order so that sorting moves them; the timed
// ones within the hour, where the windows' first loads look.
void Fill(TFakeConsoleClient& aFake) {
  // A 48th of a day is 30 minutes.
  const TDateTime recent = NowUTC() - 1.0 / 48;
  for (const char* key : {"zulu", "alpha"}) {
    aFake.Hostnames.push_back({std::string(key) + ".example.org", true});
    aFake.IPAddresses.push_back({key[0] == 'z' ? "10.0.0.9" : "10.0.0.1", false});
    aFake.Groups.push_back({key, "a group"});
    UserStructRecord user;
    user.Username = key;
    user.SecurityProfile = "AllAccess";
    aFake.Users.push_back(user);
    SecurityStructRecord security;
    security.ProfileName = key;
    aFake.SecurityProfiles.push_back(security);
    ProfileStructRecord profile;
    profile.ProfileName = key;
    aFake.Profiles.push_back(profile);
    aFake.Agents.push_back({key, "agent", "", "10.0.0.2", 46000.5});
    aFake.Sessions.push_back({key, key, "10.0.0.3", "user"});
    aFake.Status.push_back({recent, key, ESL_Warning});
    HistoryStructRecord run;
    run.LoginUsername = key;
    run.ProfileName = key;
    run.ThreadStartTime = recent;
    aFake.History.push_back(run);
    aFake.Audit.push_back({recent, key, "10.0.0.4", "GetUsers", "", "success"});
    // The values go to the fields by position, as in the other braced records here, so a field
    // added in the middle of a record shifts the values after it.
    aFake.FleetHealth.push_back({key, key, key[0] == 'z' ? "failing" : "ok", 1440, recent, recent, 0, 3, 14, ""});
  }
}

// Has to clear every list that Fill appends to. A list left out would keep its two records, and
// the next Fill would make them four, failing the row counts in CheckWindow.
void Empty(TFakeConsoleClient& aFake) {
  aFake.Hostnames.clear();
  aFake.IPAddresses.clear();
  aFake.Groups.clear();
  aFake.Users.clear();
  aFake.SecurityProfiles.clear();
  aFake.Profiles.clear();
  aFake.Agents.clear();
  aFake.Sessions.clear();
  aFake.Status.clear();
  aFake.History.clear();
  aFake.Audit.clear();
  aFake.FleetHealth.clear();
}

// Takes one window through load, sort, empty and load again with a model tester on each of its two
// models. W needs a constructor taking a parent and a client, and the list window's Grid, LoadList
// and RowCount.
template <class W>
void CheckWindow() {
  TFakeConsoleClient fake;
  Fill(fake);
  TBoxCloser boxes;
  W window(nullptr, &fake);
  window.show();
  TGridView& grid = *window.Grid();
  // The testers listen to the signals of the models and check them on every change, so they stay
  // alive to the end. Declared after the window, they are destroyed before the models they watch.
  const QAbstractItemModelTester source(grid.GridModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
  const QAbstractItemModelTester sorted(grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
  // Loads again, as the load made by show came before the testers were attached.
  window.LoadList(false);
  QVERIFY2(window.RowCount() == 2, qPrintable(QStringLiteral("%1: %2 rows, calls %3, boxes %4")
                                                  .arg(window.metaObject()->className())
                                                  .arg(window.RowCount())
                                                  .arg(fake.Calls.join(','), boxes.Texts.join('|'))));
  // Sorting both ways makes sure that the two rows change places at least once, whatever order
  // they had.
  grid.sortByColumn(1, Qt::DescendingOrder);
  grid.sortByColumn(1, Qt::AscendingOrder);
  // Going to no rows and back covers removing and inserting rows, where a model most easily
  // announces the wrong range.
  Empty(fake);
  window.LoadList(false);
  QCOMPARE(window.RowCount(), 0);
  Fill(fake);
  window.LoadList(false);
  QCOMPARE(window.RowCount(), 2);
  // A message box that names the fake service means a call failed there, even if the row counts
  // came out right.
  for (const QString& text : boxes.Texts) QVERIFY2(!text.contains("fake service"), qPrintable(text));
}

}  // namespace

class GridModelsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }

  // A failing check returns from CheckWindow only, so the windows after it are still tested.
  void everyListWindowsModelPassesTheModelChecks() {
    CheckWindow<TfGroups>();
    CheckWindow<TfHostname>();
    CheckWindow<TfIPAddress>();
    CheckWindow<TfUsers>();
    CheckWindow<TfSecurityProfile>();
    CheckWindow<TfProfiles>();
    CheckWindow<TfUniqueLYNX>();
    CheckWindow<TfSession>();
    CheckWindow<TfStatus>();
    CheckWindow<TfHistory>();
    CheckWindow<TfAudit>();
    CheckWindow<TfFleetHealth>();
  }

 private:
  QTemporaryDir FDir;
};

QTEST_MAIN(GridModelsTest)
#include "grid_models_test.moc"
