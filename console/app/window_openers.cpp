#include "console/app/window_openers.h"

#include "console/windows/access_list_windows.h"
#include "console/windows/audit_window.h"
#include "console/windows/groups_window.h"
#include "console/windows/profiles_window.h"
#include "console/windows/security_profiles_window.h"
#include "console/windows/users_window.h"
#include "console/windows/history_window.h"
#include "console/windows/lynx_windows.h"
#include "console/widgets/message_boxes.h"
#include "console/windows/service_config.h"
#include "console/windows/status_windows.h"
#include "console/client/update_check.h"

#include <QApplication>

namespace vlm {

namespace {

// The history, status, sessions, agent, configuration and update windows. A failure
// while a window opens is shown in an error box.
TOpenWindowResult OpenServiceWindow(TConsoleWindow aWindow, QWidget* aOwner, TClientDataModule*& aService) {
  try {
    switch (aWindow) {
      case TConsoleWindow::LocalServiceSettings:
        TfServiceSettings::ShowForm(aOwner);
        return {true, false};
      case TConsoleWindow::ConsoleUpdateCheck:
        CheckForConsoleUpdates(aOwner);
        return {true, false};
      default:
        break;
    }
    if (!aService) return {};
    switch (aWindow) {
      case TConsoleWindow::History:
        TfHistory::ShowForm(aOwner, aService);
        return {true, false};
      case TConsoleWindow::Sessions:
        TfSession::ShowForm(aOwner, aService);
        return {true, false};
      case TConsoleWindow::Status:
        TfStatus::ShowForm(aOwner, aService);
        return {true, false};
      case TConsoleWindow::Audit:
        TfAudit::ShowForm(aOwner, aService);
        return {true, false};
      case TConsoleWindow::UniqueLYNX:
        TfUniqueLYNX::ShowForm(aOwner, aService);
        return {true, false};
      case TConsoleWindow::ServiceConfig: {
        bool reconnect = false;
        TfServiceConfig::ShowForm(aOwner, aService, reconnect);
        return {true, reconnect};
      }
      case TConsoleWindow::ServerUpdateCheck:
        CheckForServerUpdates(aOwner, *aService);
        return {true, false};
      case TConsoleWindow::LYNXUpdateCheck:
        TfLYNXUpdate::ShowForm(aOwner, *aService);
        return {true, false};
      default:
        return {};
    }
  } catch (const std::exception& e) {
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    ErrorBox(aOwner, QString::fromUtf8(e.what()));
    return {};
  }
}

}  // namespace

bool WindowNeedsAdministrator(TConsoleWindow aWindow) {
  switch (aWindow) {
    case TConsoleWindow::Profiles:
    case TConsoleWindow::ServiceConfig:
    case TConsoleWindow::LocalServiceSettings:
    case TConsoleWindow::ConsoleUpdateCheck:
    case TConsoleWindow::ServerUpdateCheck:
      return false;
    default:
      return true;
  }
}

TOpenWindowResult OpenConsoleWindow(TConsoleWindow aWindow, QWidget* aOwner, TClientDataModule*& aService) {
  // Each management window adds its case here with its ShowForm(aOwner, aService).
  // The management lists need the connection of a login.
  switch (aWindow) {
    case TConsoleWindow::Groups:
      if (!aService) return {};
      TfGroups::ShowForm(aOwner, aService);
      return {true, false};
    case TConsoleWindow::IPAddresses:
      if (!aService) return {};
      TfIPAddress::ShowForm(aOwner, aService);
      return {true, false};
    case TConsoleWindow::Hostnames:
      if (!aService) return {};
      TfHostname::ShowForm(aOwner, aService);
      return {true, false};
    case TConsoleWindow::Profiles:
      if (!aService) return {};
      TfProfiles::ShowForm(aOwner, aService);
      return {true, false};
    case TConsoleWindow::SecurityProfiles:
      if (!aService) return {};
      TfSecurityProfile::ShowForm(aOwner, aService);
      return {true, false};
    case TConsoleWindow::Users:
      if (!aService) return {};
      TfUsers::ShowForm(aOwner, aService);
      return {true, false};
    case TConsoleWindow::History:
    case TConsoleWindow::Sessions:
    case TConsoleWindow::Status:
    case TConsoleWindow::Audit:
    case TConsoleWindow::UniqueLYNX:
    case TConsoleWindow::ServiceConfig:
    case TConsoleWindow::LocalServiceSettings:
    case TConsoleWindow::ConsoleUpdateCheck:
    case TConsoleWindow::ServerUpdateCheck:
    case TConsoleWindow::LYNXUpdateCheck:
      return OpenServiceWindow(aWindow, aOwner, aService);
  }
  return {};
}

}  // namespace vlm
