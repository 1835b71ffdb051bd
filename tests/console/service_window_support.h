// Helpers of the console window tests that run against the real service: a logged-in
// connection, answers to the message boxes and dialogs a window opens, and renderings
// of the windows for a look by eye.
#pragma once

#include "console/client/client_data_module.h"
#include "tests/support/service_process.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>

namespace vlm::test {

// The real service and a console connection logged in as the built-in administrator.
struct TLoggedIn {
  explicit TLoggedIn(ServiceOptions aOptions = {}) : Service(std::move(aOptions)) {
    Client = std::make_unique<TClientDataModule>(nullptr, TConnectionDetails{"127.0.0.1", Service.Port(), false});
    Client->Connect();
    if (!QTest::qWaitFor([&] { return Client->Connected() || Client->ConnectFailed(); }, kTestPatienceMs) ||
        !Client->Connected()) {
      throw std::runtime_error("the console did not connect to the service");
    }
    Client->Login("admin", "");
  }

  ServiceProcess Service;
  std::unique_ptr<TClientDataModule> Client;
};

// While it exists, answers every message box that opens: with the next of Answers when
// there is one, else with its default button (or OK, Yes, the first). Keeps each box's
// text.
class TBoxAnswers : public QObject {
 public:
  TBoxAnswers() {
    FTimer.setInterval(5);
    QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Poll(); });
    FTimer.start();
  }

  QStringList Texts;
  std::deque<QMessageBox::StandardButton> Answers;
  // Called for a modal window that is not a message box; returns true when it was
  // handled (it is not offered again).
  std::function<bool(QWidget*)> Dialogs;

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == FLast) return;
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (!box) {
      if (Dialogs && Dialogs(modal)) FLast = modal;
      return;
    }
    FLast = box;
    Texts << box->text();
    QAbstractButton* button = nullptr;
    if (!Answers.empty()) {
      button = box->button(Answers.front());
      Answers.pop_front();
    }
    if (!button) button = box->defaultButton();
    if (!button) button = box->button(QMessageBox::Ok);
    if (!button) button = box->button(QMessageBox::Yes);
    if (!button && !box->buttons().isEmpty()) button = box->buttons().constFirst();
    if (button) QTimer::singleShot(0, button, &QAbstractButton::click);
  }

  QTimer FTimer;
  QPointer<QWidget> FLast;
};

// Saves a picture of a window as <name>.png into the folder named by VLM_TEST_RENDER_DIR
// (nothing when it is not set).
inline void SaveRendering(QWidget& aWidget, const QString& aName) {
  const QString folder = qEnvironmentVariable("VLM_TEST_RENDER_DIR");
  if (folder.isEmpty()) return;
  QDir().mkpath(folder);
  aWidget.grab().save(QDir(folder).filePath(aName + QStringLiteral(".png")));
}

}  // namespace vlm::test
