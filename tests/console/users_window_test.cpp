// The users window and the user dialog on the in-process fake service: the grid, groups
// through the dialog and the popup commands, security profiles that disappear
// meanwhile, and the hints; the password rules of the dialog end in real logins of a
// real service.
#include "console/client/console_settings.h"
#include "console/widgets/group_check_list.h"
#include "console/windows/groups_window.h"
#include "console/windows/security_profiles_window.h"
#include "console/windows/users_window.h"
#include "fake_console_client.h"
#include "management_test_support.h"

#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;
using namespace vlm::test;

// Each test gets a fresh fake service in init() and drives the windows against it, then compares
// the fake's own records with what the window showed. The password test alone uses a real service.
// Window methods that open a dialog or a box block until it closes, so the answers are always
// queued in a TModalDriver beforehand.
class UsersWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;
  // Owns the fake that the windows point to. init() replaces it, which is possible because the
  // windows are locals of the test before and already gone.
  std::unique_ptr<TFakeConsoleClient> FFake;
  // Started by the first row of the password test and kept for the other rows, so users left there
  // by one row are still present in the next.
  std::unique_ptr<TServiceLogin> FService;  // the real one, for the round trip

  TFakeConsoleClient& C() { return *FFake; }
  TFakeConsoleClient* Service() { return FFake.get(); }

  // A copy of the record as the service has it now. An unknown name gives a blank record, so the
  // comparison in the test fails instead of a null pointer being read.
  UserStructRecord User(const std::string& aName) {
    const UserStructRecord* user = C().FindUser(aName);
    return user ? *user : UserStructRecord{};
  }
  void AddUser(const std::string& aName, const std::string& aPassword = "", const std::string& aProfile = "AllAccess") {
    UserStructRecord u;
    u.Username = aName;
    u.ClearPassword = aPassword;
    u.SecurityProfile = aProfile;
    // The service answers with an error text, and an empty one means success. This QCOMPARE leaves
    // only the helper; the test is marked as failed but goes on.
    QCOMPARE(C().AddUser(u), std::string());
  }
  void AddGroup(const std::string& aName, const std::string& aDescription = "") {
    QCOMPARE(C().AddGroup({aName, aDescription}), std::string());
  }
  void SelectUsers(TfUsers& aWindow, const QStringList& aKeys) { aWindow.SelectKeys(aKeys); }

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }
  void cleanupTestCase() { FService.reset(); }
  // Runs before each test and each data row. The settings file goes as well, so that nothing a
  // window saved in one test shapes the next.
  void init() {
    QFile::remove(TConsoleSettings::INIFilename());
    FFake = std::make_unique<TFakeConsoleClient>();
    FFake->WithDefaults();
    QVERIFY(FFake->Login("admin", "").Success);
  }

  void gridShowsTheUsersWithoutClearPasswordsAndEmptyNeverLoggedIn() {
    AddUser("zoe", "secret");
    TfUsers w(nullptr, Service());
    w.show();
    QCOMPARE(w.windowTitle(), QString("Users"));
    QStringList headers;
    for (int c = 0; c < w.Model()->columnCount(); ++c) headers << w.Model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers, (QStringList{"Row", "Username", "Description", "Hashed Password", "Roles", "Security Profile",
                                   "Last Login", "Last I.P. Address"}));
    // The admin from the fake's defaults and zoe.
    QCOMPARE(w.RowCount(), 2);
    QCOMPARE(w.KeyAt(0), QString("admin"));
    // The grid can show rows in another order than the model holds them. Cell() wants the model's
    // row, so the second visible row is translated first.
    const int zoe = w.Grid()->SourceRow(1);
    QCOMPARE(w.Model()->Cell(zoe, 3).Text, QString::fromStdString(User("zoe").MD5Password));
    // An MD5 has 16 bytes, which makes 32 hex digits; "secret" in clear would have 6 characters.
    QCOMPARE(w.Model()->Cell(zoe, 3).Text.size(), 32);
    QCOMPARE(w.Model()->Cell(zoe, 6).Text, QString());                    // never logged in
    QVERIFY(!w.Model()->Cell(w.Grid()->SourceRow(0), 6).Text.isEmpty());  // admin is logged in now
  }

  void passwordBoxRulesEndInRealLogins_data() {
    QTest::addColumn<QString>("box");          // what the box holds at OK ("=" the hash as shown)
    QTest::addColumn<QString>("loginWith");    // a password that must work afterwards
    QTest::addColumn<QString>("refusedWith");  // one that must not
    // The box shows the hash, so leaving it alone must not turn the hash into the new password. An
    // empty password has to stay refused.
    QTest::newRow("unchanged keeps the password") << "="
                                                  << "old-pass"
                                                  << "";
    QTest::newRow("new text replaces it") << "n3w-Pass"
                                          << "n3w-Pass"
                                          << "old-pass";
    // Here the empty text is the login that must work: emptying the box leaves a user without a
    // password.
    QTest::newRow("emptied box removes it") << ""
                                            << ""
                                            << "old-pass";
  }
  // The round trip of the users window: the dialog's rules as the real service stores
  // and checks them.
  void passwordBoxRulesEndInRealLogins() {
    QFETCH(QString, box);
    QFETCH(QString, loginWith);
    QFETCH(QString, refusedWith);
    if (!FService) FService = std::make_unique<TServiceLogin>();
    TClientDataModule& service = FService->Client();
    // The result is ignored on purpose: the first row finds no such user, and later rows find the
    // one whose password the row before changed.
    service.DeleteUser("pwuser");
    UserStructRecord added;
    added.Username = "pwuser";
    added.ClearPassword = "old-pass";
    added.SecurityProfile = "AllAccess";
    QCOMPARE(service.AddUser(added), std::string());
    // Asks the service anew at each call, so the same lambda serves for the state before and after
    // the dialog.
    const auto user = [&] {
      for (const UserStructRecord& u : service.GetUsers()) {
        if (u.Username == "pwuser") return u;
      }
      return UserStructRecord{};
    };
    const std::string oldHash = user().MD5Password;
    TfUsers w(nullptr, FService->ClientPtr());
    w.show();
    QVERIFY(w.SelectKey("pwuser"));

    TModalDriver driver;
    // Registered before ModifyClicked(), which does not return until the dialog is closed. The
    // steps inside run while it is open.
    driver.Dialog<TfAddUser>([&](TfAddUser& d) {
      QVERIFY(d.ModifyMode());
      QCOMPARE(d.lPassword->text(), QString("Hashed Password"));
      QCOMPARE(d.ePassword->text(), QString::fromStdString(oldHash));
      QCOMPARE(d.SelectedSecurityProfile(), QString("AllAccess"));
      if (box != "=") d.ePassword->setText(box);
      // Changed in each row, so that the row with the untouched password also has something to
      // save; the description found afterwards shows that the save took place.
      d.eDescription->setText("described");
      d.bOK->click();
    });
    w.ModifyClicked();
    QVERIFY(driver.Texts.isEmpty());
    QCOMPARE(w.SelectedKeys(), QStringList{"pwuser"});
    const UserStructRecord after = user();
    QCOMPARE(after.Description, std::string("described"));
    // An equal hash is expected only where the box was left alone. For the other rows the two
    // logins below are the proof.
    if (box == "=") QCOMPARE(after.MD5Password, oldHash);
    QVERIFY(FService->CanLogin("pwuser", loginWith.toStdString()));
    QVERIFY(!FService->CanLogin("pwuser", refusedWith.toStdString()));
  }

  void addDialogAddsTheUserWithHisGroups() {
    AddGroup("Sales", "the sales team");
    AddGroup("Support");
    TfUsers w(nullptr, Service());
    w.show();
    TModalDriver driver;
    driver.Dialog<TfAddUser>([](TfAddUser& d) {
      QVERIFY(!d.ModifyMode());
      QCOMPARE(d.lPassword->text(), QString("Password"));
      QCOMPARE(d.ePassword->text(), QString());
      // No profile is chosen in advance for a new user, so the test has to pick one before OK.
      QCOMPARE(d.cbSecurityProfile->currentIndex(), -1);
      QCOMPARE(d.lvGroups->Groups(), (QStringList{"Sales", "Support"}));
      QCOMPARE(d.lvGroups->Find("Sales")->text(1), QString("the sales team"));
      QCOMPARE(d.cbRoles->itemText(0), QString("admin"));
      d.eName->setText("newbie");
      d.eDescription->setText("a new user");
      d.ePassword->setText("pa55");
      // The roles box accepts free text, while the security profile is picked from the list by its
      // index.
      d.cbRoles->setEditText("admin");
      d.cbSecurityProfile->setCurrentIndex(d.cbSecurityProfile->findText("AllAccess"));
      d.lvGroups->SetChecked("Support", true);
      d.bOK->click();
    });
    w.AddClicked();
    QVERIFY(driver.Texts.isEmpty());
    QCOMPARE(w.SelectedKeys(), QStringList{"newbie"});
    const UserStructRecord u = User("newbie");
    QCOMPARE(u.Roles, std::string("admin"));
    QCOMPARE(u.SecurityProfile, std::string("AllAccess"));
    QCOMPARE(C().UsersGroups("newbie").Items(), std::vector<std::string>{"Support"});
    // Checks the password itself and not just the record, since the service stores a hash of it.
    QVERIFY(C().Accepts("newbie", "pa55"));
  }

  void modifyDialogChangesExactlyTheGroupLinksThatChanged() {
    AddUser("linked");
    AddGroup("A");
    AddGroup("B");
    AddGroup("C");
    QCOMPARE(C().AddUserToGroup("linked", "A"), std::string());
    QCOMPARE(C().AddUserToGroup("linked", "B"), std::string());
    TfAddUser d(nullptr, Service());
    TfUsers w(nullptr, Service());
    w.show();
    w.SelectKey("linked");
    // The dialog is opened with the record from the window's selected row and saved by a direct
    // call, so no modal loop runs in this test.
    d.Open(w.RowUser(w.SelectedSourceRows().at(0)));
    QCOMPARE(d.lvGroups->CheckedGroups(), (QStringList{"A", "B"}));
    d.lvGroups->SetChecked("B", false);
    d.lvGroups->SetChecked("C", true);
    QCOMPARE(d.Save(), QString());
    // From A and B to A and C: the link to B was removed, C was added and A left alone.
    QCOMPARE(Sorted(C().UsersGroups("linked").Items()), (std::vector<std::string>{"A", "C"}));
    // Saving again sends nothing that fails: the dialog knows the links it made.
    QCOMPARE(d.Save(), QString());
    QCOMPARE(Sorted(C().UsersGroups("linked").Items()), (std::vector<std::string>{"A", "C"}));
  }

  void groupDeletedMeanwhileIsReportedAndTheUserExistsWithTheOther() {
    AddGroup("Kept");
    AddGroup("Doomed");
    TfAddUser d(nullptr, Service());
    // A blank record opens the dialog for adding a user.
    d.Open(UserStructRecord{});
    d.eName->setText("halfway");
    d.cbSecurityProfile->setCurrentIndex(d.cbSecurityProfile->findText("AllAccess"));
    d.lvGroups->SetChecked("Kept", true);
    d.lvGroups->SetChecked("Doomed", true);
    // Another console deletes one of the groups while the dialog is open.
    QVERIFY(C().DeleteGroup("Doomed"));

    TModalDriver driver;
    d.show();
    // The user is added first and then linked to the groups, so a missing group fails when the
    // user already exists. OK reports false and the dialog stays open.
    QVERIFY(!d.OKClicked());
    QCOMPARE(driver.Texts.size(), 1);
    QVERIFY2(driver.Texts[0].startsWith("Unable to add halfway to the group Doomed: "), qPrintable(driver.Texts[0]));
    QVERIFY(d.isVisible());
    // The name is locked from now on: the user exists, and the next OK has to change this user,
    // not add another.
    QVERIFY(d.eName->isReadOnly());
    QCOMPARE(d.Changed(), QString("halfway"));
    QCOMPARE(User("halfway").Username, std::string("halfway"));
    // The failure for Doomed did not stop the link to Kept.
    QCOMPARE(C().UsersGroups("halfway").Items(), std::vector<std::string>{"Kept"});

    // A second OK changes the user now and reports only the group that is gone.
    const QString second = d.Save();
    QVERIFY2(second.startsWith("Unable to add halfway to the group Doomed: "), qPrintable(second));
    // One line break means one message: neither the existing user nor the link to Kept was
    // reported.
    QCOMPARE(second.count("\r\n"), 1);
    // This link was never made, so clearing the tick leaves nothing to send for it and OK
    // succeeds.
    d.lvGroups->SetChecked("Doomed", false);
    QVERIFY(d.OKClicked());
    QCOMPARE(C().UsersGroups("halfway").Items(), std::vector<std::string>{"Kept"});
  }

  void deletedSecurityProfileLeavesNoSelectionAndTheServiceSaysWhy() {
    QCOMPARE(C().AddSecurityProfile({"Temp", "temporary"}), std::string());
    AddUser("sp-user", "", "AllAccess");
    TfAddUser d(nullptr, Service());
    d.Open(User("sp-user"));
    d.cbSecurityProfile->setCurrentIndex(d.cbSecurityProfile->findText("Temp"));
    QCOMPARE(d.SelectedSecurityProfile(), QString("Temp"));
    QVERIFY(C().DeleteSecurityProfile("Temp"));
    // The chosen profile is no longer in the list. The selection becomes empty and does not slip
    // to a neighbouring entry, which could give the user rights nobody picked.
    d.ReloadSecurityProfiles();
    QCOMPARE(d.cbSecurityProfile->currentIndex(), -1);
    QCOMPARE(d.SelectedSecurityProfile(), QString());
    // The dialog passes on the missing choice and shows the service's answer. The stored user
    // keeps the old profile.
    const QString message = d.Save();
    QVERIFY2(message.startsWith("Error: "), qPrintable(message));
    QCOMPARE(User("sp-user").SecurityProfile, std::string("AllAccess"));
  }

  void newGroupAndSecurityProfileButtonsReloadTheLists() {
    AddGroup("Old");
    TfAddUser d(nullptr, Service());
    d.Open(UserStructRecord{});
    // Ticked and not saved, so the reload after the new group has to carry this over from the old
    // list.
    d.lvGroups->SetChecked("Old", true);
    d.cbSecurityProfile->setCurrentIndex(d.cbSecurityProfile->findText("AllAccess"));
    d.show();
    TModalDriver driver;
    driver.Dialog<TfAddGroup>([](TfAddGroup& g) {
      g.eName->setText("Fresh");
      g.bOK->click();
    });
    d.NewGroupClicked();
    // The list is in order of name, so the new group comes first, and it arrives without a tick.
    QCOMPARE(d.lvGroups->Groups(), (QStringList{"Fresh", "Old"}));
    QVERIFY(d.lvGroups->IsChecked("Old"));
    QVERIFY(!d.lvGroups->IsChecked("Fresh"));

    driver.Dialog<TfAddSecurityProfile>([](TfAddSecurityProfile& p) {
      QVERIFY(!p.ModifyMode());
      p.eName->setText("Restricted");
      p.bOK->click();
    });
    d.NewSecurityProfileClicked();
    // AllAccess and the new Restricted. The new profile is offered but not selected; the earlier
    // choice stays.
    QCOMPARE(d.cbSecurityProfile->count(), 2);
    QCOMPARE(d.SelectedSecurityProfile(), QString("AllAccess"));

    // A group deleted meanwhile leaves the list at the next reload.
    QVERIFY(C().DeleteGroup("Old"));
    d.ReloadGroups();
    QCOMPARE(d.lvGroups->Groups(), QStringList{"Fresh"});
  }

  void addToGroupPopupSkipsUsersAlreadyInTheGroup() {
    AddGroup("Team", "the team");
    AddUser("u1");
    AddUser("u2");
    QCOMPARE(C().AddUserToGroup("u1", "Team"), std::string());
    TfUsers w(nullptr, Service());
    w.show();
    // The popup offers the group with its description.
    QMenu* add = w.Popup()->findChild<QMenu*>("miAddToGroup");
    QVERIFY(add);
    QCOMPARE(add->actions().at(0)->text(), QString("Team (the team)"));
    QVERIFY(w.Popup()->findChild<QMenu*>("miChangeSecurityProfile"));

    TModalDriver driver;
    SelectUsers(w, {"u1", "u2"});
    add->actions().at(0)->trigger();
    // u1 is in the group already. That no box came up shows it was passed over without an error,
    // while u2 was added.
    QVERIFY(driver.Texts.isEmpty());
    QCOMPARE(C().UsersGroups("u2").Items(), std::vector<std::string>{"Team"});

    QMenu* remove = w.Popup()->findChild<QMenu*>("miRemoveFromGroup");
    // No new selection is made here: both users are still selected after the first command, and
    // both are removed.
    remove->actions().at(0)->trigger();
    QVERIFY(driver.Texts.isEmpty());
    QVERIFY(C().UsersGroups("u1").Items().empty());
    QVERIFY(C().UsersGroups("u2").Items().empty());
  }

  void changeSecurityProfileKeepsPasswordsAndAbortOrIgnoreEndTheBoxes() {
    QCOMPARE(C().AddSecurityProfile({"Limited", ""}), std::string());
    AddUser("s1", "pw1");
    AddUser("s2", "pw2");
    AddUser("s3", "pw3", "Limited");
    TfUsers w(nullptr, Service());
    w.show();
    SelectUsers(w, {"s1", "s2", "s3"});
    w.ChangeSelectedSecurityProfile("limited");  // s3 has it already (ignoring case)
    // The name is stored as it was passed, in lower case. For s3 "Limited" already counts as the
    // same profile.
    QCOMPARE(User("s1").SecurityProfile, std::string("limited"));
    QCOMPARE(User("s2").SecurityProfile, std::string("limited"));
    // The users were saved with another profile, and their passwords still have to work
    // afterwards.
    QVERIFY(C().Accepts("s1", "pw1"));
    QVERIFY(C().Accepts("s2", "pw2"));

    // A profile that another console deleted fails for every user.
    SelectUsers(w, {"s1", "s2", "s3"});
    {
      TModalDriver driver;
      driver.Answer(QMessageBox::Abort);
      w.ChangeSelectedSecurityProfile("Vanished");
      // Three users are selected and one box came up: Abort ended the command at s1.
      QCOMPARE(driver.Texts.size(), 1);
      QVERIFY2(driver.Texts[0].startsWith("Unable to change security profile for s1 to Vanished: "),
               qPrintable(driver.Texts[0]));
      QCOMPARE(driver.Buttons[0], QMessageBox::Ok | QMessageBox::Abort | QMessageBox::Ignore);
    }
    SelectUsers(w, {"s1", "s2", "s3"});
    {
      TModalDriver driver;
      driver.Answer(QMessageBox::Ignore);
      w.ChangeSelectedSecurityProfile("Vanished");
      // Ignore also leaves it at the first box, though the profile is missing for all three users.
      QCOMPARE(driver.Texts.size(), 1);
    }
    SelectUsers(w, {"s1", "s2", "s3"});
    {
      TModalDriver driver;  // OK goes on to the next user
      w.ChangeSelectedSecurityProfile("Vanished");
      QCOMPARE(driver.Texts.size(), 3);
    }
  }

  void userHintListsFiveGroupsAndTheProfiles() {
    AddUser("member");
    for (int i = 1; i <= 7; ++i) {
      const std::string g = "G" + std::to_string(i);
      AddGroup(g);
      QCOMPARE(C().AddUserToGroup("member", g), std::string());
    }
    AddUser("loner");
    TfUsers w(nullptr, Service());
    w.show();
    const QString hint = w.KeyHint("member");
    const QStringList lines = hint.split("\r\n");
    QCOMPARE(lines.size(), 2);
    // The count covers all 7 groups, but five names are listed, followed by dots. The pattern
    // accepts any digit after the G, so it does not depend on which five are shown.
    QVERIFY2(QRegularExpression("^User belongs to 7 groups: (G\\d, ){5}\\.\\.\\.$").match(lines[0]).hasMatch(),
             qPrintable(lines[0]));
    QCOMPARE(lines[1], QString("User has no managed profiles."));
    QCOMPARE(w.KeyHint("loner"), QString("User belongs to no groups.\r\nUser has no managed profiles."));
  }

  void generatedPasswordsAreEightDigitsAndLetters() {
    // The fixed seed gives the same passwords in each run, so the test cannot fail by chance.
    QRandomGenerator random(42);
    bool digit = false, upper = false, lower = false;
    // 200 passwords of 8 characters make 1600 characters, plenty for a digit, a capital and a
    // small letter to turn up. A single password need not contain all three.
    for (int i = 0; i < 200; ++i) {
      const QString p = GenerateUserPassword(random);
      QVERIFY2(QRegularExpression("^[0-9A-Za-z]{8}$").match(p).hasMatch(), qPrintable(p));
      for (const QChar c : p) {
        digit |= c.isDigit();
        upper |= c.isUpper();
        lower |= c.isLower();
      }
    }
    QVERIFY(digit && upper && lower);
    TfAddUser d(nullptr, Service());
    d.GenerateClicked();
    QCOMPARE(d.ePassword->text().size(), 8);
  }

  void deleteUsersOneAndSeveral() {
    AddUser("d1");
    AddUser("d2");
    AddUser("d3");
    TfUsers w(nullptr, Service());
    w.show();
    TModalDriver driver;
    // Two answers in advance, one for each DeleteSelected(). They are used up in this order.
    driver.Answer(QMessageBox::Yes).Answer(QMessageBox::Yes);
    w.SelectKey("d1");
    w.DeleteSelected();
    SelectUsers(w, {"d2", "d3"});
    w.DeleteSelected();
    // A single user is named in the question; for several only their number is given.
    QCOMPARE(driver.Texts, (QStringList{"Are you sure you want to delete the user d1 ?",
                                        "Are you sure you want to delete the 2 selected users?"}));
    QCOMPARE(w.RowCount(), 1);
    // Asks the service as well as the grid: the users are really deleted and only the admin is
    // left.
    QCOMPARE(C().GetUsers().Count(), 1);
  }
};

// Supplies main() with the application object that widgets need. The moc file below must be
// included because the class with Q_OBJECT stands in this source file and not in a header.
QTEST_MAIN(UsersWindowTest)
#include "users_window_test.moc"
