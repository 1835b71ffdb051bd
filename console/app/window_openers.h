#pragma once

#include <QKeySequence>

#include <span>

class QWidget;

namespace vlm {

class IConsoleClient;

// The windows the main window opens from its actions.
enum class TConsoleWindow {
  Groups,
  History,
  IPAddresses,
  Hostnames,
  Sessions,
  Profiles,
  SecurityProfiles,
  Status,
  Users,
  UniqueLYNX,
  ServiceConfig,
  LocalServiceSettings,
  ConsoleUpdateCheck,
  ServerUpdateCheck,
  LYNXUpdateCheck,
  Audit,
  FleetHealth,
};

struct TOpenWindowResult {
  bool Opened = false;
  // The service configuration window restarted the service: the main window logs out.
  bool ServiceRestarted = false;
};

// Where the main window offers a window: the "Service" menu and page, the "Help" menu
// and page, or the "Connection" menu and page.
enum class TWindowMenu { Service, Help, Connection };

// One row of the window registry: everything the main window needs to offer a window.
// A new window is one row here (and its value in TConsoleWindow).
struct TWindowEntry {
  TConsoleWindow Window;
  const char* Action;   // the object name of the main window's action
  const char* Caption;  // the action's caption (translated in the context "TfrmMain")
  QKeyCombination Shortcut;
  TWindowMenu Menu;
  // The button's place on the "Service" page (three to a column; -1: placed by hand).
  int PageSlot;
  // Only an administrator's login may open it (it lists or changes what the service
  // gives administrators only).
  bool NeedsAdministrator;
  // It works with the service, so it opens only while logged in.
  bool NeedsLogin;
  // Opens the window modally over the owner; a failure shows an error box.
  TOpenWindowResult (*Open)(QWidget* aOwner, IConsoleClient* aService);
};

// Every window of the registry, in the order of their menus.
std::span<const TWindowEntry> ConsoleWindows();
const TWindowEntry& ConsoleWindowEntry(TConsoleWindow aWindow);

// Whether only an administrator's login may open the window. Profiles, the service
// configuration (read only), the local settings and the console and server update
// checks are for every user.
bool WindowNeedsAdministrator(TConsoleWindow aWindow);

// Opens one window modally over aOwner with the main window's connection (which may be
// none while logged out: a window that needs the service then does not open). Every
// window of the console is opened from here.
TOpenWindowResult OpenConsoleWindow(TConsoleWindow aWindow, QWidget* aOwner, IConsoleClient* aService);

}  // namespace vlm
