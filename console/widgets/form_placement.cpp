/*
 * Works out where a window belongs from its stored text and the screens, and keeps that text up to
 * date. PlaceForm does the deciding on plain values without touching a widget; ApplyFormPlacement
 * gathers those values from the live window and applies the answer. The stages build on each
 * other: read the rectangle or centre it, bring it onto a screen, take the state, then apply the
 * size limit and the work area. Each repair overwrites the result text, so the last one is what
 * callers see.
 */
#include "console/widgets/form_placement.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <stdexcept>

namespace vlm {

namespace {

// Throws instead of returning a default, so that one bad number makes PlaceForm centre the window
// with this message as its result. Blanks around the number are accepted; an empty text or "12x"
// is not.
int ParseInt(const QString& aText) {
  bool ok = false;
  const int value = aText.trimmed().toInt(&ok);
  if (!ok) throw std::runtime_error(QStringLiteral("'%1' is not a valid integer value").arg(aText).toStdString());
  return value;
}

// Widened to 64 bits before the multiplication so that large rectangles do not overflow. An empty
// intersection is not valid and counts as 0.
qint64 Area(const QRect& r) { return r.isValid() ? qint64(r.width()) * r.height() : 0; }

// The monitor that shows most of aRect; the primary one when none shows any of it.
int MonitorOf(const TFormPlacementInput& aInput, const QRect& aRect) {
  int best = aInput.Primary;
  qint64 bestArea = 0;
  for (int i = 0; i < aInput.Monitors.size(); ++i) {
    const qint64 a = Area(aInput.Monitors[i].Bounds.intersected(aRect));
    // Strictly greater, so that of two equal shares the earlier monitor wins. A window with 300
    // columns on the first screen and 500 on the second, at equal height, belongs to the second.
    if (a > bestArea) {
      bestArea = a;
      best = i;
    }
  }
  return best;
}

// One shared pixel is enough; PlaceForm's later steps pull such a window further in.
bool OnAnyMonitor(const TFormPlacementInput& aInput, const QRect& aRect) {
  for (const TMonitor& m : aInput.Monitors) {
    if (m.Bounds.intersects(aRect)) return true;
  }
  return false;
}

// The rectangle around all screens. With screens of different sizes it also covers spots that no
// screen shows.
QRect Desktop(const TFormPlacementInput& aInput) {
  QRect r;
  for (const TMonitor& m : aInput.Monitors) r = r.united(m.Bounds);
  return r;
}

TMonitor MonitorAt(const TFormPlacementInput& aInput, int aIndex) {
  if (aIndex >= 0 && aIndex < aInput.Monitors.size()) return aInput.Monitors[aIndex];
  // With no screen at that index a plain 1024 by 768 area stands in, so that centring still has
  // something to work with.
  return TMonitor{QRect(0, 0, 1024, 768), QRect(0, 0, 1024, 768)};
}

// Keeps the size and moves the window only. With a 1920 by 1040 work area on a screen at 0,0, an
// 800 by 600 window goes to left 960 - 400 = 560 and top 520 - 300 = 220.
void Centre(const TFormPlacementInput& aInput, TFormPlacement& aOut) {
  const int monitor = aInput.MainWindow ? MonitorOf(aInput, *aInput.MainWindow) : aInput.Primary;
  const TMonitor m = MonitorAt(aInput, monitor);
  const int w = aOut.Rect.width();
  const int h = aOut.Rect.height();
  aOut.Rect.moveTo(m.Bounds.left() + m.WorkArea.width() / 2 - w / 2, m.Bounds.top() + m.WorkArea.height() / 2 - h / 2);
}

// The window with its frame fits the work area of its screen: no larger, and inside it.
void KeepWithinWorkArea(const TFormPlacementInput& aInput, TFormPlacement& aOut) {
  if (aInput.Monitors.isEmpty()) return;
  const TMonitor m = MonitorAt(aInput, MonitorOf(aInput, aOut.Rect));
  const QRect area = m.WorkArea.isValid() ? m.WorkArea : m.Bounds;
  const QMargins& f = aInput.Frame;
  // The rectangle excludes the frame, so the frame's margins come off the room available.
  const int maxWidth = qMax(1, area.width() - f.left() - f.right());
  const int maxHeight = qMax(1, area.height() - f.top() - f.bottom());
  // Size comes before position: std::clamp needs its lower bound not above its upper one, and a
  // window wider than the area would turn them round.
  if (aOut.Rect.width() > maxWidth) {
    aOut.Result = QStringLiteral("Width reduced from %1 to the screen's %2").arg(aOut.Rect.width()).arg(maxWidth);
    aOut.Rect.setWidth(maxWidth);
  }
  if (aOut.Rect.height() > maxHeight) {
    aOut.Result = QStringLiteral("Height reduced from %1 to the screen's %2").arg(aOut.Rect.height()).arg(maxHeight);
    aOut.Rect.setHeight(maxHeight);
  }
  // For an area from 0 to 1920, side margins of 8 and a width of 800, left is held between 8 and
  // 1112. The right edge is computed as left plus width because QRect::right() is one less.
  const int left =
      std::clamp(aOut.Rect.left(), area.left() + f.left(), area.left() + area.width() - f.right() - aOut.Rect.width());
  const int top =
      std::clamp(aOut.Rect.top(), area.top() + f.top(), area.top() + area.height() - f.bottom() - aOut.Rect.height());
  if (left != aOut.Rect.left()) {
    aOut.Result = QStringLiteral("Left changed from %1 to the screen's %2").arg(aOut.Rect.left()).arg(left);
    aOut.Rect.moveLeft(left);
  }
  if (top != aOut.Rect.top()) {
    aOut.Result = QStringLiteral("Top changed from %1 to the screen's %2").arg(aOut.Rect.top()).arg(top);
    aOut.Rect.moveTop(top);
  }
}

}  // namespace

// Top comes before left, the reverse of QRect's constructor, and PlaceForm reads the fields in the
// same order. A maximized window with the normal rectangle left 30, top 20, 800 by 600 gives
// "20,30,800,600,2".
QString FormPosText(const QRect& aNormalRect, TFormState aState) {
  return QStringLiteral("%1,%2,%3,%4,%5")
      .arg(aNormalRect.top())
      .arg(aNormalRect.left())
      .arg(aNormalRect.width())
      .arg(aNormalRect.height())
      .arg(static_cast<int>(aState));
}

TFormPlacement PlaceForm(const TFormPlacementInput& aInput) {
  TFormPlacement out;
  // Stands until all four numbers have been read, so an unusable entry centres the window at its
  // current size.
  out.Rect = QRect(QPoint(0, 0), aInput.CurrentSize);
  bool centre = false;
  QStringList fields;
  try {
    if (aInput.Entry.trimmed().isEmpty()) {
      out.Result = QStringLiteral("No settings");
      centre = true;
    } else {
      fields = aInput.Entry.split(u',');
      static const char* const kMissing[] = {"No top", "No left", "No width", "No height"};
      // Stops at the first missing field: "10,20" has two fields and reports "No width".
      for (int i = 0; i < 4 && !centre; ++i) {
        if (fields.size() < i + 1) {
          out.Result = QString::fromLatin1(kMissing[i]);
          centre = true;
        }
      }
      if (!centre) {
        const int top = ParseInt(fields[0]);
        const int left = ParseInt(fields[1]);
        const int width = qMax(ParseInt(fields[2]), aInput.MinSize.width());
        const int height = qMax(ParseInt(fields[3]), aInput.MinSize.height());
        out.Rect = QRect(left, top, width, height);
      }
    }
  } catch (const std::exception& e) {
    out.Result = QString::fromUtf8(e.what());
    centre = true;
  }

  if (centre) {
    Centre(aInput, out);
  } else if (!OnAnyMonitor(aInput, out.Rect)) {
    // This case uses the primary screen, while a window without a usable entry is centred on the
    // main window's screen.
    out.Result = QStringLiteral("Form is off-screen, moving to center of primary monitor");
    const TMonitor m = MonitorAt(aInput, aInput.Primary);
    // The work area's origin is added so that a primary screen away from (0,0) works too.
    out.Rect.moveTo(m.WorkArea.left() + (m.WorkArea.width() - out.Rect.width()) / 2,
                    m.WorkArea.top() + (m.WorkArea.height() - out.Rect.height()) / 2);
  } else {
    const TMonitor m = MonitorAt(aInput, MonitorOf(aInput, out.Rect));
    const QRect desktop = Desktop(aInput);
    const int height = out.Rect.height();
    if (out.Rect.top() < m.Bounds.top()) {
      out.Result = QStringLiteral("Top changed from %1 to monitor %2").arg(out.Rect.top()).arg(m.Bounds.top());
      out.Rect.moveTop(m.Bounds.top());
    }
    // The middle of the window may not lie below the screen. On a screen 1080 high, a window 600
    // high at top 900 has its middle at 1200 and moves to 1080 - 300 = 780.
    if (out.Rect.top() + height / 2 > m.Bounds.top() + m.Bounds.height()) {
      const int top = m.Bounds.top() + m.Bounds.height() - height / 2;
      out.Result = QStringLiteral("Top changed from %1 to monitor %2").arg(out.Rect.top()).arg(top);
      out.Rect.moveTop(top);
    }
    // The step above can lift a very tall window too far: a height of 2400 on that screen gives
    // top -120, which returns to 0 here.
    if (out.Rect.top() < desktop.top()) {
      out.Result = QStringLiteral("Top changed from %1 to screen %2").arg(out.Rect.top()).arg(desktop.top());
      out.Rect.moveTop(desktop.top());
    }
    if (out.Rect.left() < desktop.left()) {
      out.Result = QStringLiteral("Left changed from %1 to screen %2").arg(out.Rect.left()).arg(desktop.left());
      out.Rect.moveLeft(desktop.left());
    }
  }
  // The state is optional, and a text that is no number leaves the window normal. A state also
  // needs the matching title bar button, and a centred window ignores it.
  if (!centre && fields.size() >= 5) {
    bool ok = false;
    const int state = fields[4].trimmed().toInt(&ok);
    if (ok && state == 1 && aInput.HasMinimize) out.State = TFormState::Minimized;
    if (ok && state == 2 && aInput.HasMaximize) out.State = TFormState::Maximized;
  }

  // Shrinks from the right and bottom, so the corner found above stays where it is.
  if (aInput.MaxSize.width() > 0 && aInput.MaxSize.width() < out.Rect.width()) {
    out.Result = QStringLiteral("Width reduced from %1 to %2").arg(out.Rect.width()).arg(aInput.MaxSize.width());
    out.Rect.setWidth(aInput.MaxSize.width());
  }
  if (aInput.MaxSize.height() > 0 && aInput.MaxSize.height() < out.Rect.height()) {
    out.Result = QStringLiteral("Height reduced from %1 to %2").arg(out.Rect.height()).arg(aInput.MaxSize.height());
    out.Rect.setHeight(aInput.MaxSize.height());
  }
  // Comes last because it needs the final size, and because the steps above may leave part of the
  // window outside.
  KeepWithinWorkArea(aInput, out);
  return out;
}

// ApplyFormPlacement relies on this order when it names index 0 as the primary screen.
QList<TMonitor> CurrentMonitors() {
  QList<TMonitor> monitors;
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (primary) monitors.append({primary->geometry(), primary->availableGeometry()});
  for (const QScreen* s : QGuiApplication::screens()) {
    if (s != primary) monitors.append({s->geometry(), s->availableGeometry()});
  }
  return monitors;
}

namespace {

// A window that does not customise its title bar gets both buttons, except a dialog.
bool HasButton(const QWidget& aForm, Qt::WindowType aHint) {
  const Qt::WindowFlags flags = aForm.windowFlags();
  if (flags & Qt::CustomizeWindowHint) return flags.testFlag(aHint);
  // One hint alone is taken as the complete choice: a window with only the minimize hint has no
  // maximize button.
  if (flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)) return flags.testFlag(aHint);
  return aForm.windowType() == Qt::Window;
}

// QWIDGETSIZE_MAX is Qt's value for an unlimited widget; PlaceForm expects 0 for that.
int Limit(int aValue) { return aValue >= QWIDGETSIZE_MAX ? 0 : aValue; }

}  // namespace

