// Renders every users, groups, profiles, security-profile, access-list and audit window and
// dialog with data from a real service into PNG files beside the test program
// ("renderings/<window>.png"), for a look at their layout; each must render non-empty.
#include "console/windows/access_list_windows.h"
#include "console/windows/audit_window.h"
#include "console/client/console_settings.h"
#include "console/widgets/group_check_list.h"
#include "console/windows/groups_window.h"
#include "console/windows/profiles_window.h"
#include "console/windows/security_profiles_window.h"
#include "console/windows/users_window.h"
#include "management_test_support.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;
using namespace vlm::test;

class WindowRenderingsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;
  std::unique_ptr<TServiceLogin> FService;
  QString FOut;

  TClientDataModule& C() { return FService->Client(); }

  void Render(QWidget& aWindow) {
    aWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&aWindow));
    QCoreApplication::processEvents();
    const QPixmap image = aWindow.grab();
    QVERIFY(!image.isNull());
    QVERIFY(image.width() >= aWindow.minimumWidth());
    const QString file = FOut + u'/' + aWindow.objectName() + QStringLiteral(".png");
    QVERIFY(image.save(file));
  }

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
    FOut = QCoreApplication::applicationDirPath() + QStringLiteral("/renderings");
    QVERIFY(QDir().mkpath(FOut));
    FService = std::make_unique<TServiceLogin>();

    QCOMPARE(C().AddSecurityProfile({"Operators", "may run profiles", false, false, false, false, false, false, false,
                                     false, false, true, true}),
             std::string());
    QCOMPARE(C().AddGroup({"Accounting", "second floor"}), std::string());
    QCOMPARE(C().AddGroup({"Engineering", "labs and build machines"}), std::string());
    QCOMPARE(C().AddGroup({"Field", ""}), std::string());
    const char* users[][3] = {{"alice", "Alice from accounting", "Operators"},
                              {"bob", "Build server", "AllAccess"},
                              {"carol", "", "Operators"}};
    for (const auto& u : users) {
      UserStructRecord user;
      user.Username = u[0];
      user.Description = u[1];
      user.SecurityProfile = u[2];
      user.ClearPassword = std::string(u[0]) + "-pw";
      QCOMPARE(C().AddUser(user), std::string());
    }
    QCOMPARE(C().AddUserToGroup("alice", "Accounting"), std::string());
    QCOMPARE(C().AddUserToGroup("bob", "Engineering"), std::string());
    for (const char* name : {"Nightly documents", "Weekly full image"}) {
      ProfileStructRecord p;
      p.ProfileName = name;
      p.ProfileVersion = 3;
      p.ImportSchedule = true;
      p.ProfileDesc = std::string("backs up ") + name;
      QCOMPARE(C().UploadProfile(p, rpc::Bytes(4096, 'p'), EUSFirstAndOnlyPart), std::string());
    }
    QCOMPARE(C().AddProfileToGroup("Nightly documents", "Accounting"), std::string());
    QCOMPARE(C().AddIP({"192.168.1.*", true}), std::string());
    QCOMPARE(C().AddIP({"10.0.0.13", false}), std::string());
    QCOMPARE(C().AddHostname({"*.example.org", true}), std::string());
    QCOMPARE(C().AddHostname({"kiosk.example.org", false}), std::string());
  }
  void cleanupTestCase() { FService.reset(); }

  void listWindows() {
    TfUsers users(nullptr, FService->ClientPtr());
    Render(users);
    QCOMPARE(users.RowCount(), 4);
    TfGroups groups(nullptr, FService->ClientPtr());
    Render(groups);
    TfProfiles profiles(nullptr, FService->ClientPtr());
    Render(profiles);
    TfSecurityProfile security(nullptr, FService->ClientPtr());
    Render(security);
    TfIPAddress ip(nullptr, FService->ClientPtr());
    Render(ip);
    TfHostname hostnames(nullptr, FService->ClientPtr());
    Render(hostnames);
    TfAudit audit(nullptr, FService->ClientPtr());
    Render(audit);
    QVERIFY(audit.RowCount() > 0);
  }

  void editDialogs() {
    TfAddUser user(nullptr, FService->ClientPtr());
    TfUsers users(nullptr, FService->ClientPtr());
    users.LoadList(false, QString("alice"));
    user.Open(users.RowUser(users.SelectedSourceRows().at(0)));
    Render(user);
    TfAddGroup group(nullptr, FService->ClientPtr(), {"Accounting", "second floor"});
    Render(group);
    TfAddProfile profile(nullptr, FService->ClientPtr());
    ProfileStructRecord p;
    for (const ProfileStructRecord& r : C().GetManagedProfiles()) {
      if (r.ProfileName == "Nightly documents") p = r;
    }
    profile.Open(p);
    Render(profile);
    SecurityStructRecord operators;
    for (const SecurityStructRecord& r : C().GetSecurityProfiles()) {
      if (r.ProfileName == "Operators") operators = r;
    }
    TfAddSecurityProfile security(nullptr, FService->ClientPtr(), operators);
    Render(security);
    TfAddIPAddress ip(nullptr, FService->ClientPtr());
    ip.eIPAddress()->setText("192.168.1.20");
    Render(ip);
    TfAddHostname host(nullptr, FService->ClientPtr());
    Render(host);
  }
};

QTEST_MAIN(WindowRenderingsTest)
#include "window_renderings_test.moc"
