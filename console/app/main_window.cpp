/*
 * Shows the console's main window and drives the connection to the service from login to logout.
 * The constructor builds the actions, then the pages and menus that show them, and may queue
 * DoLogin. DoLogin creates FService and waits in local event loops, so clicks, a close or a lost
 * connection can arrive in the middle of an operation. TBusy counts such operations in FBusy; a
 * close or a lost session that comes meanwhile is kept in FCloseWhenIdle or FLogoutReason until
 * the count is back at zero. DoLogout deletes FService, and UpdateLoginState sets which actions
 * can be used.
 */
#include "console/app/main_window.h"

#include "common/datetime.h"
#include "common/exception_name.h"
#include "console/windows/about_box.h"
#include "console/client/client_data_module.h"
#include "console/windows/con_details.h"
#include "console/client/console_settings.h"
#include "console/widgets/form_placement.h"
#include "console/widgets/help.h"
#include "console/widgets/message_boxes.h"
#include "console/client/status_summary.h"
#include "console/widgets/wait_dialog.h"
#include "model/errors.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <typeinfo>
#include <utility>

namespace vlm {

namespace {

// The fixed context lets the free functions here and the captions from the window registry use the
// same translations as the class.
QString Tr(const char* aText) { return QCoreApplication::translate("TfrmMain", aText); }

// The name of an error's class as the status list shows it.
QString ErrorClassName(const std::exception& aError) {
  // The pointer form of dynamic_cast gives null for a foreign exception, where the reference form
  // would throw.
  if (!dynamic_cast<const EVLMError*>(&aError)) return QStringLiteral("Exception");
  return QString::fromStdString(ExceptionClassName(aError));
}

QString MainTitle() {
  return QStringLiteral("VLM Console V%1.%2.%3.%4 (Linux64)")
      .arg(VLM_VERSION_MAJOR)
      .arg(VLM_VERSION_MINOR)
      .arg(VLM_VERSION_RELEASE)
      .arg(VLM_VERSION_BUILD);
}

// A push button that shows and triggers an action, as the pages' buttons do; it is
// hidden with its action.
QToolButton* ActionButton(QAction* aAction, QWidget* aParent) {
  auto* button = new QToolButton(aParent);
  button->setDefaultAction(aAction);
  button->setVisible(aAction->isVisible());
  // The default action brings its text, enabled state and tooltip to the button but not its
  // visibility, which is why the changed signal is followed here. The button is the context
  // object, so the connection ends with it.
  QObject::connect(aAction, &QAction::changed, button, [button, aAction] { button->setVisible(aAction->isVisible()); });
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  button->setMinimumHeight(30);
  return button;
}

}  // namespace

// Counts the operations that run their own event loops; a close requested meanwhile
// waits until the last one is done.
class TfrmMain::TBusy {
 public:
  // Nested scopes add up: DoLogin holds one and RefreshStatus inside it another, so the count goes
  // 1, 2, 1, 0 and only the last destructor acts.
  explicit TBusy(TfrmMain& aForm) : FForm(aForm) { ++FForm.FBusy; }
  ~TBusy() {
    if (--FForm.FBusy != 0) return;
    // A logout that LogoutWhenIdle put off is queued again here. The zero timer lets the operation
    // that held this scope return first, because DoLogout deletes the service that operation was
    // using.
    if (!FForm.FLogoutReason.isEmpty()) QTimer::singleShot(0, &FForm, &TfrmMain::LogoutWhenIdle);
    if (FForm.FCloseWhenIdle) {
      // Cleared before the close is queued, so that an old request cannot close the window after
      // some later operation.
      FForm.FCloseWhenIdle = false;
      QTimer::singleShot(0, &FForm, &QWidget::close);
    }
  }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  TfrmMain& FForm;
};

// The order of the steps matters: the pages and menus take the finished actions, and
// UpdateLoginState needs the pager and the Service menu.
TfrmMain::TfrmMain(QWidget* aParent) : QMainWindow(aParent), FSettings(std::make_unique<TConsoleSettings>()) {
  setObjectName(QStringLiteral("frmMain"));
  setProperty("HelpContext", 1);
  setWindowTitle(MainTitle());
  setWindowIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
  resize(820, 560);
  setMinimumSize(480, 320);

  aLogin = MakeAction("aLogin", Tr("Login"));
  aLogout = MakeAction("aLogout", Tr("Logout"));
  aConDetails = MakeAction("aConDetails", Tr("Connection Details"));
  aAutoLogin = MakeAction("aAutoLogin", Tr("Auto Login"));
  aShowMainMenu = MakeAction("aShowMainMenu", Tr("Show Main Menu"));
  aShowToolbar = MakeAction("aShowToolbar", Tr("Show Toolbar"));
  // One action for each window of the registry.
  for (const TWindowEntry& entry : ConsoleWindows()) {
    QAction* action = MakeAction(entry.Action, Tr(entry.Caption), QKeySequence(entry.Shortcut));
    FWindowActions.append({action, entry.Window});
    // The window is captured by value, as entry is gone after the loop. OpenWindow does the rest
    // for all windows of the registry.
    connect(action, &QAction::triggered, this, [this, window = entry.Window] { OpenWindow(window); });
    // ApplyRole looks for this property when it decides what a user without administrator rights
    // may use.
    action->setProperty("AdminOnly", entry.NeedsAdministrator);
  }
  // The registry has to hold the windows named here: WindowAction gives nullptr for a missing one,
  // and the steps below call into several of these actions directly.
  aLocalService = WindowAction(TConsoleWindow::LocalServiceSettings);
  aGroups = WindowAction(TConsoleWindow::Groups);
  aHistory = WindowAction(TConsoleWindow::History);
  aIPAddress = WindowAction(TConsoleWindow::IPAddresses);
  aHostnames = WindowAction(TConsoleWindow::Hostnames);
  aSessions = WindowAction(TConsoleWindow::Sessions);
  aProfiles = WindowAction(TConsoleWindow::Profiles);
  aSecurityProfiles = WindowAction(TConsoleWindow::SecurityProfiles);
  aStatus = WindowAction(TConsoleWindow::Status);
  aAudit = WindowAction(TConsoleWindow::Audit);
  aFleetHealth = WindowAction(TConsoleWindow::FleetHealth);
  aUsers = WindowAction(TConsoleWindow::Users);
  aUniqueLYNX = WindowAction(TConsoleWindow::UniqueLYNX);
  aServiceConfig = WindowAction(TConsoleWindow::ServiceConfig);
  aBackup = MakeAction("aBackup", Tr("Backup Database"), QKeySequence(Qt::CTRL | Qt::Key_B));
  aRefreshStatus = MakeAction("aRefreshStatus", Tr("Refresh"), QKeySequence(Qt::Key_F5));
  aHelp = MakeAction("aHelp", Tr("Help"));
  aConsoleUpdateCheck = WindowAction(TConsoleWindow::ConsoleUpdateCheck);
  aServerUpdateCheck = WindowAction(TConsoleWindow::ServerUpdateCheck);
  aLYNXUpdateCheck = WindowAction(TConsoleWindow::LYNXUpdateCheck);
  aAbout = MakeAction("aAbout", Tr("About VLM Console"));
  connect(aAbout, &QAction::triggered, this, [this] { ShowAboutBox(this); });
  // Besides the administrators' windows, the backup and the status summary.
  aBackup->setProperty("AdminOnly", true);
  aRefreshStatus->setProperty("AdminOnly", true);

  // setChecked does not emit triggered, so this start state is not written to the settings.
  for (QAction* a : {aAutoLogin, aShowMainMenu, aShowToolbar}) {
    a->setCheckable(true);
    a->setChecked(true);
  }
  aLogout->setEnabled(false);
  aServerUpdateCheck->setEnabled(false);
  aLYNXUpdateCheck->setEnabled(false);

  connect(aLogin, &QAction::triggered, this, &TfrmMain::DoLogin);
  connect(aLogout, &QAction::triggered, this, &TfrmMain::DoLogout);
  connect(aConDetails, &QAction::triggered, this, &TfrmMain::ConnectionDetails);
  connect(aAutoLogin, &QAction::triggered, this, &TfrmMain::ToggleAutoLogin);
  connect(aShowMainMenu, &QAction::triggered, this, &TfrmMain::ToggleShowMainMenu);
  connect(aShowToolbar, &QAction::triggered, this, &TfrmMain::ToggleShowToolbar);
  connect(aBackup, &QAction::triggered, this, &TfrmMain::BackupDatabase);
  connect(aRefreshStatus, &QAction::triggered, this, [this] { RefreshStatus(true); });
  connect(aHelp, &QAction::triggered, this, [] { ShowHelp(1); });
  BuildPages();
  BuildMenu();
  lConnection = new QLabel(this);
  lConnection->setObjectName(QStringLiteral("lConnection"));
  statusBar()->addWidget(lConnection, 1);

  if (!HelpAvailable()) {
    // The button on the Help page disappears too, through the changed signal that ActionButton
    // follows.
    aHelp->setVisible(false);
    aHelp->setEnabled(false);
  }

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    FTrayIcon = new QSystemTrayIcon(windowIcon(), this);
    FTrayIcon->setToolTip(Tr("VLM Console"));
    connect(FTrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason aReason) {
      if (aReason == QSystemTrayIcon::Trigger || aReason == QSystemTrayIcon::DoubleClick) BringToFront();
    });
  }

  // An empty password does not prevent a login; only the user name and the host are required.
  FLoginPossible = !FSettings->Username().isEmpty() && !FSettings->Hostname().isEmpty();
  aLogin->setEnabled(FLoginPossible);

  // The boxes follow the stored choices; each change runs its action's toggle.
  if (aAutoLogin->isChecked() != FSettings->AutoLogin()) aAutoLogin->trigger();
  if (aShowMainMenu->isChecked() != FSettings->ShowMainMenu()) aShowMainMenu->trigger();
  if (aShowToolbar->isChecked() != FSettings->ShowToolbar()) aShowToolbar->trigger();
  ApplyShowMainMenu(aShowMainMenu->isChecked());
  ApplyShowToolbar(aShowToolbar->isChecked());
  if (!aShowMainMenu->isChecked() && !aShowToolbar->isChecked()) {
    // Neither menu nor pages: the menu comes back so that the window can be used.
    aShowMainMenu->setChecked(true);
    cbShowMainMenu->setChecked(true);
    ApplyShowMainMenu(true);
  }
  aShowToolbar->setEnabled(aShowMainMenu->isChecked());

  if (aLogin->isEnabled() && aAutoLogin->isChecked()) {
    // Logs in once the window is up, so that it can show the progress.
    QTimer::singleShot(0, this, &TfrmMain::DoLogin);
  } else {
    // The other branch leaves this to DoLogin, which ends with the same call.
    UpdateLoginState();
  }
}

