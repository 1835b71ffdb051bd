#pragma once

class QWidget;

namespace vlm {

class TClientDataModule;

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
};

struct TOpenWindowResult {
  bool Opened = false;
  // The service configuration window restarted the service: the main window logs out.
  bool ServiceRestarted = false;
};

// Whether only an administrator's login may open the window (it lists or changes what
// the service gives administrators only). Profiles, the service configuration (read
// only), the local settings and the console and server update checks are for every user.
bool WindowNeedsAdministrator(TConsoleWindow aWindow);

// Opens one window modally over aOwner with the main window's connection (which may be
// none while logged out). Every window of the console is opened from here.
TOpenWindowResult OpenConsoleWindow(TConsoleWindow aWindow, QWidget* aOwner, TClientDataModule*& aService);

}  // namespace vlm
