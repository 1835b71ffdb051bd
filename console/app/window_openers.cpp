/*
 * Holds the table of every window the console can open and the code that looks up a row and runs
 * its opener. Each row ties a window to its action, caption, shortcut, menu place and access
 * rules, and to a function of one common signature, so callers need no knowledge of the single
 * window classes. OpenConsoleWindow finds the row, stops if a needed connection is absent, then
 * calls the row's opener and turns an exception from it into an error box. The table is constant
 * and shared by all the lookups.
 */
#include "console/app/window_openers.h"

#include "console/client/console_client.h"
#include "console/widgets/message_boxes.h"
#include "console/windows/access_list_windows.h"
#include "console/windows/audit_window.h"
#include "console/windows/fleet_health_window.h"
#include "console/windows/groups_window.h"
#include "console/windows/history_window.h"
#include "console/windows/lynx_windows.h"
#include "console/windows/profiles_window.h"
#include "console/windows/security_profiles_window.h"
#include "console/windows/service_config.h"
#include "console/windows/status_windows.h"
#include "console/windows/update_check_window.h"
#include "console/windows/users_window.h"

#include <QApplication>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vlm {

namespace {

// A window shown with its ShowForm(owner, service).
template <auto ShowForm>
TOpenWindowResult Show(QWidget* aOwner, IConsoleClient* aService) {
  // ShowForm is a template argument, so each window gets its own plain function whose address fits
  // the Open pointer of a row.
  ShowForm(aOwner, aService);
  // Opened tells that the opener came back without an exception, not what the user did in the
  // window.
  return {true, false};
}

// Has its own opener because its ShowForm takes a third argument and its result can carry a
// restart.
TOpenWindowResult OpenServiceConfig(QWidget* aOwner, IConsoleClient* aService) {
  // Starts at false, so a window closed without restarting the service does not make the main
  // window log out.
  bool restarted = false;
  TfServiceConfig::ShowForm(aOwner, aService, restarted);
  return {true, restarted};
}

// The connection is left unnamed because it is not used; the row has NeedsLogin false, so it may
// be null here.
TOpenWindowResult OpenLocalServiceSettings(QWidget* aOwner, IConsoleClient*) {
  TfServiceSettings::ShowForm(aOwner);
  return {true, false};
}

TOpenWindowResult OpenConsoleUpdateCheck(QWidget* aOwner, IConsoleClient*) {
  CheckForConsoleUpdates(aOwner);
  return {true, false};
}

TOpenWindowResult OpenServerUpdateCheck(QWidget* aOwner, IConsoleClient* aService) {
  // The dereference relies on NeedsLogin being true in this window's row: OpenConsoleWindow then
  // returns before a null connection gets here. Changing that flag would break this call.
  CheckForServerUpdates(aOwner, *aService);
  return {true, false};
}

TOpenWindowResult OpenLYNXUpdate(QWidget* aOwner, IConsoleClient* aService) {
  // Needs a connection for the same reason as the server check, so its row must keep NeedsLogin
  // true.
  TfLYNXUpdate::ShowForm(aOwner, *aService);
  return {true, false};
}

constexpr QKeyCombination Ctrl(Qt::Key aKey) { return Qt::CTRL | aKey; }
constexpr QKeyCombination kNone{};
// One-letter names keep each row of the table on a single line.
constexpr auto S = TWindowMenu::Service;
constexpr auto H = TWindowMenu::Help;
constexpr auto C = TWindowMenu::Connection;
using W = TConsoleWindow;

// clang-format off
const auto kWindows = std::to_array<TWindowEntry>({
  //  window               action                caption                            shortcut          menu slot admin  login  open
  {W::Groups,              "aGroups",            "Groups",                          Ctrl(Qt::Key_G),  S,  0, true,  true,  &Show<&TfGroups::ShowForm>},
  {W::History,             "aHistory",           "History",                         Ctrl(Qt::Key_H),  S,  1, true,  true,  &Show<&TfHistory::ShowForm>},
  {W::IPAddresses,         "aIPAddress",         "IP Addresses",                    Ctrl(Qt::Key_I),  S,  2, true,  true,  &Show<&TfIPAddress::ShowForm>},
  {W::Hostnames,           "aHostnames",         "Hostnames",                       Ctrl(Qt::Key_O),  S,  3, true,  true,  &Show<&TfHostname::ShowForm>},
  {W::Sessions,            "aSessions",          "Login Sessions",                  Ctrl(Qt::Key_L),  S, 11, true,  true,  &Show<&TfSession::ShowForm>},
  {W::Profiles,            "aProfiles",          "Profiles",                        Ctrl(Qt::Key_P),  S, 10, false, true,  &Show<&TfProfiles::ShowForm>},
  {W::SecurityProfiles,    "aSecurityProfiles",  "Security Profiles",               Ctrl(Qt::Key_E),  S,  4, true,  true,  &Show<&TfSecurityProfile::ShowForm>},
  {W::Status,              "aStatus",            "Service Status",                  Ctrl(Qt::Key_S),  S,  5, true,  true,  &Show<&TfStatus::ShowForm>},
  {W::FleetHealth,         "aFleetHealth",       "Fleet Health",                    kNone,            S, 13, true,  true,  &Show<&TfFleetHealth::ShowForm>},
  {W::Audit,               "aAudit",             "Audit Trail",                     kNone,            S, 12, true,  true,  &Show<&TfAudit::ShowForm>},
  {W::Users,               "aUsers",             "Users",                           Ctrl(Qt::Key_U),  S,  6, true,  true,  &Show<&TfUsers::ShowForm>},
  {W::UniqueLYNX,          "aUniqueLYNX",        "Velmora Lynx Instances",          Ctrl(Qt::Key_T),  S,  7, true,  true,  &Show<&TfUniqueLYNX::ShowForm>},
  {W::ServiceConfig,       "aServiceConfig",     "Service Configuration",           kNone,            S,  8, false, true,  &OpenServiceConfig},
  {W::LocalServiceSettings,"aLocalService",      "Local Service Settings",          kNone,            C, -1, false, false, &OpenLocalServiceSettings},
  {W::ConsoleUpdateCheck,  "aConsoleUpdateCheck","Check for console updates",       kNone,            H, -1, false, false, &OpenConsoleUpdateCheck},
  {W::ServerUpdateCheck,   "aServerUpdateCheck", "Check for server updates",        kNone,            H, -1, false, true,  &OpenServerUpdateCheck},
  {W::LYNXUpdateCheck,     "aLYNXUpdateCheck",   "Check for Velmora Lynx updates",  kNone,            H, -1, true,  true,  &OpenLYNXUpdate},
});
// clang-format on

}  // namespace

