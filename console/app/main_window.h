#pragma once

#include "console/app/window_openers.h"

#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>

class QAction;
class QCheckBox;
class QEventLoop;
class QListWidget;
class QMenu;
class QSystemTrayIcon;
class QTabWidget;

namespace vlm {

class TClientDataModule;
class TConsoleSettings;

// The console's main window and the owner of its connection: logs in to the service
// named in the settings, shows a running status list of the service's warnings and
// failed runs since the last look, and opens every other window.
class TfrmMain : public QMainWindow {
  Q_OBJECT
 public:
  explicit TfrmMain(QWidget* aParent = nullptr);
  ~TfrmMain() override;

  // Appends a line "<now>: <text>" with the icon of the severity (0 information,
  // 1 warning, 2 error); the empty text is a separator line without icon.
  void AddConsoleLine(const QString& aText, int aSeverity);
  // Starts a login, or asks a running one to abort.
  void DoLogin();
  void DoLogout();
  void RefreshStatus(bool aClear);
  void UpdateLoginState();
  // Comes to the front, out of the tray if it is there.
  void BringToFront();

  bool LoggedIn() const { return FLoggedIn; }
  bool LoggingIn() const { return FLoggingIn != 0; }
  TClientDataModule* Service() const { return FService; }

  // The severity of a status list line (-1 for a separator).
  static constexpr int SeverityRole = Qt::UserRole + 1;

  QAction* aLogin = nullptr;
  QAction* aLogout = nullptr;
  QAction* aConDetails = nullptr;
  QAction* aAutoLogin = nullptr;
  QAction* aShowMainMenu = nullptr;
  QAction* aShowToolbar = nullptr;
  QAction* aLocalService = nullptr;
  QAction* aGroups = nullptr;
  QAction* aHistory = nullptr;
  QAction* aIPAddress = nullptr;
  QAction* aHostnames = nullptr;
  QAction* aSessions = nullptr;
  QAction* aProfiles = nullptr;
  QAction* aSecurityProfiles = nullptr;
  QAction* aStatus = nullptr;
  QAction* aAudit = nullptr;
  QAction* aUsers = nullptr;
  QAction* aUniqueLYNX = nullptr;
  QAction* aServiceConfig = nullptr;
  QAction* aBackup = nullptr;
  QAction* aRefreshStatus = nullptr;
  QAction* aHelp = nullptr;
  QAction* aConsoleUpdateCheck = nullptr;
  QAction* aServerUpdateCheck = nullptr;
  QAction* aLYNXUpdateCheck = nullptr;
  QAction* aAbout = nullptr;

  QTabWidget* pager = nullptr;
  QCheckBox* cbAutoLogin = nullptr;
  QCheckBox* cbShowMainMenu = nullptr;
  QCheckBox* cbShowToolbar = nullptr;
  QListWidget* lvConsole = nullptr;
  QMenu* mnuConnection = nullptr;
  QMenu* mnuService = nullptr;
  QMenu* mnuHelp = nullptr;

 protected:
  void showEvent(QShowEvent* aEvent) override;
  void closeEvent(QCloseEvent* aEvent) override;
  void changeEvent(QEvent* aEvent) override;

 private:
  class TBusy;

  QAction* MakeAction(const char* aName, const QString& aCaption, const QKeySequence& aShortcut = {});
  void BuildPages();
  void BuildMenu();
  void ToggleAutoLogin();
  void ToggleShowMainMenu();
  void ToggleShowToolbar();
  // Runs a write of the settings; a failure is shown in an error box.
  void StoreChoice(const std::function<void()>& aWrite);
  void ApplyShowMainMenu(bool aShow);
  void ApplyShowToolbar(bool aShow);
  void ConnectionDetails();
  void BackupDatabase();
  void OpenWindow(TConsoleWindow aWindow);
  // Disables, with a tooltip that says why, what the login's role may not use.
  void ApplyRole();

  std::unique_ptr<TConsoleSettings> FSettings;
  TClientDataModule* FService = nullptr;
  int64_t FLoggingIn = 0;
  bool FLoggedIn = false;
  bool FChecking = false;
  bool FLoginPossible = false;
  bool FPositionRestored = false;
  int FBusy = 0;
  bool FCloseWhenIdle = false;
  QEventLoop* FLoginLoop = nullptr;
  QSystemTrayIcon* FTrayIcon = nullptr;
};

}  // namespace vlm
