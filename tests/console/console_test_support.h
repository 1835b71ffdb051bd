// Helpers of the console tests: closing the message boxes a window opens and keeping
// what they said.
#pragma once

#include "tests/support/patience.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace vlm::test {

// While it exists, every message box that opens is answered with its default (or
// only) button; its text is kept in Texts and its icon in Icons.
class TBoxCloser : public QObject {
 public:
  TBoxCloser() {
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout, this, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box == FLast) return;
      FLast = box;
      Texts << box->text();
      Icons << box->icon();
      if (OnBox) OnBox();
      QAbstractButton* button = box->defaultButton();
      if (!button && !box->buttons().isEmpty()) button = box->buttons().constFirst();
      if (button) button->click();
    });
    FTimer.start();
  }

  QStringList Texts;
  QList<QMessageBox::Icon> Icons;
  // Runs when a box has opened, before it is answered.
  std::function<void()> OnBox;

 private:
  QTimer FTimer;
  QPointer<QMessageBox> FLast;
};

}  // namespace vlm::test
