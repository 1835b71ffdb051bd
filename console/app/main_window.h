#pragma once

#include "common/datetime.h"
#include "console/app/window_openers.h"

#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>

class QAction;
class QCheckBox;
class QEventLoop;
class QLabel;
class QListWidget;
class QMenu;
class QSystemTrayIcon;
class QTabWidget;

namespace vlm {

class TCallWaitDisplay;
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
  // The connection's state as the status bar shows it: server and port, user, TLS and
  // the start of the certificate's fingerprint, connected / reconnecting / disconnected
  // and the last refresh of the status list.
  QString ConnectionStateText() const;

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
  QAction* aFleetHealth = nullptr;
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
  QLabel* lConnection = nullptr;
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
  QAction* WindowAction(TConsoleWindow aWindow) const;
  // The actions of the registry's windows offered in aMenu, in the registry's order.
  QList<QAction*> WindowActions(TWindowMenu aMenu) const;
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
  void UpdateStatusBar();
  // Ends a login that waits: for the connection or for the service's answer.
  void AbortLogin();
  // The connection was lost: one message, then logged out once no window is open.
  void ConnectionLost(const QString& aReason);
  // The service no longer knows the session: asks whether to log in again.
  bool AskToLogInAgain();
  void LogoutWhenIdle();

  std::unique_ptr<TConsoleSettings> FSettings;
  QList<std::pair<QAction*, TConsoleWindow>> FWindowActions;
  TClientDataModule* FService = nullptr;
  int64_t FLoggingIn = 0;
  bool FLoggedIn = false;
  bool FChecking = false;
  bool FLoginPossible = false;
  bool FPositionRestored = false;
  int FBusy = 0;
  bool FCloseWhenIdle = false;
  QString FLogoutReason;  // a logout waits until no window is open, then says why
  int FLogoutSeverity = 1;
  bool FSessionRefused = false;
  TDateTime FLastRefresh = 0;
  std::unique_ptr<TCallWaitDisplay> FLoginWait;
  QEventLoop* FLoginLoop = nullptr;
  QSystemTrayIcon* FTrayIcon = nullptr;
};

}  // namespace vlm