TfrmMain::~TfrmMain() {
  // Deleted while the window's members still exist, because the service's handlers and signal
  // connections lead back to them.
  delete FService;
  FService = nullptr;
}

// Searches the actions made from the registry; nullptr when the window has no entry.
QAction* TfrmMain::WindowAction(TConsoleWindow aWindow) const {
  for (const auto& [action, window] : FWindowActions) {
    if (window == aWindow) return action;
  }
  return nullptr;
}

// The actions keep the order of the registry, which is thus the order of the menu entries.
QList<QAction*> TfrmMain::WindowActions(TWindowMenu aMenu) const {
  QList<QAction*> actions;
  for (const auto& [action, window] : FWindowActions) {
    if (ConsoleWindowEntry(window).Menu == aMenu) actions.append(action);
  }
  return actions;
}

QAction* TfrmMain::MakeAction(const char* aName, const QString& aCaption, const QKeySequence& aShortcut) {
  auto* action = new QAction(aCaption, this);
  action->setObjectName(QString::fromLatin1(aName));
  if (!aShortcut.isEmpty()) action->setShortcut(aShortcut);
  // Tying the action to the window keeps its shortcut working while the menu is hidden. It also
  // puts the action into actions(), the list that ApplyRole goes through.
  addAction(action);
  return action;
}

