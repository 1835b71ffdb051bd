// The IP-address and hostname windows: "Check" with the default lists of a real
// service; adding patterns (duplicates, the length limit, OK and add new) and deleting
// them on the in-process fake service.
#include "console/windows/access_list_windows.h"
#include "console/client/console_settings.h"
#include "fake_console_client.h"
#include "management_test_support.h"

#include <QCheckBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;
using namespace vlm::test;

// The test of access checks talks to a real service through one login shared by the whole run; the
// add and delete tests each build a fake client, so they can inspect the stored lists. Before
// every test, init puts the settings and the service's lists back to a known state.
class AccessListWindowsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;
  std::unique_ptr<TServiceLogin> FService;

  // Valid only between initTestCase and cleanupTestCase, while the login exists.
  TClientDataModule& C() { return FService->Client(); }

  // The keys in the window's row order, so comparisons check order as well as content.
  static QStringList Keys(const TListWindow& aWindow) {
    QStringList keys;
    for (int r = 0; r < aWindow.RowCount(); ++r) keys << aWindow.KeyAt(r);
    return keys;
  }

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    // Set before the login is made, so that settings are looked up in the temporary directory and
    // not in the user's own configuration.
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
    FService = std::make_unique<TServiceLogin>();
  }
  void cleanupTestCase() { FService.reset(); }
  void init() {
    // Settings saved by one test must not reach the next.
    QFile::remove(TConsoleSettings::INIFilename());
    // The default list stays: this console logs in from 127.0.0.1.
    for (const IPAddressStructRecord& ip : C().GetIPAddresses()) {
      if (ip.IPAddress != "127.0.0.1") C().DeleteIP(ip.IPAddress);
    }
    // Leaves the hostname list empty, the state in which the data rows below expect an arbitrary
    // hostname to be let in.
    for (const HostnameStructRecord& h : C().GetHostnames()) C().DeleteHostname(h.Hostname);
  }

  // ipWindow picks the window, and "can" is the expected verdict for the text. An empty text
  // counts as allowed and leaves two spaces in the answer where the address or name would stand.
  void checkWithTheDefaultLists_data() {
    QTest::addColumn<bool>("ipWindow");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("can");
    QTest::addColumn<QString>("answer");
    QTest::newRow("foreign address") << true << "10.0.0.1" << false
                                     << "The I.P. Address 10.0.0.1 CANNOT access the service.";
    QTest::newRow("listed address") << true << "127.0.0.1" << true
                                    << "The I.P. Address 127.0.0.1 can access the service.";
    QTest::newRow("empty address") << true << "" << true << "The I.P. Address  can access the service.";
    QTest::newRow("any host name") << false << "backup.example.org" << true
                                   << "The hostname backup.example.org can access the service.";
    QTest::newRow("empty host name") << false << "" << true << "The hostname  can access the service.";
  }
  void checkWithTheDefaultLists() {
    QFETCH(bool, ipWindow);
    QFETCH(QString, text);
    QFETCH(bool, can);
    QFETCH(QString, answer);
    // Both windows are driven through their common base, so one test body serves the two lists.
    std::unique_ptr<TAccessListWindow> w;
    if (ipWindow) {
      w = std::make_unique<TfIPAddress>(nullptr, FService->ClientPtr());
    } else {
      w = std::make_unique<TfHostname>(nullptr, FService->ClientPtr());
    }
    w->show();
    // Asks directly, without the input box, and returns the verdict together with the sentence to
    // show.
    const auto [allowed, shown] = w->CheckAccess(text);
    QCOMPARE(allowed, can);
    QCOMPARE(shown, answer);

    // Through the input box: the answer comes as information or as a warning.
    TModalDriver driver;
    // The handler is registered before the action is triggered, because the trigger does not
    // return until the modal input box has been closed.
    driver.Dialog<QInputDialog>([&](QInputDialog& box) {
      QCOMPARE(box.windowTitle(), QString("Check Access"));
      QCOMPARE(box.labelText(), ipWindow ? QString("I.P. Address") : QString("Hostname"));
      box.setTextValue(text);
      box.accept();
    });
    w->aCheck->trigger();
    QCOMPARE(driver.Texts, QStringList{answer});
    QCOMPARE(driver.Icons.value(0), can ? QMessageBox::Information : QMessageBox::Warning);

    // Cancelling the input box asks nothing.
    driver.Dialog<QInputDialog>([](QInputDialog& box) { box.reject(); });
    w->CheckClicked();
    // The count is still 1 from the check above, so the cancelled box added no message.
    QCOMPARE(driver.Texts.size(), 1);
  }

  void ipWindowAddsWithoutModifyAndReportsDuplicates() {
    TFakeConsoleClient fake;
    fake.IPAddresses = {{"127.0.0.1", true}};
    TfIPAddress w(nullptr, &fake);
    w.show();
    QCOMPARE(w.windowTitle(), QString("IP Addresses"));
    QVERIFY(!w.aModify->isVisible());
    QCOMPARE(w.Model()->headerData(1, Qt::Horizontal).toString(), QString("IP Address"));
    QCOMPARE(w.Model()->headerData(2, Qt::Horizontal).toString(), QString("Allowed?"));
    TModalDriver driver;
    driver.Dialog<TfAddIPAddress>([](TfAddIPAddress& d) {
      QCOMPARE(d.windowTitle(), QString("I.P. Addresses"));
      // A new entry starts as not allowed; access has to be ticked on purpose.
      QVERIFY(!d.cbAllowed->isChecked());
      QCOMPARE(d.focusWidget(), d.eIPAddress());
      // The field takes no more than 15 characters.
      QTest::keyClicks(d.eIPAddress(), "192.168.100.200.7");
      // Seventeen characters were typed and the last two dropped. Fifteen is the length of the
      // longest dotted IPv4 address.
      QCOMPARE(d.eIPAddress()->text(), QString("192.168.100.200"));
      d.cbAllowed->setChecked(true);
      d.bOK->click();
    });
    w.AddClicked();
    // After the dialog closes, the list has been reloaded and the new entry is the selected row.
    QCOMPARE(w.SelectedKeys(), QStringList{"192.168.100.200"});
    QCOMPARE(w.Model()->Cell(w.SelectedSourceRows().at(0), 2).Check, std::optional<bool>(true));
    // Double-clicking a row changes nothing.
    w.Grid()->doubleClicked(w.Grid()->model()->index(0, 1));
    // The one registered handler was used up by the add dialog, and the double click opened
    // nothing that had no handler.
    QCOMPARE(driver.Pending(), size_t(0));
    QVERIFY(driver.Unexpected.isEmpty());

    // Shown without a modal loop, so the test can call the button handlers itself and read what
    // they return.
    TfAddIPAddress d(nullptr, &fake);
    d.show();
    d.eIPAddress()->setText("127.0.0.1");
    // A duplicate returns false, keeps the dialog open and leaves the text in place to be
    // corrected.
    QVERIFY(!d.OKClicked());
    QCOMPARE(driver.Texts, QStringList{"Duplicate IP address: 127.0.0.1"});
    QVERIFY(d.isVisible());
    QCOMPARE(d.eIPAddress()->text(), QString("127.0.0.1"));

    d.eIPAddress()->setText("10.9.8.7");
    d.cbAllowed->setChecked(true);
    // Add new stores the entry and remembers its key in Changed(), then clears the fields, unticks
    // the box and puts the focus back for the next entry.
    QVERIFY(d.AddNewClicked());
    QCOMPARE(d.Changed(), QString("10.9.8.7"));
    QCOMPARE(d.eIPAddress()->text(), QString());
    QVERIFY(!d.cbAllowed->isChecked());
    QCOMPARE(d.focusWidget(), d.eIPAddress());
  }

  void hostnameWindowAddsAndDeletes() {
    TFakeConsoleClient fake;
    TfHostname w(nullptr, &fake);
    w.show();
    QCOMPARE(w.windowTitle(), QString("Hostnames"));
    QCOMPARE(w.RowCount(), 0);
    TModalDriver driver;
    driver.Dialog<TfAddHostname>([](TfAddHostname& d) {
      QCOMPARE(d.windowTitle(), QString("Hostnames"));
      d.eHostname()->setText("alpha.example.org");
      QVERIFY(d.AddNewClicked());
      d.eHostname()->setText("beta.example.org");
      d.cbAllowed->setChecked(true);
      QVERIFY(d.AddNewClicked());
      // Differs from the first name only in letter case, which still makes it a duplicate.
      d.eHostname()->setText("ALPHA.example.org");
      d.bOK->click();  // a duplicate: an error box, and the dialog stays open
      QVERIFY(d.isVisible());
      // The failed OK left the dialog open, so it has to be rejected here or AddClicked would not
      // return. Entries already added with Add new stay.
      d.reject();
    });
    w.AddClicked();
    QCOMPARE(driver.Texts, QStringList{"Duplicate hostname: ALPHA.example.org"});
    QCOMPARE(driver.Icons.value(0), QMessageBox::Critical);
    QCOMPARE(Keys(w), (QStringList{"alpha.example.org", "beta.example.org"}));
    QCOMPARE(w.SelectedKeys(), QStringList{"beta.example.org"});  // the last one added

    w.SelectKey("alpha.example.org");
    // The answer is queued first because the confirmation box blocks DeleteSelected until it is
    // answered.
    driver.Answer(QMessageBox::Yes);
    w.DeleteSelected();
    // Index 1, since the duplicate message from above is still at index 0.
    QCOMPARE(driver.Texts.value(1), QString("Are you sure you want to delete the row alpha.example.org ?"));
    QCOMPARE(Keys(w), QStringList{"beta.example.org"});
    // Added behind the window's back, so the list must be loaded again before the row can be
    // selected. An empty string from the client means success.
    QCOMPARE(fake.AddHostname({"gamma.example.org", false}), std::string());
    w.LoadList();
    w.SelectKeys({"beta.example.org", "gamma.example.org"});
    driver.Answer(QMessageBox::Yes);
    w.DeleteSelected();
    // Several rows get one question with their count in place of a key. The second message comes
    // from the list being empty once they are gone.
    QCOMPARE(driver.Texts.mid(2),
             (QStringList{"Are you sure you want to delete the 2 selected records?", "No data was returned"}));
    QVERIFY(fake.Hostnames.empty());
  }
};

QTEST_MAIN(AccessListWindowsTest)
#include "access_list_windows_test.moc"
