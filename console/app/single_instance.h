#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace vlm {

// The name under which the first console started with arguments can be found.
inline constexpr const char* kConsoleInstanceName = "{88745A7D-95F0-4AA6-82DC-E1BDE7AC9A1C}";

// One console per user session among those started with arguments: the first one
// listens on a local socket (in the user's runtime folder, reachable by the user only);
// a later one asks it to come to the front, hands over its arguments and ends.
class TSingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit TSingleInstance(QString aName = QString::fromLatin1(kConsoleInstanceName), QObject* aParent = nullptr);
  ~TSingleInstance() override;

  // True when another console answers on the name (it has been asked to come to the
  // front and given aArguments); otherwise this one starts listening and returns false.
  // Throws std::runtime_error when it can neither reach another console nor listen.
  bool AlreadyRunning(const QStringList& aArguments);

  // The full socket path of a name.
  static QString SocketPath(const QString& aName);

 signals:
  // Another console asked this one to come to the front.
  void BringToFront();

 private:
  void ReadRequest();

  QString FName;
  QLocalServer* FServer = nullptr;
};

}  // namespace vlm