// Lays out the tabs above the status list. The order of the tabs matters: UpdateLoginState and
// DoLogin address the Service page as index 1, so it has to be added second.
void TfrmMain::BuildPages() {
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(6, 6, 6, 6);

  pager = new QTabWidget(central);
  pager->setObjectName(QStringLiteral("pager"));
  pager->setDocumentMode(true);

  auto* connection = new QWidget(pager);
  auto* connectionLayout = new QGridLayout(connection);
  cbAutoLogin = new QCheckBox(Tr("Auto Login"), connection);
  cbShowMainMenu = new QCheckBox(Tr("Show Main Menu"), connection);
  cbShowToolbar = new QCheckBox(Tr("Show Toolbar"), connection);
  const std::pair<QCheckBox*, QAction*> boxes[] = {
      {cbAutoLogin, aAutoLogin}, {cbShowMainMenu, aShowMainMenu}, {cbShowToolbar, aShowToolbar}};
  for (const auto& [box, action] : boxes) {
    box->setChecked(action->isChecked());
    QAction* bound = action;
    QCheckBox* shown = box;
    // A click on the box runs the action; the box shows the action's state.
    connect(box, &QCheckBox::clicked, this, [this, bound, shown](bool) {
      // The click has already flipped the box, so the box first goes back to the action's state.
      // Then trigger() flips the action, and its changed signal takes the box along: a box that
      // was on goes off by the click, on again here, and off through the action.
      shown->setChecked(bound->isChecked());
      if (!FChecking) bound->trigger();
    });
    // Also covers changes made through the menu. setChecked on a box does not emit clicked, so
    // this cannot run the action a second time.
    connect(action, &QAction::changed, box, [bound, shown] {
      shown->setEnabled(bound->isEnabled());
      shown->setChecked(bound->isChecked());
    });
  }
  connectionLayout->addWidget(cbAutoLogin, 0, 0);
  connectionLayout->addWidget(cbShowMainMenu, 1, 0);
  connectionLayout->addWidget(cbShowToolbar, 2, 0);
  connectionLayout->addWidget(ActionButton(aConDetails, connection), 0, 1);
  connectionLayout->addWidget(ActionButton(aLocalService, connection), 1, 1);
  connectionLayout->addWidget(ActionButton(aLogin, connection), 0, 2);
  connectionLayout->addWidget(ActionButton(aLogout, connection), 1, 2);
  connectionLayout->setColumnStretch(3, 1);
  pager->addTab(connection, Tr("Connection"));

  auto* service = new QWidget(pager);
  auto* serviceLayout = new QGridLayout(service);
  // The registry's windows at their slots, three to a column; the backup after the
  // configuration.
  const auto place = [&](QAction* aAction, int aSlot) {
    // Slot 4 goes to row 4 % 3 = 1 and column 4 / 3 = 1, both counted from 0.
    serviceLayout->addWidget(ActionButton(aAction, service), aSlot % 3, aSlot / 3);
  };
  for (const auto& [action, window] : FWindowActions) {
    const TWindowEntry& entry = ConsoleWindowEntry(window);
    // A negative slot keeps a window off the page, while WindowActions still puts it into the
    // menu.
    if (entry.Menu == TWindowMenu::Service && entry.PageSlot >= 0) place(action, entry.PageSlot);
  }
  // The slot after the configuration has to stay free in the registry, or two buttons would share
  // one grid cell.
  place(aBackup, ConsoleWindowEntry(TConsoleWindow::ServiceConfig).PageSlot + 1);
  pager->addTab(service, Tr("Service"));

  auto* help = new QWidget(pager);
  auto* helpLayout = new QGridLayout(help);
  helpLayout->addWidget(ActionButton(aHelp, help), 0, 0);
  helpLayout->addWidget(ActionButton(aConsoleUpdateCheck, help), 0, 1);
  helpLayout->addWidget(ActionButton(aServerUpdateCheck, help), 1, 1);
  helpLayout->addWidget(ActionButton(aLYNXUpdateCheck, help), 2, 1);
  helpLayout->addWidget(ActionButton(aAbout, help), 1, 0);
  helpLayout->setColumnStretch(2, 1);
  pager->addTab(help, Tr("Help"));

  auto* exit = new QPushButton(Tr("Exit"), pager);
  exit->setObjectName(QStringLiteral("bExit"));
  connect(exit, &QPushButton::clicked, this, &QWidget::close);
  pager->setCornerWidget(exit, Qt::TopRightCorner);

  lvConsole = new QListWidget(central);
  lvConsole->setObjectName(QStringLiteral("lvConsole"));
  lvConsole->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvConsole->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvConsole->setUniformItemSizes(true);
  lvConsole->setIconSize(QSize(16, 16));
  // With this policy the list offers its own actions as the context menu, here just the refresh.
  lvConsole->setContextMenuPolicy(Qt::ActionsContextMenu);
  lvConsole->addAction(aRefreshStatus);

  layout->addWidget(pager);
  layout->addWidget(lvConsole, 1);
  setCentralWidget(central);
}

