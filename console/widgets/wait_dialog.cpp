/*
 * Shows a window with a busy bar and a Cancel button while a call is waited for. Each presenter is
 * a function that takes a text and a cancel callback, opens the dialog and returns a display
 * object. The dialog lasts as long as that object: Cancel just requests the stop, and destroying
 * the display removes the window.
 */
#include "console/widgets/wait_dialog.h"

#include "console/widgets/message_boxes.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace vlm {

namespace {

class TWaitDialogDisplay : public TCallWaitDisplay {
 public:
  explicit TWaitDialogDisplay(TWaitDialog* aDialog) : FDialog(aDialog) {}
  // The parent widget may have deleted the dialog already; the QPointer is then null and the
  // delete does nothing.
  ~TWaitDialogDisplay() override { delete FDialog.data(); }
  TWaitDialogDisplay(const TWaitDialogDisplay&) = delete;
  TWaitDialogDisplay& operator=(const TWaitDialogDisplay&) = delete;

 private:
  QPointer<TWaitDialog> FDialog;
};

std::unique_ptr<TCallWaitDisplay> ShowWaitDialog(QWidget* aParent, Qt::WindowModality aModality, const QString& aWhat,
                                                 std::function<void()> aCancel) {
  auto* dialog = new TWaitDialog(aParent, aWhat, std::move(aCancel));
  // Set before show, as a change of modality has no effect on a visible window.
  dialog->setWindowModality(aModality);
  dialog->show();
  return std::make_unique<TWaitDialogDisplay>(dialog);
}

}  // namespace

TWaitDialog::TWaitDialog(QWidget* aParent, const QString& aWhat, std::function<void()> aCancel)
    : QDialog(aParent), FCancel(std::move(aCancel)) {
  setObjectName(QStringLiteral("fWait"));
  setWindowTitle(ApplicationTitle());
  auto* layout = new QVBoxLayout(this);
  lWhat = new QLabel(aWhat, this);
  lWhat->setObjectName(QStringLiteral("lWhat"));
  auto* bar = new QProgressBar(this);
  // An empty range makes QProgressBar show a moving busy indicator.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bCancel = new QPushButton(tr("Cancel"), this);
  bCancel->setObjectName(QStringLiteral("bCancel"));
  connect(bCancel, &QPushButton::clicked, this, &TWaitDialog::reject);
  layout->addWidget(lWhat);
  layout->addWidget(bar);
  layout->addWidget(bCancel, 0, Qt::AlignHCenter);
}

// Escape and the window's close button arrive here too. QDialog::reject is not called, so the
// dialog stays visible. The callback is moved out before it runs, so it runs at most once.
void TWaitDialog::reject() {
  bCancel->setEnabled(false);
  if (std::function<void()> cancel = std::exchange(FCancel, {})) cancel();
}

TCallWaitPresenter ModalWaitPresenter() {
  return [](const QString& aWhat, std::function<void()> aCancel) {
    // Looked up when the wait starts, so the dialog goes above a modal window open at that moment.
    QWidget* parent = QApplication::activeModalWidget();
    if (!parent) parent = QApplication::activeWindow();
    return ShowWaitDialog(parent, Qt::ApplicationModal, aWhat, std::move(aCancel));
  };
}

TCallWaitPresenter WindowWaitPresenter(QWidget* aParent) {
  // Becomes null if the widget is deleted before a wait starts; the dialog then has no parent.
  const QPointer<QWidget> parent(aParent);
  return [parent](const QString& aWhat, std::function<void()> aCancel) {
    return ShowWaitDialog(parent, Qt::NonModal, aWhat, std::move(aCancel));
  };
}

}  // namespace vlm