// The span points into the static table; nothing is copied.
std::span<const TWindowEntry> ConsoleWindows() { return kWindows; }

const TWindowEntry& ConsoleWindowEntry(TConsoleWindow aWindow) {
  // Searches by value, not by position, so the rows may stand in another order than the enum:
  // Audit comes before Users here but after it there. With two rows for one window the first would
  // win.
  const auto* entry = std::find_if(kWindows.begin(), kWindows.end(),
                                   [aWindow](const TWindowEntry& aEntry) { return aEntry.Window == aWindow; });
  // A value added to TConsoleWindow without a row ends here. OpenConsoleWindow calls this outside
  // its try block, so the exception reaches its caller instead of an error box.
  if (entry == kWindows.end()) throw std::logic_error("a console window without a registry row");
  return *entry;
}

bool WindowNeedsAdministrator(TConsoleWindow aWindow) { return ConsoleWindowEntry(aWindow).NeedsAdministrator; }

TOpenWindowResult OpenConsoleWindow(TConsoleWindow aWindow, QWidget* aOwner, IConsoleClient* aService) {
  const TWindowEntry& entry = ConsoleWindowEntry(aWindow);
  // Returns quietly with both flags false: Groups without a connection shows nothing, while
  // LocalServiceSettings goes on with a null pointer. Only the login is tested here, not the role.
  if (entry.NeedsLogin && !aService) return {};
  try {
    return entry.Open(aOwner, aService);
  } catch (const std::exception& e) {
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    // Override cursors form a stack, so the loop has popped them all first; otherwise a wait
    // cursor set before the exception would stay over the box.
    ErrorBox(aOwner, QString::fromUtf8(e.what()));
    return {};
  }
}

}  // namespace vlm
