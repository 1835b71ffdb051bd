/*
 * Paints a ring-shaped progress bar and manages the modeless window that holds it. Execute builds
 * the window from Caption, Status, Min and Max, so these must be set before it; UpdatePosition
 * then moves the bar and closes the window at the maximum. The window deletes itself on closing,
 * which is why the process-wide FWindow and each owner's FMine are QPointers.
 */
#include "console/widgets/progress_dialog.h"

#include <QApplication>
#include <QPainter>
#include <QVBoxLayout>

namespace vlm {

// ---- TCircularProgressBar ----

TCircularProgressBar::TCircularProgressBar(QWidget* aParent) : QWidget(aParent) { setMinimumSize(120, 120); }

// A maximum below the minimum is raised to it before qBound needs an ordered range: with value 50,
// SetRange(60, 40) gives the range 60 to 60 and value 60.
void TCircularProgressBar::SetRange(int aMin, int aMax) {
  FMin = aMin;
  FMax = qMax(aMin, aMax);
  FValue = qBound(FMin, FValue, FMax);
  update();
}

void TCircularProgressBar::SetValue(int aValue) {
  FValue = qBound(FMin, aValue, FMax);
  update();
}

void TCircularProgressBar::SetText(const QString& aText) {
  FText = aText;
  update();
}

int TCircularProgressBar::Percent() const {
  // An empty range counts as complete, which also avoids dividing by zero. Below, the product is
  // taken in 64 bits and the fraction is dropped: 2 of 3 gives 66.
  if (FMax == FMin) return 100;
  return static_cast<int>((static_cast<qint64>(FValue - FMin) * 100) / (FMax - FMin));
}

void TCircularProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The pen is centred on the outline, so half its width lies outside; at 120 by 120 the side is
  // 102, leaving 4 pixels free around the stroke.
  const int side = qMin(width(), height()) - kFrameWidth - 8;
  const QRectF ring((width() - side) / 2.0, (height() - side) / 2.0, side, side);

  QPen track(palette().color(QPalette::Midlight), kFrameWidth);
  painter.setPen(track);
  painter.drawEllipse(ring);
  // A flat cap ends the arc exactly at its angle; Qt's default square cap would run past it.
  QPen bar(palette().color(QPalette::Highlight), kFrameWidth, Qt::SolidLine, Qt::FlatCap);
  painter.setPen(bar);
  // Qt angles are sixteenths of a degree, counter-clockwise from three o'clock.
  painter.drawArc(ring, 90 * 16, -static_cast<int>(Percent() * 360 * 16 / 100));

  painter.setPen(palette().color(QPalette::WindowText));
  QFont big = font();
  big.setPointSizeF(big.pointSizeF() * 2.2);
  big.setBold(true);
  painter.setFont(big);
  const QRectF inner = ring.adjusted(kFrameWidth * 2, kFrameWidth * 2, -kFrameWidth * 2, -kFrameWidth * 2);
  painter.drawText(inner.adjusted(0, 0, 0, -inner.height() / 3), Qt::AlignHCenter | Qt::AlignBottom,
                   QStringLiteral("%1%").arg(Percent()));
  painter.setFont(font());
  painter.drawText(inner.adjusted(0, inner.height() * 2 / 3, 0, 0), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                   FText);
}

// ---- TfrmDlgProgress ----

TfrmDlgProgress::TfrmDlgProgress(QWidget* aParent) : QDialog(aParent) {
  setObjectName(QStringLiteral("frmDlgProgress"));
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  setFixedSize(304, 303);
  FBar = new TCircularProgressBar(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(FBar);
}

// ---- TProgressDialog ----

QPointer<TfrmDlgProgress> TProgressDialog::FWindow;

TProgressDialog::TProgressDialog(QObject* aOwner) : QObject(aOwner) {}

TProgressDialog::~TProgressDialog() {
  if (FMine) FMine->close();
}

// Deletion on close is deferred to the event loop, so FMine can still be set just after closing;
// the visibility test covers that gap.
bool TProgressDialog::Active() const { return FMine && FMine->isVisible(); }

TfrmDlgProgress* TProgressDialog::Window() const { return FMine; }

void TProgressDialog::Execute(QWidget* aParent) {
  // This may be the window of another TProgressDialog, whose later updates then do nothing.
  if (FWindow && FWindow->isVisible()) FWindow->close();  // one progress window in the process
  auto* window = new TfrmDlgProgress(aParent);
  window->setWindowTitle(Caption);
  window->Bar()->SetRange(Min, Max);
  window->Bar()->SetText(Status);
  FWindow = window;
  FMine = window;
  window->show();
}

void TProgressDialog::UpdatePosition(int aPosition, const QString& aStatus, const QString& aCaption) {
  // Runs before the Active test, so a window the user has just closed is not touched afterwards.
  QCoreApplication::processEvents();
  if (!Active()) return;
  TCircularProgressBar* bar = FMine->Bar();
  bar->SetValue(aPosition);
  bar->SetText(aStatus);
  FMine->setWindowTitle(aCaption);
  if (bar->Value() >= bar->Maximum()) FMine->close();
}

}  // namespace vlm
