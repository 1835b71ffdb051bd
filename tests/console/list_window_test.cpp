// The behaviour every list window and edit dialog shares, seen through the groups
// window on the in-process fake service: loading and re-selection, actions that follow the
// selection, delete questions, the grid layout kept between openings, the column
// items of the popup menu, and the edit dialog's OK / OK and add new / messages.
#include "console/client/console_settings.h"
#include "console/widgets/message_boxes.h"
#include "console/windows/groups_window.h"
#include "console/app/window_openers.h"
#include "fake_console_client.h"
#include "management_test_support.h"

#include <QAction>
#include <QHeaderView>
#include <QHelpEvent>
#include <QToolTip>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;
using namespace vlm::test;

namespace {

// Replaces the selection with the given rows, counted as the grid shows them. The Rows flag
// extends column 0 to the full row, and Select adds to what is there, so the selection has to be
// cleared first.
void SelectRows(TListWindow& aWindow, const QList<int>& aRows) {
  aWindow.Grid()->clearSelection();
  for (int r : aRows) {
    aWindow.Grid()->selectionModel()->select(aWindow.Grid()->model()->index(r, 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
}

// Returns the keys in the order shown, so one comparison checks content, sort order and filter
// together.
QStringList Keys(const TListWindow& aWindow) {
  QStringList keys;
  for (int r = 0; r < aWindow.RowCount(); ++r) keys << aWindow.KeyAt(r);
  return keys;
}

}  // namespace

class ListWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;
  // Replaced before each test. The windows receive only the raw pointer, so they have to be gone
  // by then, which holds because each is a local of its test.
  std::unique_ptr<TFakeConsoleClient> FService;

  TFakeConsoleClient* Service() { return FService.get(); }
  // Gives each group the description "about" plus its name, which the quick filter and modify
  // tests rely on. A failed QCOMPARE leaves just this helper, and the calling test goes on with
  // fewer groups.
  void AddGroups(const QStringList& aNames) {
    for (const QString& n : aNames) {
      QCOMPARE(FService->AddGroup({n.toStdString(), "about " + n.toStdString()}), std::string());
    }
  }

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    // Set before any test opens a window, so layouts and positions are saved in the temporary
    // directory and not in the user's configuration.
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }
  void init() {
    // Without this a hidden column or sort order saved by one test would change the rows the next
    // one expects.
    QFile::remove(TConsoleSettings::INIFilename());
    FService = std::make_unique<TFakeConsoleClient>();
    FService->WithDefaults();
  }

  void firstLoadIsQuietAndRefreshTellsAnEmptyList() {
    TModalDriver driver;
    TfGroups w(nullptr, Service());
    w.show();
    QCOMPARE(w.RowCount(), 0);
    // Opening a window on an empty list says nothing. The same empty result is reported once the
    // user asks for it with a refresh.
    QVERIFY(driver.Texts.isEmpty());
    QVERIFY(!w.aExport->isEnabled());
    QVERIFY(!w.aDelete->isEnabled());
    QVERIFY(!w.aModify->isEnabled());
    w.aRefresh->trigger();
    QCOMPARE(driver.Texts, QStringList{"No data was returned"});
    // value(0) gives a default instead of asserting when no box was shown, so the comparison fails
    // cleanly. The other checks on driver lists do the same.
    QCOMPARE(driver.Icons.value(0), QMessageBox::Information);
    QCOMPARE(w.aRefresh->shortcut(), QKeySequence(Qt::Key_F5));
    QCOMPARE(w.aDelete->shortcut(), QKeySequence(Qt::Key_Delete));
    QCOMPARE(w.aAdd->shortcut(), QKeySequence(Qt::Key_Insert));
  }

  void actionsFollowTheSelectionAndReloadKeepsIt() {
    AddGroups({"Alpha", "beta", "Gamma"});
    TfGroups w(nullptr, Service());
    w.show();
    // Plain byte order would put the lower-case "beta" last, after "Gamma".
    QCOMPARE(Keys(w), (QStringList{"Alpha", "beta", "Gamma"}));  // by name, ignoring case
    QCOMPARE(w.Grid()->GridModel()->headerData(1, Qt::Horizontal).toString(), QString("Group Name"));
    QVERIFY(w.aExport->isEnabled());
    SelectRows(w, {1});
    QVERIFY(w.aDelete->isEnabled());
    QVERIFY(w.aModify->isEnabled());
    // Several rows can be deleted together, but only a single one can be opened for changes.
    SelectRows(w, {0, 2});
    QVERIFY(w.aDelete->isEnabled());
    QVERIFY(!w.aModify->isEnabled());
    QCOMPARE(w.SelectedKeys(), (QStringList{"Alpha", "Gamma"}));

    // A reload selects the row that was selected, found by its exact key.
    QVERIFY(w.SelectKey("beta"));
    // "Aardvark" sorts to the top and pushes "beta" from row 1 to row 2. Restoring the selection
    // by row number would select "Alpha".
    QCOMPARE(FService->AddGroup({"Aardvark", ""}), std::string());
    QVERIFY(w.LoadList());
    QCOMPARE(w.SelectedKeys(), QStringList{"beta"});
    QCOMPARE(w.RowCount(), 4);
    // The sort ignores case but the key lookup does not, so the two must not share one comparison.
    QVERIFY(!w.SelectKey("BETA"));
    // A key passed to the load takes the place of the earlier selection, which is how a newly
    // saved record can end up selected.
    QVERIFY(w.LoadList(true, QString("Gamma")));
    QCOMPARE(w.SelectedKeys(), QStringList{"Gamma"});
  }

  void deleteAsksWithTheKeyOrTheCountAndReloads() {
    AddGroups({"One", "Two", "Three", "Four"});
    TfGroups w(nullptr, Service());
    w.show();
    {
      // "No" deletes nothing; it is the default, so Enter keeps the records.
      TModalDriver driver;
      // The handler is queued before the delete because DeleteSelected does not return until its
      // message box is closed. Return is sent without choosing a button, so the default button
      // decides.
      driver.Then([](QWidget* aWidget) {
        auto* box = qobject_cast<QMessageBox*>(aWidget);
        QVERIFY(box);
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
        QTest::keyClick(box, Qt::Key_Return);
      });
      w.SelectKey("Two");
      w.DeleteSelected();
      QCOMPARE(driver.Texts, QStringList{"Are you sure you want to delete the groups Two ?"});
      QCOMPARE(driver.Icons.value(0), QMessageBox::Warning);
      QCOMPARE(driver.Buttons.value(0), QMessageBox::Yes | QMessageBox::No);
      QCOMPARE(w.RowCount(), 4);
    }
    {
      TModalDriver driver;
      driver.Answer(QMessageBox::Yes);
      w.SelectKey("Two");
      w.DeleteSelected();
      QCOMPARE(Keys(w), (QStringList{"Four", "One", "Three"}));
    }
    {
      TModalDriver driver;
      driver.Answer(QMessageBox::Yes);
      // The rows are now Four, One, Three, so 0 and 2 pick Four and Three and leave One.
      SelectRows(w, {0, 2});
      w.DeleteSelected();
      // A single record is named in the question, while several are given as a count.
      QCOMPARE(driver.Texts, QStringList{"Are you sure you want to delete the 2 selected groups?"});
      QCOMPARE(Keys(w), QStringList{"One"});
      QCOMPARE(FService->GetGroups().Count(), 1);
    }
  }

  void quickFilterKeepsMatchingRowsAndCommandsActOnThem() {
    AddGroups({"Sales north", "Sales south", "Support", "sales west"});
    TfGroups w(nullptr, Service());
    w.show();
    QCOMPARE(w.lRowCount->text(), QString("4 rows"));
    w.Grid()->sortByColumn(1, Qt::DescendingOrder);
    // Typing filters after a pause; the description ("about ...") is searched too.
    w.eQuickFilter->setText("SALES");
    // Polls while the event loop runs, because the filter starts after the typing pause and not
    // within setText.
    QTRY_COMPARE(w.RowCount(), 3);
    QCOMPARE(Keys(w), (QStringList{"sales west", "Sales south", "Sales north"}));
    QCOMPARE(w.lRowCount->text(), QString("3 of 4 rows"));
    // No group name contains this text, so the match has to come from the description.
    w.eQuickFilter->setText("about sup");
    w.ApplyQuickFilter();
    QCOMPARE(Keys(w), QStringList{"Support"});
    // A hidden column is not searched.
    w.Grid()->SetColumnVisible(2, false);
    // Hiding the column filters again by itself: the row disappears without another call to
    // ApplyQuickFilter.
    QCOMPARE(w.RowCount(), 0);
    w.Grid()->SetColumnVisible(2, true);

    // Selection, delete and export act on the rows shown, in their order.
    w.eQuickFilter->setText("sales");
    w.ApplyQuickFilter();
    // Row 1 is counted among the filtered, descending rows, where it is "Sales south". Taken as a
    // model row it would be another group, and the delete below would remove that one.
    SelectRows(w, {1});
    QCOMPARE(w.SelectedKeys(), QStringList{"Sales south"});
    QCOMPARE(w.Grid()->RowSource()(3)->value(1), QString("Sales north"));
    // The row source counts from 1 and ends with the rows shown. Position 4 is empty although the
    // model holds a fourth group, so an export leaves out filtered rows.
    QVERIFY(!w.Grid()->RowSource()(4));
    {
      TModalDriver driver;
      driver.Answer(QMessageBox::Yes);
      w.DeleteSelected();
      QCOMPARE(driver.Texts, QStringList{"Are you sure you want to delete the groups Sales south ?"});
    }
    QCOMPARE(Keys(w), (QStringList{"sales west", "Sales north"}));
    // The reload after the delete keeps the filter: three groups remain and "Support" is still
    // hidden.
    QCOMPARE(w.lRowCount->text(), QString("2 of 3 rows"));
    QCOMPARE(FService->GetGroups().Count(), 3);

    // Enter in the filter goes to the rows without closing the window; Escape clears it.
    QTest::keyClick(w.eQuickFilter, Qt::Key_Return);
    QVERIFY(w.isVisible());
    QCOMPARE(w.SelectedKeys(), QStringList{"sales west"});
    QTest::keyClick(w.eQuickFilter, Qt::Key_Escape);
    QVERIFY(w.isVisible());
    QCOMPARE(w.RowCount(), 3);
    QCOMPARE(w.lRowCount->text(), QString("3 rows"));
  }

  void frozenColumnsFollowTheGrid() {
    AddGroups({"a1", "b2"});
    TfGroups w(nullptr, Service());
    w.show();
    TGridView* grid = w.Grid();
    QTableView* frozen = grid->FrozenView();
    // The row number and the first visible column after it stay in place when the grid scrolls
    // sideways.
    QCOMPARE(grid->FrozenColumns(), (QList<int>{0, 1}));
    QVERIFY(!frozen->isColumnHidden(1));
    QVERIFY(frozen->isColumnHidden(2));
    QCOMPARE(frozen->columnWidth(1), grid->columnWidth(1));
    // One shared selection model means a row selected in either view is selected in both, with
    // nothing to synchronise.
    QCOMPARE(frozen->selectionModel(), grid->selectionModel());
    // The first column shown after the row number is the one that stays.
    grid->horizontalHeader()->moveSection(2, 1);
    QCOMPARE(grid->FrozenColumns(), (QList<int>{0, 2}));
    QVERIFY(frozen->isColumnHidden(1));
    // With column 2 hidden, the next visible column takes over the frozen place.
    grid->SetColumnVisible(2, false);
    QCOMPARE(grid->FrozenColumns(), (QList<int>{0, 1}));
    // Sorting from the frozen header sorts the grid.
    grid->horizontalHeader()->moveSection(grid->horizontalHeader()->visualIndex(1), 1);
    QCOMPARE(grid->SortColumn(), 1);
    const bool ascending = grid->SortAscending();
    // Aims at the middle of the header section, because a press near its edge would start a resize
    // instead of a sort.
    const int x = frozen->horizontalHeader()->sectionViewportPosition(1) + frozen->columnWidth(1) / 2;
    QTest::mouseClick(frozen->horizontalHeader()->viewport(), Qt::LeftButton, {}, QPoint(x, 5));
    QCOMPARE(grid->SortColumn(), 1);
    QCOMPARE(grid->SortAscending(), !ascending);
    // The click flips the direction, so the order expected depends on the direction read before
    // it.
    QCOMPARE(Keys(w), ascending ? (QStringList{"b2", "a1"}) : (QStringList{"a1", "b2"}));
    QCOMPARE(frozen->horizontalHeader()->sortIndicatorSection(), 1);
    QCOMPARE(frozen->horizontalHeader()->sortIndicatorOrder(), grid->horizontalHeader()->sortIndicatorOrder());
  }

  void gridLayoutAndSortAreKeptBetweenOpenings() {
    AddGroups({"a1", "b2", "c3"});
    {
      TfGroups w(nullptr, Service());
      w.show();
      QHeaderView* header = w.Grid()->horizontalHeader();
      // Resized before it is hidden, because a hidden section reports a width of 0. The saved
      // layout has to carry the 333 for the time the column is shown again.
      header->resizeSection(2, 333);
      w.Grid()->SetColumnVisible(2, false);
      w.Grid()->sortByColumn(1, Qt::DescendingOrder);
      QCOMPARE(Keys(w), (QStringList{"c3", "b2", "a1"}));
      w.accept();
    }
    QString state;
    int sortCol = 0;
    // Both variables start with the opposite of what is expected, so a read that leaves them alone
    // cannot pass.
    bool sortAsc = true;
    // Read through a new settings object, which shows that accept stored the layout under the
    // window's name and not just in memory.
    TConsoleSettings().GetStringGrid("fGroups.sGroups", state, sortCol, sortAsc);
    QCOMPARE(state.section('#', 0, 0), QString("3"));
    QCOMPARE(sortCol, 1);
    QVERIFY(!sortAsc);
    QVERIFY(!TConsoleSettings().ReadFormPos("fGroups").isEmpty());

    TfGroups again(nullptr, Service());
    again.show();
    QVERIFY(!again.Grid()->IsColumnVisible(2));
    QCOMPARE(Keys(again), (QStringList{"c3", "b2", "a1"}));
    again.Grid()->SetColumnVisible(2, true);
    // The column was hidden when the layout was saved and restored, yet it comes back with its
    // earlier width.
    QCOMPARE(again.Grid()->horizontalHeader()->sectionSize(2), 333);
  }

  void popupHasOneColumnItemPerColumnExceptRow() {
    TfGroups w(nullptr, Service());
    w.show();
    QStringList captions;
    for (QAction* a : w.Popup()->actions()) {
      QVERIFY(a->isCheckable());
      QVERIFY(a->isChecked());
      captions << a->text();
    }
    QCOMPARE(captions, (QStringList{"Group Name", "Description"}));
    // The menu leaves out the row number, so item 1 is Description, which is column 2 in the grid.
    w.Popup()->actions().at(1)->setChecked(false);
    QVERIFY(!w.Grid()->IsColumnVisible(2));
  }

  void addAndModifyGoThroughTheDialogAndSelectTheSavedKey() {
    AddGroups({"Existing"});
    TfGroups w(nullptr, Service());
    w.show();
    TModalDriver driver;
    // Queued first because AddClicked runs the dialog modally. The handler fills in the fields
    // while that call is still waiting.
    driver.Dialog<TfAddGroup>([](TfAddGroup& d) {
      QVERIFY(!d.ModifyMode());
      QVERIFY(!d.eName->isReadOnly());
      QCOMPARE(d.windowTitle(), QString("Groups"));
      d.eName->setText("Newcomer");
      d.eDescription->setText("fresh");
      d.bOK->click();
    });
    w.AddClicked();
    QCOMPARE(w.SelectedKeys(), QStringList{"Newcomer"});

    driver.Dialog<TfAddGroup>([](TfAddGroup& d) {
      QVERIFY(d.ModifyMode());
      // The name is the key the record is saved under, so modifying locks it and leaves the
      // description open.
      QVERIFY(d.eName->isReadOnly());
      QCOMPARE(d.eName->text(), QString("Existing"));
      QCOMPARE(d.eDescription->text(), QString("about Existing"));
      d.eDescription->setText("changed");
      d.bOK->click();
    });
    w.SelectKey("Existing");
    w.ModifyClicked();
    QCOMPARE(w.SelectedKeys(), QStringList{"Existing"});
    // "Existing" sorts before "Newcomer" and is shown in row 0. SourceRow turns that into the
    // model's row, and the record there must already hold the new description.
    QCOMPARE(w.Model()->Record(w.Grid()->SourceRow(0)).Description, std::string("changed"));

    // Enter on the grid opens the selected row too, and the window stays open.
    driver.Dialog<TfAddGroup>([](TfAddGroup& d) {
      QCOMPARE(d.eName->text(), QString("Existing"));
      d.reject();
    });
    w.Grid()->setFocus();
    QTest::keyClick(w.Grid(), Qt::Key_Return);
    QVERIFY(w.isVisible());
    // A dialog's result stays 0 until it is accepted, so this shows that Return went to the row
    // and did not close the window as OK.
    QCOMPARE(w.result(), 0);
    // Nothing pending means each queued dialog really appeared. An empty Unexpected list means
    // that no other one did.
    QCOMPARE(driver.Pending(), size_t(0));
    QVERIFY(driver.Unexpected.isEmpty());
  }

  void dialogMessagesKeepItOpenAndAddNewClearsForTheNext() {
    AddGroups({"Taken"});
    TModalDriver driver;
    // An empty record opens the dialog for adding. OKClicked and AddNewClicked are called directly
    // to see whether they report a save.
    TfAddGroup d(nullptr, Service(), GroupStructRecord{});
    d.show();
    // Names are compared without case for duplicates, so "TAKEN" collides with "Taken".
    d.eName->setText("TAKEN");
    d.eDescription->setText("kept");
    QVERIFY(!d.OKClicked());
    QCOMPARE(driver.Texts, QStringList{"Duplicate groupname: TAKEN"});
    QCOMPARE(driver.Icons.value(0), QMessageBox::Critical);
    QVERIFY(d.isVisible());
    QCOMPARE(d.eDescription->text(), QString("kept"));
    // Changed names the last record saved. It stays empty after a refused save, so the list has no
    // new key to select.
    QVERIFY(d.Changed().isEmpty());

    d.eName->setText("");
    QVERIFY(!d.AddNewClicked());
    QCOMPARE(driver.Texts.value(1), QString("Group name cannot be blank."));

    d.eName->setText("First");
    // Add new saves like OK but keeps the dialog open with empty fields. The key it saved remains
    // in Changed until the next save replaces it.
    QVERIFY(d.AddNewClicked());
    QCOMPARE(d.eName->text(), QString());
    QCOMPARE(d.eDescription->text(), QString());
    QVERIFY(!d.eName->isReadOnly());
    QCOMPARE(d.Changed(), QString("First"));
    d.eName->setText("Second");
    QVERIFY(d.OKClicked());
    QVERIFY(!d.isVisible());
    QCOMPARE(d.Changed(), QString("Second"));
    // Taken, First and Second: neither the duplicate nor the blank name was stored.
    QCOMPARE(FService->GetGroups().Count(), 3);
  }

  // A failure is told with the service's text in one error box; a call cancelled from
  // its wait or lost with the connection (told once already) shows no box, and the
  // window or dialog stays usable.
  void failuresAreToldOnceAndAbandonedCallsNotAtAll() {
    AddGroups({"Kept", "Other"});
    TfGroups w(nullptr, Service());
    w.show();
    TModalDriver driver;
    const std::string locked = TFakeConsoleClient::ServiceError("database is locked");
    FService->FailNext("GetGroups", locked);
    QVERIFY(!w.LoadList());
    QCOMPARE(driver.Texts, QStringList{QString::fromStdString(locked)});
    QCOMPARE(driver.Icons.value(0), QMessageBox::Critical);
    FService->AbandonNext("GetGroups");
    QVERIFY(!w.LoadList(true));
    QCOMPARE(driver.Texts.size(), 1);
    // A failure or abandonment set up on the service applies to one call, so this load succeeds
    // and finds both groups.
    QVERIFY(w.LoadList());
    QCOMPARE(w.RowCount(), 2);

    // Delete: the question, then nothing more.
    w.SelectKey("Kept");
    driver.Answer(QMessageBox::Yes);
    FService->AbandonNext("DeleteGroup");
    w.aDelete->trigger();
    // The first load error plus this question make two texts. The abandoned delete adds none, and
    // the group is still there.
    QCOMPARE(driver.Texts.size(), 2);
    QVERIFY(FService->FindGroup("Kept"));
    driver.Answer(QMessageBox::Yes);
    FService->FailNext("DeleteGroup", locked);
    w.aDelete->trigger();
    // mid(2) skips the load error and the first question, leaving the second question and the
    // error that answered it.
    QCOMPARE(driver.Texts.mid(2),
             (QStringList{"Are you sure you want to delete the groups Kept ?", QString::fromStdString(locked)}));

    // The edit dialog keeps what was typed after an abandoned save.
    driver.Dialog<TfAddGroup>([&](TfAddGroup& d) {
      d.eName->setText("Newcomer");
      // Uses up the abandonment on the first attempt, so the click on OK below saves the same
      // typed name without entering it again.
      FService->AbandonNext("AddGroup");
      QVERIFY(!d.OKClicked());
      QVERIFY(d.isVisible());
      QCOMPARE(d.eName->text(), QString("Newcomer"));
      d.bOK->click();
    });
    w.aAdd->trigger();
    // The count has not moved since the failed delete: neither the abandoned save nor the
    // successful one shows a box.
    QCOMPARE(driver.Texts.size(), 4);
    QCOMPARE(w.SelectedKeys(), QStringList{"Newcomer"});
    QVERIFY(driver.Unexpected.isEmpty());
  }

  // A user who is not an administrator sees the list; what changes records is disabled
  // with a tooltip saying why.
  void nonAdministratorCannotChangeRecords() {
    AddGroups({"Seen"});
    TfGroups w(nullptr, Service());
    w.show();
    // The right is withdrawn with the window already open, so the new selection below is what
    // makes the actions check it again.
    FService->Admin = false;
    w.SelectKey("Seen");
    for (QAction* action : {w.aAdd, w.aModify, w.aDelete}) {
      QVERIFY(!action->isEnabled());
      QCOMPARE(action->toolTip(), AdministratorOnlyHint());
    }
    // Exporting changes no records, so it stays available.
    QVERIFY(w.aExport->isEnabled());
  }

  void mainWindowHookOpensEachListWindowWhileLoggedIn_data() {
    // The window is passed as an int, a type QtTest can store as it is, and is cast back to the
    // enum in the test.
    QTest::addColumn<int>("window");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::newRow("users") << int(TConsoleWindow::Users) << "fUsers"
                           << "Users";
    QTest::newRow("groups") << int(TConsoleWindow::Groups) << "fGroups"
                            << "Groups";
    QTest::newRow("profiles") << int(TConsoleWindow::Profiles) << "fProfiles"
                              << "Profiles";
    QTest::newRow("security") << int(TConsoleWindow::SecurityProfiles) << "fSecurityProfile"
                              << "Security Profile";
    QTest::newRow("ip") << int(TConsoleWindow::IPAddresses) << "fIPAddress"
                        << "IP Addresses";
    QTest::newRow("hostnames") << int(TConsoleWindow::Hostnames) << "fHostname"
                               << "Hostnames";
    QTest::newRow("audit") << int(TConsoleWindow::Audit) << "fAudit"
                           << "Audit Trail";
  }
  void mainWindowHookOpensEachListWindowWhileLoggedIn() {
    QFETCH(int, window);
    QFETCH(QString, name);
    QFETCH(QString, caption);
    TModalDriver driver;
    // OpenConsoleWindow returns when the window closes, so the handler checks the name and caption
    // and then accepts it. Otherwise the call would keep waiting.
    driver.Then([&](QWidget* aWindow) {
      QCOMPARE(aWindow->objectName(), name);
      QCOMPARE(aWindow->windowTitle(), caption);
      qobject_cast<QDialog*>(aWindow)->accept();
    });
    const TOpenWindowResult opened = OpenConsoleWindow(static_cast<TConsoleWindow>(window), nullptr, Service());
    QVERIFY(opened.Opened);
    QVERIFY(!opened.ServiceRestarted);
    QCOMPARE(driver.Pending(), size_t(0));
    // The pointer is null but typed, standing for a console that is not logged in. Opening has to
    // report failure without showing a window.
    IConsoleClient* none = nullptr;
    QVERIFY(!OpenConsoleWindow(static_cast<TConsoleWindow>(window), nullptr, none).Opened);
    QVERIFY(driver.Unexpected.isEmpty());
  }

  void groupHintListsUsersAndProfiles() {
    AddGroups({"Staff"});
    TFakeConsoleClient& c = *FService;
    // One user more than the hint names, so the list has to be cut off after five and end in dots
    // while the count still says 6.
    for (int i = 1; i <= 6; ++i) {
      const std::string user = "hintuser" + std::to_string(i);
      UserStructRecord u;
      u.Username = user;
      u.SecurityProfile = "AllAccess";
      QCOMPARE(c.AddUser(u), std::string());
      QCOMPARE(c.AddUserToGroup(user, "Staff"), std::string());
    }
    TfGroups w(nullptr, Service());
    w.show();
    const QString hint = w.KeyHint("Staff");
    QVERIFY2(hint.startsWith("There are 6 users in this group: "), qPrintable(hint));
    QVERIFY(hint.contains(", ...\r\nThere are no profiles in this group."));
    QCOMPARE(hint.count(", "), 5);  // five names, then ", ..."
    // The hint shows over the names only.
    const QRect name = w.Grid()->visualRect(w.Grid()->model()->index(0, 1));
    // The event carries its position twice, relative to the viewport and on the screen. It is sent
    // straight to the viewport, so the hint can be compared at once without waiting for a hover.
    QHelpEvent over(QEvent::ToolTip, name.center(), w.Grid()->viewport()->mapToGlobal(name.center()));
    QCoreApplication::sendEvent(w.Grid()->viewport(), &over);
    QCOMPARE(QToolTip::text(), hint);
    // Cleared so that a tooltip seen after the second event cannot be left over from the first.
    QToolTip::hideText();
    const QRect description = w.Grid()->visualRect(w.Grid()->model()->index(0, 2));
    QHelpEvent beside(QEvent::ToolTip, description.center(), w.Grid()->viewport()->mapToGlobal(description.center()));
    QCoreApplication::sendEvent(w.Grid()->viewport(), &beside);
    // Qt hides tooltips through a timer, so the check repeats until the limit is reached.
    QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), kTestPatienceMs);

    for (int i = 1; i <= 6; ++i) c.DeleteUser("hintuser" + std::to_string(i));
    // The list has not been reloaded since the users were deleted, so the hint must be built from
    // the service's data when it is asked for.
    QCOMPARE(w.KeyHint("Staff"), QString("There are no users in this group.\r\nThere are no profiles in this group."));
  }
};

// Generates main with the widget application the tests need. The moc include has to follow the
// class, since its Q_OBJECT code is compiled as part of this source.
QTEST_MAIN(ListWindowTest)
#include "list_window_test.moc"