QString ApplyFormPlacement(QWidget& aForm, const QString& aEntry) {
  if (auto* area = qobject_cast<QAbstractScrollArea*>(&aForm)) {
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
  TFormPlacementInput input;
  input.Entry = aEntry;
  input.CurrentSize = aForm.size();
  input.MinSize = aForm.minimumSize();
  input.MaxSize = QSize(Limit(aForm.maximumWidth()), Limit(aForm.maximumHeight()));
  input.HasMinimize = HasButton(aForm, Qt::WindowMinimizeButtonHint);
  input.HasMaximize = HasButton(aForm, Qt::WindowMaximizeButtonHint);
  input.Monitors = CurrentMonitors();
  input.Primary = 0;
  const QWidget* main = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QLatin1String("frmMain")) main = w;
  }
  // When the main window itself is placed, no reference is set and centring uses the primary
  // screen.
  if (main && main != &aForm) input.MainWindow = main->geometry();
  // The frame is measured only on a visible window; before that the margins stay 0. A client area
  // starting at 108 in a frame starting at 100 gives a left margin of 8.
  if (aForm.isVisible()) {
    const QRect frame = aForm.frameGeometry();
    const QRect client = aForm.geometry();
    input.Frame = QMargins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                           frame.bottom() - client.bottom());
  }

  const TFormPlacement placement = PlaceForm(input);
  // Set before the state, so that a maximized or minimized window has this rectangle to return to.
  aForm.setGeometry(placement.Rect);
  switch (placement.State) {
    case TFormState::Minimized:
      aForm.setWindowState(Qt::WindowMinimized);
      break;
    case TFormState::Maximized:
      aForm.setWindowState(Qt::WindowMaximized);
      break;
    case TFormState::Normal:
      aForm.setWindowState(Qt::WindowNoState);
      break;
  }
  return placement.Result;
}

void SaveFormPos(const QWidget& aForm, TConsoleSettings aSettings) {
  QRect normal = aForm.normalGeometry();
  // Falls back to the current geometry when Qt holds no normal one.
  if (!normal.isValid()) normal = aForm.geometry();
  TFormState state = TFormState::Normal;
  // A window can carry both states at once; minimized then wins.
  if (aForm.isMinimized())
    state = TFormState::Minimized;
  else if (aForm.isMaximized())
    state = TFormState::Maximized;
  aSettings.WriteFormPos(aForm.objectName(), FormPosText(normal, state));
}

// The object name is the key, so it must be the same here as when SaveFormPos ran.
QString GetFormPos(QWidget& aForm, const TConsoleSettings& aSettings) {
  return ApplyFormPlacement(aForm, aSettings.ReadFormPos(aForm.objectName()));
}

}  // namespace vlm
