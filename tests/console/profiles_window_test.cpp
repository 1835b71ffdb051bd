// The profiles and security-profiles windows and their dialogs on the in-process fake
// service with published profiles: deletion marks and group links through the
// dialog, the popup commands, the size and group hints, and security profiles whose
// "All access?" mark stands alone.
#include "console/client/console_settings.h"
#include "console/widgets/group_check_list.h"
#include "console/windows/profiles_window.h"
#include "console/windows/security_profiles_window.h"
#include "console/widgets/message_boxes.h"
#include "fake_console_client.h"
#include "management_test_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;
using namespace vlm::test;

// Drives the profile list, the security profile list and their edit dialogs against one fake
// client. Before each test init replaces that client and deletes the console's INI file, so
// neither records nor stored window settings carry over. A test seeds records through C(), opens a
// window on the same object through Service(), works its widgets, then checks the grid as well as
// the client's records. A modal dialog blocks the call that opens it, so its handler has to be
// queued in a TModalDriver before that call.
class ProfilesWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;
  std::unique_ptr<TFakeConsoleClient> FFake;

  TFakeConsoleClient& C() { return *FFake; }
  TFakeConsoleClient* Service() { return FFake.get(); }

  // Uploads a profile whose file is aSize bytes long; an empty result means success. A failed
  // QCOMPARE returns from this helper, not from the test that called it, which then goes on.
  void Publish(const std::string& aName, size_t aSize, bool aImportSchedule = false) {
    ProfileStructRecord p;
    p.ProfileName = aName;
    p.ProfileVersion = 7;
    p.ImportSchedule = aImportSchedule;
    p.ProfileDesc = "about " + aName;
    QCOMPARE(C().UploadProfile(p, rpc::Bytes(aSize, 'x'), EUSFirstAndOnlyPart), std::string());
  }
  // Hands out a copy, so call it again after a change. An unknown name gives a default record,
  // which spares the tests a null check.
  ProfileStructRecord Profile(const std::string& aName) {
    const ProfileStructRecord* p = C().FindProfile(aName);
    return p ? *p : ProfileStructRecord{};
  }
  SecurityStructRecord Security(const std::string& aName) {
    const SecurityStructRecord* p = C().FindSecurityProfile(aName);
    return p ? *p : SecurityStructRecord{};
  }

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }
  void init() {
    QFile::remove(TConsoleSettings::INIFilename());
    FFake = std::make_unique<TFakeConsoleClient>();
    // The defaults bring the security profile AllAccess, which the list in the last test counts
    // on.
    FFake->WithDefaults();
  }

  void profilesGridHasNoAddAndShowsTheFlags() {
    // The import flag is on and the deletion mark off, so the two check columns below would show
    // it if they were swapped.
    Publish("Daily", 10, true);
    TfProfiles w(nullptr, Service());
    w.show();
    QVERIFY(!w.aAdd->isVisible());
    QVERIFY(w.bAdd->isHidden());
    QStringList headers;
    for (int c = 0; c < w.Model()->columnCount(); ++c) headers << w.Model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers, (QStringList{"Row", "Profile Name", "Profile Version", "GUID", "Import Schedule?",
                                   "Delete Profile?", "Description"}));
    QCOMPARE(w.RowCount(), 1);
    QCOMPARE(w.Model()->Cell(0, 2).Text, QString("7"));
    // Publish gives no GUID, so the 32 characters are filled in elsewhere; 32 is the number of a
    // GUID's hex digits without dashes.
    QCOMPARE(w.Model()->Cell(0, 3).Text.size(), 32);
    QCOMPARE(w.Model()->Cell(0, 4).Check, std::optional<bool>(true));
    QCOMPARE(w.Model()->Cell(0, 5).Check, std::optional<bool>(false));
    // The dialog opens for a profile only.
    TfProfiles* owner = &w;
    // No TModalDriver exists here, so a dialog that did open would wait for an answer; for a
    // record without a name ShowForm must return at once.
    QCOMPARE(TfAddProfile::ShowForm(ProfileStructRecord{}, owner, Service()), QString());
  }

  // Weekly starts in Old and Stay. The dialog unticks Old and ticks New, so saving removes one
  // link, adds one and leaves Stay: the result is New and Stay.
  void dialogSendsTheMarkAndChangesExactlyTheChangedLinks() {
    Publish("Weekly", 100);
    for (const char* g : {"Old", "Stay", "New"}) QCOMPARE(C().AddGroup({g, ""}), std::string());
    QCOMPARE(C().AddProfileToGroup("Weekly", "Old"), std::string());
    QCOMPARE(C().AddProfileToGroup("Weekly", "Stay"), std::string());
    TfProfiles w(nullptr, Service());
    w.show();
    w.SelectKey("Weekly");
    TModalDriver driver;
    driver.Dialog<TfAddProfile>([](TfAddProfile& d) {
      QCOMPARE(d.lUpload->text(), QString("Upload new profiles using VelmoraPro"));
      QVERIFY(d.eName->isReadOnly());
      QVERIFY(d.eDescription->isReadOnly());
      QVERIFY(!d.cbImportSchedule->isEnabled());
      QVERIFY(d.bAdd->isHidden());
      QCOMPARE(d.eDescription->text(), QString("about Weekly"));
      QCOMPARE(d.lvGroups->CheckedGroups(), (QStringList{"Old", "Stay"}));
      QCOMPARE(d.focusWidget(), d.cbMarkForDeletion);
      d.lvGroups->SetChecked("Old", false);
      d.lvGroups->SetChecked("New", true);
      d.cbMarkForDeletion->setChecked(true);
      d.bOK->click();
    });
    w.ModifyClicked();
    QVERIFY(driver.Texts.isEmpty());
    QCOMPARE(Sorted(C().ProfilesGroups("Weekly").Items()), (std::vector<std::string>{"New", "Stay"}));
    QVERIFY(Profile("Weekly").DeleteProfile);
    QCOMPARE(w.SelectedKeys(), QStringList{"Weekly"});
    QCOMPARE(w.Model()->Cell(w.Grid()->SourceRow(0), 5).Check, std::optional<bool>(true));

    // OK without changes sends the mark again and touches no link.
    TfAddProfile d(nullptr, Service());
    d.Open(Profile("Weekly"));
    QVERIFY(d.cbMarkForDeletion->isChecked());
    d.cbMarkForDeletion->setChecked(false);
    QCOMPARE(d.Save(), QString());
    QCOMPARE(d.Changed(), QString("Weekly"));
    QVERIFY(!Profile("Weekly").DeleteProfile);
    QCOMPARE(Sorted(C().ProfilesGroups("Weekly").Items()), (std::vector<std::string>{"New", "Stay"}));
  }

  // The order matters: Open lists the group while it exists, the box is ticked, then the group
  // goes, so the link fails in Save and not earlier.
  void dialogReportsAGroupDeletedMeanwhile() {
    Publish("Nightly", 1);
    QCOMPARE(C().AddGroup({"Gone", ""}), std::string());
    TfAddProfile d(nullptr, Service());
    d.Open(Profile("Nightly"));
    d.lvGroups->SetChecked("Gone", true);
    QVERIFY(C().DeleteGroup("Gone"));  // by another console, while the dialog is open
    const QString message = d.Save();
    QVERIFY2(message.startsWith("Unable to add Nightly to the group Gone: "), qPrintable(message));
    QVERIFY(message.endsWith("\r\n"));
  }

  // Starting with P1 in Office, adding both selected profiles gives P1 and P2; removing with P2
  // alone selected leaves P1.
  void popupAddsAndRemovesTheSelectedProfiles() {
    Publish("P1", 1);
    Publish("P2", 1);
    QCOMPARE(C().AddGroup({"Office", "head office"}), std::string());
    QCOMPARE(C().AddProfileToGroup("P1", "Office"), std::string());
    TfProfiles w(nullptr, Service());
    w.show();
    QMenu* add = w.Popup()->findChild<QMenu*>("miAddToGroup");
    QMenu* remove = w.Popup()->findChild<QMenu*>("miRemoveFromGroup");
    QVERIFY(add && remove);
    QCOMPARE(add->actions().at(0)->text(), QString("Office (head office)"));
    TModalDriver driver;
    w.SelectKeys({"P1", "P2"});
    add->actions().at(0)->trigger();  // P1 is in it already: no message
    QVERIFY(driver.Texts.isEmpty());
    QCOMPARE(Sorted(C().GroupsProfiles("Office").Items()), (std::vector<std::string>{"P1", "P2"}));
    w.SelectKeys({"P2"});
    remove->actions().at(0)->trigger();
    QCOMPARE(C().GroupsProfiles("Office").Items(), std::vector<std::string>{"P1"});
    QVERIFY(driver.Texts.isEmpty());
  }

  // 2048 bytes divided by 1024 give 2.00; the expected text goes through QLocale because the
  // decimal sign depends on the machine's locale.
  void hintShowsTheSizeAndTheGroups() {
    Publish("Sized", 2048);
    QCOMPARE(C().AddGroup({"Lab", ""}), std::string());
    QCOMPARE(C().AddProfileToGroup("Sized", "Lab"), std::string());
    TfProfiles w(nullptr, Service());
    w.show();
    QCOMPARE(w.KeyHint("Sized"),
             QString("Profile size: %1Kb\r\nProfile belongs to 1 groups: Lab").arg(QLocale().toString(2.0, 'f', 2)));
    // Without its file the profile has no size line.
    C().ProfileFiles.erase("Sized");
    // Dropping the file leaves the record and its group link, so the size line must go together
    // with its line break.
    QCOMPARE(w.KeyHint("Sized"), QString("Profile belongs to 1 groups: Lab"));
    Publish("Lonely", 1);
    QVERIFY(w.KeyHint("Lonely").endsWith("\r\nProfile belongs to no groups."));
  }

  void deleteProfilesOneAndSeveral() {
    Publish("X1", 1);
    Publish("X2", 1);
    Publish("X3", 1);
    TfProfiles w(nullptr, Service());
    w.show();
    TModalDriver driver;
    // Two confirmations are queued for the two deletions. The later box saying that no data was
    // returned has no handler, so the driver presses its default button.
    driver.Answer(QMessageBox::Yes).Answer(QMessageBox::Yes);
    w.SelectKey("X2");
    w.DeleteSelected();
    w.SelectKeys({"X1", "X3"});
    w.DeleteSelected();
    QCOMPARE(driver.Texts,
             (QStringList{"Are you sure you want to delete the profile X2 ?",
                          "Are you sure you want to delete the 2 selected profiles?", "No data was returned"}));
    QVERIFY(C().GetManagedProfiles().Items().empty());
  }

  // A user who is not an administrator sees the profiles (any login may list them) but
  // cannot change them: no commands of the window's own in the popup, no hints.
  void nonAdministratorOnlyReads() {
    Publish("Shared", 10);
    QCOMPARE(C().AddGroup({"Office", ""}), std::string());
    C().Admin = false;
    TModalDriver driver;
    TfProfiles w(nullptr, Service());
    w.show();
    QCOMPARE(w.RowCount(), 1);
    // With a row selected, the disabled commands below cannot be explained by an empty selection.
    w.SelectKey("Shared");
    QVERIFY(!w.aModify->isEnabled());
    QVERIFY(!w.aDelete->isEnabled());
    QCOMPARE(w.aModify->toolTip(), AdministratorOnlyHint());
    QVERIFY(!w.Popup()->findChild<QMenu*>("miAddToGroup"));
    QVERIFY(driver.Texts.isEmpty());
  }

  // Right i of the dialog appears in grid column i + 3: box 0 in column 3, box 10 in column 13,
  // which makes 14 columns.
  void securityProfileWithAllAccessReadsBackWithoutTheRights() {
    TfSecurityProfile w(nullptr, Service());
    w.show();
    QCOMPARE(w.windowTitle(), QString("Security Profile"));
    QCOMPARE(w.Model()->columnCount(), 14);
    QCOMPARE(w.Model()->headerData(13, Qt::Horizontal).toString(), QString("Run Profiles To Restore"));
    TModalDriver driver;
    driver.Dialog<TfAddSecurityProfile>([](TfAddSecurityProfile& d) {
      QCOMPARE(d.windowTitle(), QString("Security Profiles"));
      QCOMPARE(d.cbRights[0]->text(), QString("All access?"));
      QCOMPARE(d.cbRights[10]->text(), QString("Can run profiles to restore?"));
      d.eName->setText("Everything");
      d.cbRights[0]->setChecked(true);
      // Ticked along with the first box, yet the stored profile must come back with All Access
      // alone: column 4 is false although this box was on.
      d.cbRights[1]->setChecked(true);
      QVERIFY(d.cbRights[1]->isChecked());  // the boxes are independent
      d.bOK->click();
    });
    w.AddClicked();
    QCOMPARE(w.SelectedKeys(), QStringList{"Everything"});
    const int row = w.SelectedSourceRows().at(0);
    QCOMPARE(w.Model()->Cell(row, 3).Check, std::optional<bool>(true));   // All Access
    QCOMPARE(w.Model()->Cell(row, 4).Check, std::optional<bool>(false));  // Create Profiles
  }

  // AddNewClicked saves the profile and empties the form for another one, while a refused name
  // keeps the form as it is and makes OKClicked return false.
  void securityProfileRightsGoToTheirFlagsAndAddNewClearsThem() {
    TModalDriver driver;
    TfAddSecurityProfile d(nullptr, Service(), SecurityStructRecord{});
    d.show();
    d.eName->setText("Some");
    d.eDescription->setText("some rights");
    d.cbRights[2]->setChecked(true);  // delete
    d.cbRights[9]->setChecked(true);  // run manually
    QVERIFY(d.AddNewClicked());
    for (QCheckBox* box : d.cbRights) QVERIFY(!box->isChecked());
    QCOMPARE(d.eName->text(), QString());
    const SecurityStructRecord some = Security("Some");
    SecurityStructRecord expected;
    expected.ProfileName = "Some";
    expected.Description = "some rights";
    expected.CanDeleteProfiles = true;
    expected.CanRunProfilesManually = true;
    QCOMPARE(some, expected);

    // A duplicate name is the service's message.
    d.eName->setText("some");
    // Names that differ in letter case count as duplicates: Some exists, so some is refused. No
    // handler is queued, so the driver closes the message box itself.
    QVERIFY(!d.OKClicked());
    QCOMPARE(driver.Texts, QStringList{"Duplicate security profile: some"});

    // Modify: the name is fixed, the rights change.
    TfAddSecurityProfile m(nullptr, Service(), some);
    // A record with a name puts the dialog in modify mode; the empty record used above made it
    // add.
    QVERIFY(m.ModifyMode());
    QVERIFY(m.eName->isReadOnly());
    QVERIFY(m.cbRights[2]->isChecked());
    m.cbRights[2]->setChecked(false);
    m.cbRights[3]->setChecked(true);
    QCOMPARE(m.Save(), QString());
    QVERIFY(!Security("Some").CanDeleteProfiles);
    QVERIFY(Security("Some").CanModifyProfiles);
  }

  // Used is held by a user, Unused by nobody. Deleting both removes Unused and leaves Used, with
  // no message beyond the question.
  void securityProfileInUseStaysAfterDelete() {
    QCOMPARE(C().AddSecurityProfile({"Used", ""}), std::string());
    QCOMPARE(C().AddSecurityProfile({"Unused", ""}), std::string());
    UserStructRecord u;
    u.Username = "holder";
    u.SecurityProfile = "Used";
    QCOMPARE(C().AddUser(u), std::string());
    TfSecurityProfile w(nullptr, Service());
    w.show();
    TModalDriver driver;
    driver.Answer(QMessageBox::Yes);
    w.SelectKeys({"Used", "Unused"});
    w.DeleteSelected();
    QCOMPARE(driver.Texts, QStringList{"Are you sure you want to delete the 2 selected security profiles?"});
    QStringList keys;
    for (int r = 0; r < w.RowCount(); ++r) keys << w.KeyAt(r);
    QCOMPARE(keys, (QStringList{"AllAccess", "Used"}));
  }
};

// QTEST_MAIN creates the QApplication the windows need and runs the private slots in the order
// they are declared, with init before each test.
QTEST_MAIN(ProfilesWindowTest)
#include "profiles_window_test.moc"
