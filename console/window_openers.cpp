/*
 * Maps a request for a management window to a result for the caller. The listed windows share one
 * branch that leaves the switch, so they return a value-initialised TOpenWindowResult with owner
 * and service untouched.
 */
#include "console/window_openers.h"

namespace vlm {

TOpenWindowResult OpenConsoleWindow(TConsoleWindow aWindow, QWidget* aOwner, TClientDataModule*& aService) {
    (void)aOwner;
    (void)aService;
    // Each management window adds its case here with its ShowForm(aOwner, aService).
    switch (aWindow) {
        // Without a default label, a compiler that checks enum switches can report a
        // TConsoleWindow value that has no case.
        case TConsoleWindow::Groups:
        case TConsoleWindow::History:
        case TConsoleWindow::IPAddresses:
        case TConsoleWindow::Hostnames:
        case TConsoleWindow::Sessions:
        case TConsoleWindow::Profiles:
        case TConsoleWindow::SecurityProfiles:
        case TConsoleWindow::Status:
        case TConsoleWindow::Users:
        case TConsoleWindow::UniqueLYNX:
        case TConsoleWindow::ServiceConfig:
        case TConsoleWindow::LocalServiceSettings:
        case TConsoleWindow::ConsoleUpdateCheck:
        case TConsoleWindow::ServerUpdateCheck:
        case TConsoleWindow::LYNXUpdateCheck: break;
    }
    return {};
}

}  // namespace vlm