void TfrmMain::BuildMenu() {
  mnuConnection = menuBar()->addMenu(Tr("Connection"));
  // The switch for the menu itself is not among these entries; it is the check box on the
  // Connection page.
  for (QAction* a : {aAutoLogin, aShowToolbar, aConDetails, aLocalService, aLogin, aLogout})
    mnuConnection->addAction(a);
  mnuService = menuBar()->addMenu(Tr("Service"));
  // A QMenu shows no tooltips by default, and the hint that ApplyRole sets on a denied action
  // would stay unseen.
  mnuService->setToolTipsVisible(true);
  mnuService->addActions(WindowActions(TWindowMenu::Service));
  mnuService->addAction(aBackup);
  mnuHelp = menuBar()->addMenu(Tr("Help"));
  mnuHelp->setToolTipsVisible(true);
  mnuHelp->addAction(aHelp);
  mnuHelp->addActions(WindowActions(TWindowMenu::Help));
  mnuHelp->addSeparator();
  mnuHelp->addAction(aAbout);
}

// ---- the status list ----

void TfrmMain::AddConsoleLine(const QString& aText, int aSeverity) {
  // Severity 0 is information, 1 a warning and 2 an error. The line goes to the end of the list
  // with the current time before it.
  const QString caption = QString::fromStdString(FormatLocaleDateTime(Now())) + QStringLiteral(": ") + aText;
  auto* item = new QListWidgetItem(caption, lvConsole);
  // The row fits the taller of text and icon plus 4 pixels: a font height of 14 with the 16-pixel
  // icon gives 20.
  item->setSizeHint(QSize(0, qMax(lvConsole->fontMetrics().height(), lvConsole->iconSize().height()) + 4));
  if (aText.isEmpty()) {
    // No icon; a blank one keeps the text in line with the others.
    static const QIcon blank = [] {
      QPixmap pixmap(16, 16);
      pixmap.fill(Qt::transparent);
      return QIcon(pixmap);
    }();
    item->setIcon(blank);
    // -1 tells a line without text from an information line, which has 0.
    item->setData(SeverityRole, -1);
  } else {
    static const QStyle::StandardPixmap kIcons[] = {QStyle::SP_MessageBoxInformation, QStyle::SP_MessageBoxWarning,
                                                    QStyle::SP_MessageBoxCritical};
    // Keeps the index inside kIcons; a severity of 5, for example, is shown and stored as
    // information.
    const int icon = aSeverity >= 0 && aSeverity <= 2 ? aSeverity : 0;
    item->setIcon(style()->standardIcon(kIcons[icon]));
    item->setData(SeverityRole, icon);
  }
  lvConsole->scrollToBottom();
}

// Fills the list with the summary that RefreshStatusSummary reports line by line. A login passes
// false for aClear, so that its own progress lines stay above the summary.
void TfrmMain::RefreshStatus(bool aClear) {
  if (!FService) return;
  const TBusy busy(*this);
  if (aClear) lvConsole->clear();
  if (!FService->IsAdmin()) {
    // The status log and the history are the administrators'.
    AddConsoleLine(Tr("The summary of warnings and failed runs is shown to administrators only"), 0);
    // Leaves before FLastRefresh is set, so the status bar does not claim a refresh that did not
    // take place.
    return;
  }
  RefreshStatusSummary(*FService, *FSettings, Now(),
                       [this](const QString& aText, int aSeverity) { AddConsoleLine(aText, aSeverity); });
  FLastRefresh = Now();
  UpdateStatusBar();
  aLYNXUpdateCheck->setEnabled(true);
}

