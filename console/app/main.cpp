// VLMConsole: the administrator's console of the VLM service.
#include "console/app/main_window.h"
#include "console/app/single_instance.h"
#include "console/widgets/certificate_question.h"
#include "console/widgets/wait_dialog.h"

#include <QApplication>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("VLMConsole"));
  // No display name: the platform would append it to every window title, and desktops
  // that add the application's name themselves then show it twice. The boxes take
  // their caption from ApplicationTitle().

  // Started with arguments, the console is the only one of its kind: a later one
  // brings the first to the front and ends.
  vlm::TSingleInstance instance;
  const QStringList arguments = QApplication::arguments().mid(1);
  if (!arguments.isEmpty()) {
    try {
      if (instance.AlreadyRunning(arguments)) return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());  // the console starts anyway
    }
  }

  // The platform's own style and palette (a dark desktop theme included) are kept.

  // A certificate seen for the first time is shown to the administrator.
  vlm::SetTrustQuestion(vlm::CertificateQuestionBox);
  // A call that waits longer than a moment shows what it waits for, and can be cancelled.
  vlm::TClientDataModule::SetDefaultWaitPresenter(vlm::ModalWaitPresenter());

  try {
    vlm::TfrmMain window;
    QObject::connect(&instance, &vlm::TSingleInstance::BringToFront, &window, &vlm::TfrmMain::BringToFront);
    window.show();
    return app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "VLM Console: %s\n", e.what());
    return 1;
  }
}
