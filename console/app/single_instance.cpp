#include "console/app/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>

#include <stdexcept>

namespace vlm {

namespace {

constexpr const char* kFrontRequest = "VLMConsoleV2 front";
constexpr int kWaitMs = 1000;

}  // namespace

TSingleInstance::TSingleInstance(QString aName, QObject* aParent) : QObject(aParent), FName(std::move(aName)) {}

TSingleInstance::~TSingleInstance() {
  if (FServer) FServer->close();
}

QString TSingleInstance::SocketPath(const QString& aName) {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  return folder + u'/' + aName;
}

bool TSingleInstance::AlreadyRunning(const QStringList& aArguments) {
  const QString path = SocketPath(FName);
  QLocalSocket socket;
  socket.connectToServer(path);
  if (socket.waitForConnected(kWaitMs)) {
    // The request line, then the arguments, each line ended by CR LF, in UTF-8.
    QByteArray request = QByteArray(kFrontRequest) + "\r\n";
    for (const QString& argument : aArguments) request += argument.toUtf8() + "\r\n";
    socket.write(request);
    socket.waitForBytesWritten(kWaitMs);
    socket.disconnectFromServer();
    return true;
  }

  FServer = new QLocalServer(this);
  FServer->setSocketOptions(QLocalServer::UserAccessOption);
  connect(FServer, &QLocalServer::newConnection, this, &TSingleInstance::ReadRequest);
  if (!FServer->listen(path)) {
    // Nobody answered on it: a socket file left by a console that ended abnormally.
    QLocalServer::removeServer(path);
    if (!FServer->listen(path)) {
      throw std::runtime_error(
          QStringLiteral("Error creating shared memory %1 (%2)").arg(path, FServer->errorString()).toStdString());
    }
  }
  return false;
}

void TSingleInstance::ReadRequest() {
  while (QLocalSocket* client = FServer->nextPendingConnection()) {
    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    connect(client, &QLocalSocket::readyRead, this, [this, client]() {
      // Only the first line counts; the arguments are not acted upon.
      if (!client->canReadLine()) return;
      const QByteArray line = client->readLine().trimmed();
      client->readAll();
      if (line == kFrontRequest) emit BringToFront();
    });
  }
}

}  // namespace vlm
