// Every list window, opened with data from the in-process fake service, takes right-clicks and
// double-clicks on its grid rows, its header and the empty area below the rows: the
// popup opens (and its column entries are there), edit dialogs that a double-click opens
// are closed again, and nothing touches freed memory (the test build runs under the
// address and undefined-behaviour sanitizers).
#include "common/datetime.h"
#include "console/windows/access_list_windows.h"
#include "console/client/console_settings.h"
#include "console/windows/groups_window.h"
#include "console/windows/history_window.h"
#include "console/windows/lynx_windows.h"
#include "console/windows/profiles_window.h"
#include "console/windows/security_profiles_window.h"
#include "console/windows/status_windows.h"
#include "console/windows/users_window.h"
#include "fake_console_client.h"
#include "service_window_support.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using namespace vlm;
using namespace vlm::test;

namespace {

// Right-clicks at a point of a widget the way the platform does: the mouse press and
// release, then the context-menu event. Returns the entries of the window's popup when
// it opened, and closes it again.
QStringList RightClick(QMenu* aPopup, QWidget* aWidget, const QPoint& aPos) {
  QSignalSpy shown(aPopup, &QMenu::aboutToShow);
  QTest::mouseClick(aWidget, Qt::RightButton, {}, aPos);
  // The request the grid's context-menu event makes, at the point clicked.
  auto* grid = qobject_cast<QAbstractItemView*>(aPopup->parentWidget()->findChild<TGridView*>());
  emit grid->customContextMenuRequested(
      grid->viewport()->mapFrom(aWidget->window(), aWidget->mapTo(aWidget->window(), aPos)));
  QStringList captions;
  if (shown.count() > 0) {
    for (QAction* action : aPopup->actions()) captions << action->text();
  }
  aPopup->close();
  QCoreApplication::processEvents();
  return captions;
}

void DoubleClick(QWidget* aWidget, const QPoint& aPos) {
  QTest::mouseDClick(aWidget, Qt::LeftButton, {}, aPos);
  QCoreApplication::processEvents();
}

}  // namespace

class GridClicksTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;
  TFakeConsoleClient FService;

  TFakeConsoleClient& C() { return FService; }

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
    FService.WithDefaults();

    QCOMPARE(C().AddGroup({"Accounting", "second floor"}), std::string());
    UserStructRecord user;
    user.Username = "alice";
    user.SecurityProfile = "AllAccess";
    user.ClearPassword = "alice-pw";
    QCOMPARE(C().AddUser(user), std::string());
    ProfileStructRecord profile;
    profile.ProfileName = "Nightly";
    profile.ProfileVersion = 1;
    QCOMPARE(C().UploadProfile(profile, rpc::Bytes(64, 'p'), EUSFirstAndOnlyPart), std::string());
    QCOMPARE(C().AddIP({"10.0.0.13", true}), std::string());
    QCOMPARE(C().AddHostname({"kiosk.example.org", false}), std::string());
    for (int i = 0; i < 3; ++i) {
      HistoryStructRecord run;
      run.LoginUsername = "alice";
      run.ProfileName = "Nightly";
      run.ComputerName = "PC" + std::to_string(i);
      run.RunResult = i == 0 ? 13 : 14;
      run.ThreadStartTime = NowUTC() - (i + 1) / 24.0;
      QCOMPARE(C().AddHistory(run), std::string());
    }
    QCOMPARE(C().AddStatus(ESL_Warning, "disk nearly full"), std::string());
    QCOMPARE(C().AddStatus(ESL_Info, "started"), std::string());
    C().Agents.push_back({"ID-A", "Office PC", "", "127.0.0.1", NowUTC()});
  }
  void init() { QFile::remove(TConsoleSettings::INIFilename()); }

  void everyListWindowTakesClicks_data() {
    QTest::addColumn<int>("window");
    const char* names[] = {"Users",     "Groups",  "Profiles",       "Security Profiles", "IP Addresses",
                           "Hostnames", "History", "Service Status", "Login Sessions",    "Instances"};
    for (int i = 0; i < 10; ++i) QTest::newRow(names[i]) << i;
  }
  void everyListWindowTakesClicks() {
    QFETCH(int, window);
    IConsoleClient* service = &FService;
    const std::function<TListWindow*()> makers[] = {
        [&] { return new TfUsers(nullptr, service); },     [&] { return new TfGroups(nullptr, service); },
        [&] { return new TfProfiles(nullptr, service); },  [&] { return new TfSecurityProfile(nullptr, service); },
        [&] { return new TfIPAddress(nullptr, service); }, [&] { return new TfHostname(nullptr, service); },
        [&] { return new TfHistory(nullptr, service); },   [&] { return new TfStatus(nullptr, service); },
        [&] { return new TfSession(nullptr, service); },   [&] { return new TfUniqueLYNX(nullptr, service); },
    };
    std::unique_ptr<TListWindow> form(makers[window]());
    // Edit dialogs opened by a double-click are closed without saving.
    TBoxAnswers boxes;
    QStringList dialogs;
    boxes.Dialogs = [&dialogs, &form](QWidget* aDialog) {
      auto* dialog = qobject_cast<QDialog*>(aDialog);
      if (!dialog || dialog == form.get()) return false;
      dialogs << dialog->objectName();
      QTimer::singleShot(0, dialog, &QDialog::reject);
      return true;
    };

    QStringList failures;
    const auto clicks = [&] {
      TGridView* grid = form->Grid();
      QWidget* viewport = grid->viewport();
      QWidget* header = grid->horizontalHeader()->viewport();
      if (form->RowCount() == 0) failures << "the window has no rows";
      const QPoint onRow = grid->visualRect(grid->model()->index(0, 1)).center();
      const QPoint belowRows(5, viewport->height() - 3);
      if (grid->indexAt(belowRows).isValid()) failures << "the point below the rows is not empty";
      const QPoint onHeader(grid->horizontalHeader()->sectionViewportPosition(1) + 5, header->height() / 2);
      // Twice over: a popup opened a second time must not reach what the first left.
      for (int round = 0; round < 2; ++round) {
        for (const auto& [widget, pos] :
             {std::pair{viewport, onRow}, std::pair{viewport, belowRows}, std::pair{header, onHeader}}) {
          if (RightClick(form->Popup(), widget, pos).isEmpty()) failures << "a popup without entries";
        }
      }
      DoubleClick(header, onHeader);
      DoubleClick(viewport, belowRows);
      DoubleClick(viewport, onRow);
      if (!form->isVisible()) failures << "the window closed";
    };
    form->resize(900, 500);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    clicks();
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, kTestPatienceMs);
    form->reject();
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u',')));
    QVERIFY2(dialogs.size() <= 1, qPrintable(dialogs.join(u',')));
  }
};

QTEST_MAIN(GridClicksTest)
#include "grid_clicks_test.moc"