// ---- login and logout ----

void TfrmMain::UpdateLoginState() {
  // Login also stays enabled while a login is running, because the same action then aborts it.
  aLogin->setEnabled(!FLoggedIn && (FLoginPossible || FLoggingIn != 0));
  aLogout->setEnabled(FLoggedIn);
  mnuService->menuAction()->setEnabled(FLoggedIn);
  pager->setTabEnabled(1, FLoggedIn);
  aServerUpdateCheck->setEnabled(FLoggedIn);
  // Logging out disables the Service tab, so the Connection page is brought forward.
  pager->setCurrentIndex(FLoggedIn ? 1 : 0);
  // Comes after the enabling above, because the role can take an action away again.
  ApplyRole();
  UpdateStatusBar();
}

// Joins address, user, TLS, state and last refresh, for example "vlm:8080 · not logged in · no TLS
// · disconnected · not refreshed". Without a service the address comes from the settings.
QString TfrmMain::ConnectionStateText() const {
  const TConnectionDetails details =
      FService ? FService->ConDetails()
               : TConnectionDetails{FSettings->Hostname().toStdString(), FSettings->Port(), FSettings->UseTLS()};
  QStringList parts;
  parts << QStringLiteral("%1:%2").arg(QString::fromStdString(details.Hostname)).arg(details.Port);
  parts << (FLoggedIn && FService ? QString::fromStdString(FService->Username()) : Tr("not logged in"));
  if (!details.UseTLS) {
    parts << Tr("no TLS");
  } else {
    const QString fingerprint = FService ? FService->ServerFingerprint() : QString();
    // The first bytes of the fingerprint tell certificates apart; the tooltip has it all.
    parts << (fingerprint.isEmpty() ? Tr("TLS") : Tr("TLS %1…").arg(fingerprint.left(11)));
  }
  TConnectionState state = FService ? FService->State() : TConnectionState::Disconnected;
  // An open connection is reported as connected only with a login or while one is running.
  if (FService && state == TConnectionState::Connected && !FLoggedIn && FLoggingIn == 0)
    state = TConnectionState::Disconnected;
  switch (state) {
    case TConnectionState::Connecting:
      parts << Tr("connecting");
      break;
    case TConnectionState::Connected:
      parts << Tr("connected");
      break;
    case TConnectionState::Reconnecting:
      parts << Tr("reconnecting");
      break;
    case TConnectionState::Disconnected:
      parts << Tr("disconnected");
      break;
  }
  parts << (FLastRefresh > 0 ? Tr("last refresh %1").arg(QString::fromStdString(FormatLocaleDateTime(FLastRefresh)))
                             : Tr("not refreshed"));
  return parts.join(QStringLiteral(" · "));
}

void TfrmMain::UpdateStatusBar() {
  // The label is made after the pages and menus; a call without it has nothing to update.
  if (!lConnection) return;
  lConnection->setText(ConnectionStateText());
  const QString fingerprint = FService ? FService->ServerFingerprint() : QString();
  lConnection->setToolTip(
      fingerprint.isEmpty() ? QString() : Tr("SHA-256 fingerprint of the service's certificate:\n%1").arg(fingerprint));
}

void TfrmMain::ApplyRole() {
  // Without a login nothing is denied, so a logout already gives back what the role took away.
  const bool denied = FLoggedIn && FService && !FService->IsAdmin();
  for (QAction* action : actions()) {
    if (!action->property("AdminOnly").toBool()) continue;
    // An action that is disabled for another reason gets no mark, so lifting the denial does not
    // enable it. A repeated call finds a denied action disabled and leaves its mark alone.
    if (denied) {
      // Given back at the next login of an administrator, when it was usable now.
      if (action->isEnabled()) action->setProperty("DeniedByRole", true);
      action->setEnabled(false);
      action->setToolTip(AdministratorOnlyHint());
    } else {
      if (action->property("DeniedByRole").toBool()) {
        action->setProperty("DeniedByRole", false);
        action->setEnabled(true);
      }
      // With an empty tooltip QAction falls back to showing its own text.
      action->setToolTip(QString());
    }
  }
}

// FLoggingIn is 0 without a login, 1 while one runs and 2 once it is aborted, so a second abort
// does nothing. Quitting FLoginLoop ends the wait for the connection, and CancelWait is for a call
// that is waiting. The cleaning up is left to DoLogin, which finds the 2 when it goes on.
void TfrmMain::AbortLogin() {
  if (FLoggingIn != 1) return;
  FLoggingIn = 2;
  if (FLoginLoop) FLoginLoop->quit();
  if (FService) FService->CancelWait();
}

