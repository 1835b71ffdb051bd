// Renders the main window and the dialogs to PNG files so that a person can look at
// them: in $VLM_SCREENSHOT_DIR, or "console-screenshots" in the temporary folder.
#include "common/datetime.h"
#include "console/windows/con_details.h"
#include "console/client/console_settings.h"
#include "console/widgets/export_data.h"
#include "console/widgets/grid.h"
#include "console/app/main_window.h"
#include "console/widgets/progress_dialog.h"
#include "model/records.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QTabWidget>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;

// Gives each window sample data, then passes it to Save, which shows it, lets pending events run,
// grabs it and reads the file back. initTestCase must set the output folder and style first. Save
// checks writing, loading and size, not what the picture shows, so a wrong layout still passes.
class ScreenshotsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FConfig;
  QString FOut;

  void Save(QWidget& aWidget, const QString& aName) {
    aWidget.show();
    // Layout and painting wait in the event queue after show; without this the grab could catch an
    // unfinished window.
    QCoreApplication::processEvents();
    const QString path = FOut + u'/' + aName + QStringLiteral(".png");
    QVERIFY(aWidget.grab().save(path));
    // Loading the file again proves that a readable picture reached the disk.
    const QImage image(path);
    QVERIFY(!image.isNull());
    QVERIFY(image.width() > 100 && image.height() > 100);
  }

 private slots:
  void initTestCase() {
    QVERIFY(FConfig.isValid());
    qputenv("XDG_CONFIG_HOME", FConfig.path().toUtf8());
    FOut = qEnvironmentVariable("VLM_SCREENSHOT_DIR", QDir::tempPath() + QStringLiteral("/console-screenshots"));
    QVERIFY(QDir().mkpath(FOut));
    // A fixed style keeps the pictures alike on desktops with different default styles.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setApplicationDisplayName(QStringLiteral("VLM Console"));
  }

  void mainWindow() {
    // Stored before the window is built, so the menu choice is in place when it starts.
    TConsoleSettings().SetShowMainMenu(true);
    TfrmMain w;
    w.AddConsoleLine("Connecting...", 0);
    w.AddConsoleLine("Connected, logging in...", 0);
    w.AddConsoleLine("Logged in", 0);
    w.AddConsoleLine("Getting status messages...", 0);
    w.AddConsoleLine("01.03.2024 12:00:00: Warning: Free disk space on the data folder is low", 1);
    w.AddConsoleLine("01.03.2024 12:05:00: Error: The backup folder cannot be written", 2);
    w.AddConsoleLine("", 0);
    w.AddConsoleLine("Getting history...", 0);
    w.AddConsoleLine("01.03.2024 02:00:00: agent (alice, PC1): Nightly (Sync): Failure", 2);
    w.AddConsoleLine("", 0);
    Save(w, "main-window");
    w.pager->setCurrentIndex(2);
    Save(w, "main-window-help-page");
  }

  void connectionDetails() {
    TfrmConDetails dialog;
    dialog.SetDetails({"vlm.example.org", 8100, "admin", "secret"});
    Save(dialog, "connection-details");
    // Save uses the name as the file name, so a second state of the same dialog needs another
    // name.
    dialog.eHostname->clear();
    Save(dialog, "connection-details-no-host");
  }

  void exportDialogAndGrid() {
    TRecordGridModel<UserStructRecord> model;
    UserStructRecord u;
    u.Username = "admin";
    u.Roles = "admin";
    u.SecurityProfile = "AllAccess";
    u.LastLogin = NowUTC();
    UserStructRecord v;
    v.Username = "operator";
    v.Description = "Night shift";
    v.LastLogin = 1.0;
    model.SetRecords({u, v});
    // The model is declared before the view and so is destroyed after it; the view works on a
    // pointer to it.
    TGridView view;
    view.SetGridModel(&model);
    view.PrepareGrid();
    view.resize(760, 200);
    Save(view, "grid");
    TfExportData dialog(nullptr, "fUsers.sUsers", view.RowSource());
    Save(dialog, "export-data");
  }

  void progressDialog() {
    TProgressDialog progress;
    progress.Caption = "Loading history records";
    progress.Status = "Processing #1";
    progress.Max = 200;
    // Returns while the dialog is still open, which lets the next line move it to 130 of 200, or
    // 65 percent.
    progress.Execute();
    progress.UpdatePosition(130, "Processing #130", "Loading history records");
    QVERIFY(progress.Active());
    Save(*progress.Window(), "progress");
  }
};

QTEST_MAIN(ScreenshotsTest)
#include "screenshots_test.moc"
