#pragma once

#include "console/client/console_settings.h"

#include <QList>
#include <QMargins>
#include <QRect>
#include <QString>

#include <optional>

class QWidget;

namespace vlm {

struct TMonitor {
  QRect Bounds;    // the whole screen in desktop coordinates
  QRect WorkArea;  // the part not taken by panels and docks
};

// What the placement of a window is decided from: the stored "FormPos" text, the
// window's size limits and buttons, and the screens there are.
struct TFormPlacementInput {
  QString Entry;
  QSize CurrentSize;
  QSize MinSize;  // 0 = no limit
  QSize MaxSize;  // 0 = no limit
  bool HasMinimize = true;
  bool HasMaximize = true;
  QList<TMonitor> Monitors;
  int Primary = 0;
  std::optional<QRect> MainWindow;  // the main window when it exists and is another window
  QMargins Frame;                   // the window manager's frame around the window, when known
};

enum class TFormState { Normal = 0, Minimized = 1, Maximized = 2 };

struct TFormPlacement {
  QRect Rect;  // the normal (restored) rectangle
  TFormState State = TFormState::Normal;
  QString Result;  // the last repair made, empty when none
};

// The stored placement text of a window: "top,left,width,height,state".
QString FormPosText(const QRect& aNormalRect, TFormState aState);

// Decides where a window goes: the stored rectangle, moved back onto the screens when
// it is off them or above or left of the desktop, or the window centred when there is
// no usable entry. Whatever was stored, the window with its frame then fits the
// available area (the work area) of the screen that shows most of it: it is made no
// larger than that area and moved into it, so that its title bar, menu and buttons
// are within reach.
TFormPlacement PlaceForm(const TFormPlacementInput& aInput);

// The screens Qt reports, the primary one first.
QList<TMonitor> CurrentMonitors();

// Reads a window's size limits, buttons and current screens, places it with PlaceForm
// and applies the result. Returns the result text.
QString ApplyFormPlacement(QWidget& aForm, const QString& aEntry);

// A window's placement in the console settings, under its object name: SaveFormPos
// keeps the normal rectangle and state, GetFormPos applies what is stored and returns
// the last repair made (empty when none).
void SaveFormPos(const QWidget& aForm, TConsoleSettings aSettings = TConsoleSettings());
QString GetFormPos(QWidget& aForm, const TConsoleSettings& aSettings = TConsoleSettings());

}  // namespace vlm