void TfrmMain::DoLogin() {
  // The action is captioned "Abort Login" during a login, and its click arrives here from an event
  // loop of the first call.
  if (FLoggingIn >= 1) return AbortLogin();
  const TBusy busy(*this);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  FLoggingIn = 1;
  FSessionRefused = false;
  const QString caption = aLogin->text();
  aLogin->setText(Tr("Abort Login"));
  try {
    // Ends an earlier session and empties the list. FLoggingIn is already 1, so the
    // UpdateLoginState inside it leaves the Login action usable for an abort.
    DoLogout();
    aLogin->setEnabled(true);
    FService =
        new TClientDataModule(this, {FSettings->Hostname().toStdString(), FSettings->Port(), FSettings->UseTLS()});
    FService->SetConnectTimeout(std::chrono::seconds(FSettings->ConnectTimeoutSeconds()));
    FService->SetCallTimeout(std::chrono::seconds(FSettings->CallTimeoutSeconds()));
    // While logging in, the wait shows over this window without blocking it: "Abort
    // Login" and "Exit" go on working.
    FService->SetWaitPresenter([this](const QString& aWhat, const std::function<void()>&) {
      // The cancel function offered by the service is passed over for AbortLogin, which records
      // the abort in FLoggingIn and calls CancelWait itself. The button and the wait display thus
      // take the same path.
      return WindowWaitPresenter(this)(aWhat, [this] { AbortLogin(); });
    });
    FService->SetSessionLostHandler([this] { return AskToLogInAgain(); });
    connect(FService, &TClientDataModule::StateChanged, this, &TfrmMain::UpdateStatusBar);
    connect(FService, &TClientDataModule::ConnectionLost, this, &TfrmMain::ConnectionLost);
    AddConsoleLine(Tr("Connecting..."), 0);
    FService->Connect();
    UpdateStatusBar();

    // The notice appears only after kWaitDisplayDelay, so a quick connection does not flash it.
    // The timer is stopped after the loop, as its handler reads FService and would set FLoginWait
    // once more.
    QTimer moment;
    moment.setSingleShot(true);
    connect(&moment, &QTimer::timeout, this, [this] {
      const TConnectionDetails& details = FService->ConDetails();
      FLoginWait = WindowWaitPresenter(this)(
          Tr("Connecting to %1:%2 ...").arg(QString::fromStdString(details.Hostname)).arg(details.Port),
          [this] { AbortLogin(); });
    });
    moment.start(TClientDataModule::kWaitDisplayDelay);
    QElapsedTimer since;
    since.start();
    // Each pass waits in its own event loop for a connection signal, an abort or at most one
    // second, and then looks at the state again. Because the state is checked before each wait, a
    // connection that opened earlier is not missed.
    while (FService && !FService->Connected() && !FService->ConnectFailed() && FLoggingIn == 1) {
      QEventLoop loop;
      FLoginLoop = &loop;
      // The loop is the receiver, so these connections end with it and do not pile up over the
      // passes.
      connect(FService, &TClientDataModule::ConnectionOpened, &loop, &QEventLoop::quit);
      connect(FService, &TClientDataModule::ConnectionError, &loop, &QEventLoop::quit);
      connect(FService, &TClientDataModule::ConnectionFail, &loop, &QEventLoop::quit);
      QTimer::singleShot(1000, &loop, &QEventLoop::quit);
      loop.exec();
      // The loop ends with this pass, and AbortLogin must not call quit() on it afterwards.
      FLoginLoop = nullptr;
      // Whole division makes this true from 5000 ms on: 4999 / 1000 is 4, 5000 / 1000 is 5. With
      // the restart below, a line appears about every five seconds.
      if (since.elapsed() / 1000 > 4) {
        AddConsoleLine(Tr("Trying to connect..."), 0);
        since.restart();
      }
    }
    moment.stop();
    FLoginWait.reset();

    // Tested first, so an abort counts even when the connection opened at the same moment.
    if (FLoggingIn == 2 || !FService) {
      AddConsoleLine(Tr("User aborted"), 1);
    } else if (FService->Connected() && !FService->ConnectFailed()) {
      AddConsoleLine(Tr("Connected, logging in..."), 0);
      const LoginResultRecord result =
          FService->Login(FSettings->Username().toStdString(), FSettings->Password().toStdString());
      if (result.Success) {
        FLoggedIn = true;
        // Logged in, a wait shows as a modal dialog (the application's default).
        FService->SetWaitPresenter({});
        AddConsoleLine(Tr("Logged in"), 0);
        UpdateStatusBar();
        if (!result.IsAdmin) {
          WarningBox(this, Tr("Note that many functions will not be available because you are not using "
                              "an administrator user"));
        }
        // Still inside the try block: a refresh that throws undoes the login, as the handlers
        // below clear FLoggedIn and the service is then deleted.
        RefreshStatus(false);
        pager->setCurrentIndex(1);
      } else {
        AddConsoleLine(Tr("Login failed, incorrect username and/or password"), 2);
        ErrorBox(this, Tr("Incorrect username and/or password"));
      }
    } else {
      const QString message = FService->ConnectFailedErrMsg();
      AddConsoleLine(Tr("Connect failed: ") + message, 2);
      ErrorBox(this, Tr("Unable to connect to server: ") + message);
    }
  } catch (const ECallAbandoned& e) {
    // Cancelled, or the loss was told already.
    FLoggedIn = false;
    // AbortLogin alone sets the 2, which tells the user's own abort from another abandoned call.
    // Neither case shows an error box.
    AddConsoleLine(FLoggingIn == 2 ? Tr("User aborted") : QString::fromUtf8(e.what()), 1);
  } catch (const std::exception& e) {
    FLoggedIn = false;
    const QString message = QString::fromUtf8(e.what());
    AddConsoleLine(QStringLiteral("%1: %2").arg(ErrorClassName(e), message), 2);
    ErrorBox(this, message);
  }
  FLoginWait.reset();
  // Only a successful login keeps its service object; after a failure or an abort it is deleted
  // without a Logout call.
  if (!FLoggedIn && FService) {
    delete FService;
    FService = nullptr;
  }
  // Back to 0 before UpdateLoginState, which would otherwise enable Login for an abort. The busy
  // scope ends only on return, and a close or logout that was put off follows then.
  FLoggingIn = 0;
  UpdateLoginState();
  QApplication::restoreOverrideCursor();
  aLogin->setText(caption);
}

