// Helpers of the tests of the management windows: a real service with a console
// connection logged in as "admin", and a driver that answers the modal windows the
// windows open.
#pragma once

#include "console/client/client_data_module.h"
#include "tests/support/service_process.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlm::test {

// The service of one test program and the console's connection to it.
class TServiceLogin {
 public:
  TServiceLogin() : FProcess(std::make_unique<ServiceProcess>()) { FClient = NewClient(); }

  TClientDataModule& Client() { return *FClient; }
  TClientDataModule*& ClientPtr() { return FClientPtr; }
  ServiceProcess& Process() { return *FProcess; }

  // Another console: its own connection and session, logged in as aUser.
  std::unique_ptr<TClientDataModule> NewClient(const std::string& aUser = "admin", const std::string& aPassword = "") {
    auto client =
        std::make_unique<TClientDataModule>(nullptr, TConnectionDetails{"127.0.0.1", FProcess->Port(), false});
    client->Connect();
    if (!QTest::qWaitFor([&] { return client->Connected() || client->ConnectFailed(); }, kTestPatienceMs) ||
        !client->Connected()) {
      throw std::runtime_error("cannot connect to the service");
    }
    const LoginResultRecord login = client->Login(aUser, aPassword);
    if (!login.Success) throw std::runtime_error("cannot log in as " + aUser);
    if (!FClient) FClientPtr = client.get();
    return client;
  }

  // Whether a login with these credentials succeeds.
  bool CanLogin(const std::string& aUser, const std::string& aPassword) {
    TClientDataModule client(nullptr, TConnectionDetails{"127.0.0.1", FProcess->Port(), false});
    client.Connect();
    if (!QTest::qWaitFor([&] { return client.Connected() || client.ConnectFailed(); }, kTestPatienceMs)) return false;
    const bool success = client.Connected() && client.Login(aUser, aPassword).Success;
    if (success) client.Logout();
    return success;
  }

 private:
  std::unique_ptr<ServiceProcess> FProcess;
  std::unique_ptr<TClientDataModule> FClient;
  TClientDataModule* FClientPtr = nullptr;
};

// Answers the modal windows as they open: each new one goes to the next handler given
// with Then, or, when there is none, a message box is answered with its default button
// and any other dialog is rejected (and listed in Unexpected). The texts and icons of
// every message box are kept.
class TModalDriver : public QObject {
 public:
  using THandler = std::function<void(QWidget*)>;

  TModalDriver() {
    FTimer.setInterval(5);
    QObject::connect(&FTimer, &QTimer::timeout, this, &TModalDriver::Poll);
    FTimer.start();
  }

  // The next modal window goes to aHandler.
  TModalDriver& Then(THandler aHandler) {
    FHandlers.push_back(std::move(aHandler));
    return *this;
  }
  // The next modal window is a message box answered with aButton.
  TModalDriver& Answer(QMessageBox::StandardButton aButton) {
    return Then([aButton](QWidget* aWidget) {
      auto* box = qobject_cast<QMessageBox*>(aWidget);
      QVERIFY2(box, "a message box was expected");
      box->button(aButton)->click();
    });
  }
  // The next modal window is a dialog of type T given to aHandler.
  template <class T>
  TModalDriver& Dialog(std::function<void(T&)> aHandler) {
    return Then([aHandler](QWidget* aWidget) {
      auto* dialog = qobject_cast<T*>(aWidget);
      QVERIFY2(dialog, qPrintable(QStringLiteral("unexpected window %1").arg(aWidget->objectName())));
      aHandler(*dialog);
    });
  }

  size_t Pending() const { return FHandlers.size(); }

  QStringList Texts;
  QList<QMessageBox::Icon> Icons;
  QList<QMessageBox::StandardButtons> Buttons;
  QStringList Unexpected;

 private:
  void Poll() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w) return;
    for (const QPointer<QWidget>& seen : FSeen) {
      if (seen == w) return;
    }
    FSeen.append(w);
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      Texts << box->text();
      Icons << box->icon();
      Buttons << box->standardButtons();
    }
    THandler handler;
    if (!FHandlers.empty()) {
      handler = std::move(FHandlers.front());
      FHandlers.pop_front();
    } else {
      handler = [this](QWidget* aWidget) {
        if (auto* box = qobject_cast<QMessageBox*>(aWidget)) {
          QAbstractButton* button = box->defaultButton();
          if (!button && !box->buttons().isEmpty()) button = box->buttons().constFirst();
          if (button) button->click();
        } else if (auto* dialog = qobject_cast<QDialog*>(aWidget)) {
          Unexpected << dialog->objectName();
          dialog->reject();
        }
      };
    }
    // Run outside the timer's own call so that windows the handler opens are seen.
    QPointer<QWidget> target(w);
    QTimer::singleShot(0, this, [target, handler] {
      if (target) handler(target);
    });
  }

  QTimer FTimer;
  std::deque<THandler> FHandlers;
  QList<QPointer<QWidget>> FSeen;
};

// The names in ascending order, for comparing lists the service returns in any order.
inline std::vector<std::string> Sorted(std::vector<std::string> aNames) {
  std::sort(aNames.begin(), aNames.end());
  return aNames;
}

}  // namespace vlm::test
