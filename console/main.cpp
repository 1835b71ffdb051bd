// VLMConsole: the administrator's console of the VLM service.
#include "console/main_window.h"
#include "console/single_instance.h"

#include <QApplication>
#include <QStyleFactory>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VLMConsole"));
    QApplication::setApplicationDisplayName(QStringLiteral("VLM Console"));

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

    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);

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