void TfrmMain::ConnectionLost(const QString& aReason) {
  if (!FLoggedIn) return;  // a login that fails says so itself
  UpdateStatusBar();
  const TConnectionDetails& details = FService->ConDetails();
  ErrorBoxOK(this, Tr("The connection to the service at %1:%2 was lost (%3).\n\n"
                      "The console logs out; log in again when the service is back.")
                       .arg(QString::fromStdString(details.Hostname))
                       .arg(details.Port)
                       .arg(aReason));
  // The logout is only noted here and left to the timer, because a signal of FService is being
  // handled and DoLogout deletes that object. If an operation is still running, the reason stays
  // set and TBusy queues the logout again.
  FLogoutReason = Tr("Connection lost: ") + aReason;
  FLogoutSeverity = 2;
  QTimer::singleShot(0, this, &TfrmMain::LogoutWhenIdle);
}

bool TfrmMain::AskToLogInAgain() {
  // A refusal holds until the next DoLogin, so further calls that meet the lost session do not ask
  // again.
  if (FSessionRefused || !FService) return false;
  const TConnectionDetails& details = FService->ConDetails();
  const bool again =
      AskYesNo(this, Tr("The service at %1:%2 no longer knows this console's session: it was restarted, or the "
                        "session expired.\n\nLog in again as %3?")
                         .arg(QString::fromStdString(details.Hostname))
                         .arg(details.Port)
                         .arg(QString::fromStdString(FService->Username())));
  if (again) {
    AddConsoleLine(Tr("The service ended the session; logging in again..."), 1);
    return true;
  }
  FSessionRefused = true;
  FLogoutReason = Tr("The service ended the session");
  FLogoutSeverity = 1;
  // Put off as in ConnectionLost, so that the object whose handler this is does not get deleted
  // during the call.
  QTimer::singleShot(0, this, &TfrmMain::LogoutWhenIdle);
  return false;
}

void TfrmMain::LogoutWhenIdle() {
  // A window that is still open keeps the connection until it closes.
  if (FLogoutReason.isEmpty() || FBusy > 0) return;
  // Taking and emptying the reason in one step leaves nothing to do for a second queued timer. The
  // line is added after DoLogout, which clears the list.
  const QString reason = std::exchange(FLogoutReason, QString());
  DoLogout();
  AddConsoleLine(reason, FLogoutSeverity);
}

void TfrmMain::DoLogout() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  lvConsole->clear();
  FLoggedIn = false;
  if (FService) {
    TClientDataModule* service = FService;
    // Set to null before Logout runs, so that code called meanwhile finds no service rather than
    // one about to be deleted.
    FService = nullptr;
    service->Logout();
    delete service;
  }
  UpdateLoginState();
  QApplication::restoreOverrideCursor();
}

// ---- the check-box actions ----

void TfrmMain::ToggleAutoLogin() {
  // Keeps a toggle from starting inside another, for example while StoreChoice shows its error
  // box.
  if (FChecking) return;
  FChecking = true;
  // The action has flipped before triggered is emitted, so isChecked() is already the new choice.
  StoreChoice([&] { FSettings->SetAutoLogin(aAutoLogin->isChecked()); });
  cbAutoLogin->setChecked(aAutoLogin->isChecked());
  FChecking = false;
}

void TfrmMain::ToggleShowMainMenu() {
  if (FChecking) return;
  FChecking = true;
  StoreChoice([&] { FSettings->SetShowMainMenu(aShowMainMenu->isChecked()); });
  cbShowMainMenu->setChecked(aShowMainMenu->isChecked());
  ApplyShowMainMenu(aShowMainMenu->isChecked());
  // The pages can be hidden only while the menu is shown, so that a way to the actions remains.
  aShowToolbar->setEnabled(aShowMainMenu->isChecked());
  FChecking = false;
}

void TfrmMain::ToggleShowToolbar() {
  if (FChecking) return;
  FChecking = true;
  StoreChoice([&] { FSettings->SetShowToolbar(aShowToolbar->isChecked()); });
  cbShowToolbar->setChecked(aShowToolbar->isChecked());
  ApplyShowToolbar(aShowToolbar->isChecked());
  aShowToolbar->setEnabled(aShowMainMenu->isChecked());
  FChecking = false;
}

