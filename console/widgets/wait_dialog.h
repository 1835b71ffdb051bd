#pragma once

#include "console/client/client_data_module.h"

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

namespace vlm {

// A small dialog that says what the console waits for, with a busy bar and "Cancel".
// Cancel (or closing it) runs the cancel function once; the dialog itself stays until
// its owner ends the wait.
class TWaitDialog : public QDialog {
  Q_OBJECT
 public:
  TWaitDialog(QWidget* aParent, const QString& aWhat, std::function<void()> aCancel);

  QLabel* lWhat = nullptr;
  QPushButton* bCancel = nullptr;

 protected:
  void reject() override;

 private:
  std::function<void()> FCancel;
};

// The console's display of a call's wait: an application-modal wait dialog over the
// active window, so that nothing else is started meanwhile.
TCallWaitPresenter ModalWaitPresenter();
// A wait dialog that is not modal, over aParent: the rest of the console stays usable
// (the main window's login, which "Abort Login" and "Exit" end too).
TCallWaitPresenter WindowWaitPresenter(QWidget* aParent);

}  // namespace vlm