// A choice that cannot be stored is reported and still applies to this run, because the callers go
// on. When aWrite stores several values, a failure skips those after it.
void TfrmMain::StoreChoice(const std::function<void()>& aWrite) {
  try {
    aWrite();
  } catch (const std::exception& e) {
    ErrorBox(this, QString::fromUtf8(e.what()));
  }
}

void TfrmMain::ApplyShowMainMenu(bool aShow) { menuBar()->setVisible(aShow); }

// The whole tab area counts as the toolbar; the status list below it stays visible.
void TfrmMain::ApplyShowToolbar(bool aShow) { pager->setVisible(aShow); }

// ---- the other actions ----

void TfrmMain::ConnectionDetails() {
  // The dialog gets a copy of the settings, so leaving it without accepting changes nothing.
  TVLMSLoginDetails details{FSettings->Hostname(), FSettings->Port(), FSettings->Username(), FSettings->Password(),
                            FSettings->UseTLS()};
  if (!TfrmConDetails::ShowForm(this, details)) return;
  StoreChoice([&] {
    FSettings->SetHostname(details.VLMSHostname);
    FSettings->SetPort(details.VLMSPort);
    FSettings->SetUsername(details.VLMSUsername);
    FSettings->SetPassword(details.VLMSPassword);
    FSettings->SetUseTLS(details.VLMSUseTLS);
  });
  FLoginPossible = !details.VLMSUsername.isEmpty() && !details.VLMSHostname.isEmpty() && details.VLMSPort > 0;
  aLogin->setEnabled(FLoginPossible);
  // DoLogin reads the settings afresh and ends a present session itself, so new details take
  // effect at once.
  if (FLoginPossible) DoLogin();
}

void TfrmMain::BackupDatabase() {
  if (!FService) return;
  const TBusy busy(*this);
  try {
    // A failure can come as false, without a reason, or as an exception whose text is shown.
    if (FService->BackupDatabase()) {
      ConfirmBox(this, Tr("Backup successful"));
    } else {
      ErrorBox(this, Tr("Backup failed!"));
    }
  } catch (const std::exception& e) {
    ErrorBox(this, Tr("Backup failed: ") + QString::fromUtf8(e.what()));
  }
}

void TfrmMain::OpenWindow(TConsoleWindow aWindow) {
  TOpenWindowResult result;
  {
    // The inner block ends the busy scope before the logout and the message below, so they do not
    // count as part of the window's operation.
    const TBusy busy(*this);
    result = OpenConsoleWindow(aWindow, this, FService);
  }
  if (!result.ServiceRestarted || !FService) return;
  // A copy, not a reference, because DoLogout deletes the service while the message still needs
  // the address.
  const TConnectionDetails details = FService->ConDetails();
  DoLogout();
  AddConsoleLine(Tr("The service restarts; logged out"), 1);
  InfoBox(this, Tr("The service at %1:%2 restarts with the new settings: every user was disconnected, and the "
                   "console has logged out.\n\nLog in again (Login) once the service is back.")
                    .arg(QString::fromStdString(details.Hostname))
                    .arg(details.Port));
}

// ---- window events ----

void TfrmMain::BringToFront() {
  if (FTrayIcon && FTrayIcon->isVisible()) FTrayIcon->hide();
  // A window that is merely behind others is not touched here, so a maximised one keeps its size.
  if (isHidden() || isMinimized()) showNormal();
  raise();
  activateWindow();
}

void TfrmMain::showEvent(QShowEvent* aEvent) {
  QMainWindow::showEvent(aEvent);
  // Showing the window again from the tray also comes through here; only the first time restores
  // the position, so a window moved since then stays where it is.
  if (!FPositionRestored) {
    FPositionRestored = true;
    GetFormPos(*this, *FSettings);
  }
}

void TfrmMain::closeEvent(QCloseEvent* aEvent) {
  if (FBusy > 0) {
    // A login or a call is still running its own event loop: end the login, and
    // close once it has returned.
    AbortLogin();
    FCloseWhenIdle = true;
    aEvent->ignore();
    return;
  }
  // Nothing is running any more at this point, so the session can be ended before the window goes.
  if (FLoggedIn) DoLogout();
  try {
    SaveFormPos(*this, *FSettings);
  } catch (const std::exception&) {
    // The window closes even when its position cannot be stored.
  }
  if (FTrayIcon) FTrayIcon->hide();
  aEvent->accept();
}

void TfrmMain::changeEvent(QEvent* aEvent) {
  QMainWindow::changeEvent(aEvent);
  if (aEvent->type() == QEvent::WindowStateChange && isMinimized() && FTrayIcon) {
    // Minimised, the console lives in the tray.
    QTimer::singleShot(0, this, [this] {
      // The window may have been restored before the timer ran, and hiding it then would take it
      // away from the user.
      if (!isMinimized()) return;
      hide();
      FTrayIcon->show();
    });
  }
}

}  // namespace vlm
