#pragma once

#include "model/records.h"

#include <QDialog>
#include <QMap>
#include <QString>
#include <QTime>

#include <filesystem>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimeEdit;

namespace vlm {

class IConsoleClient;

// Seconds after midnight of a time of day in whole minutes (its seconds are dropped).
int SecondsOfDay(const QTime& aTime);
// The time of day, in whole minutes, that a number of seconds after midnight stands for;
// values past one day wrap around it, and a negative value (off) gives 00:00.
QTime TimeOfSeconds(int aSeconds);
// A stored window time as the window shows it: -1 for off (any negative value), else
// whole minutes within one day.
int ShownWindowTime(int aSeconds);

// Checks the pruning and backup windows of a configuration; the message of the first
// check that fails, or empty.
QString CheckConfigWindows(const ConfigStructRecord& aConfig);

// "Service Configuration": edits the configuration of the service the console is logged
// in to as it is saved in the service's settings, tells that saved values take effect at
// the service's next start and marks each one that differs from what is in force, and
// can restart the service so that they take effect. Each window time is in whole
// minutes and has an "Off" box (stored as -1). A user who is not an administrator sees
// the values but cannot change them.
class TfServiceConfig : public QDialog {
  Q_OBJECT
 public:
  TfServiceConfig(QWidget* aOwner, IConsoleClient& aService);

  // Shows the window modally; true when it closed with OK. aReconnect tells that the
  // service was restarted from the window, so the connection is no longer valid.
  // Failures of the first calls propagate and the window does not open.
  static bool ShowForm(QWidget* aOwner, IConsoleClient* aService, bool& aReconnect);

  // Asks the service for its version (caption) and configuration.
  void Open();
  // Reads the configuration and shows it.
  void LoadConfig();
  // The values shown differ from the configuration last read.
  bool Changed() const;
  // Checks and sends the values shown; false with the reason in aErrMsg (empty when a
  // check already showed its own box, the service said no, or the call was abandoned:
  // then no box follows).
  bool Save(QString& aErrMsg);
  void ApplyAndRestart();
  bool Reconnect() const { return FReconnect; }
  const ConfigStructRecord& Config() const { return FConfig; }
  const ConfigStructRecord& InForce() const { return FInForce; }
  // The window time shown by a time edit and its "Off" box (-1 when off).
  static int ShownSeconds(const QTimeEdit* aEdit, const QCheckBox* aOff);

  QLineEdit* eMaxThreads = nullptr;
  QLineEdit* eMaxSessions = nullptr;
  QLineEdit* ePort = nullptr;
  QLineEdit* ePruneAgeDays = nullptr;
  QTimeEdit* ePruneStart = nullptr;
  QTimeEdit* ePruneEnd = nullptr;
  QCheckBox* cbDoDBBackup = nullptr;
  QTimeEdit* eDBBackupStart = nullptr;
  QTimeEdit* eDBBackupEnd = nullptr;
  QCheckBox* cbPruneStartOff = nullptr;
  QCheckBox* cbPruneEndOff = nullptr;
  QCheckBox* cbDBBackupStartOff = nullptr;
  QCheckBox* cbDBBackupEndOff = nullptr;
  QLabel* lNextStart = nullptr;
  QPushButton* bApplyRestart = nullptr;
  QPushButton* bOK = nullptr;
  QPushButton* bCancel = nullptr;

 protected:
  void showEvent(QShowEvent* aEvent) override;
  void done(int aResult) override;

 private:
  void Finish(int aResult);
  void ShowSaveFailure(const QString& aErrMsg);
  // A label after a field that shows the value in force where it differs.
  QLabel* AddInForceLabel(const char* aField);
  void ShowInForce();
  void SetReadOnly();

  IConsoleClient& FService;
  ConfigStructRecord FConfig;
  ConfigStructRecord FInForce;
  QMap<QString, QLabel*> FInForceLabels;
  bool FReconnect = false;
  bool FPositionRestored = false;
  // The last save's call was abandoned (cancelled, or a loss told already).
  bool FSaveAbandoned = false;
};

// "Local Service Settings": the settings file of a service on this machine, read and
// written directly; the data folder, the last start message and the port.
class TfServiceSettings : public QDialog {
  Q_OBJECT
 public:
  explicit TfServiceSettings(QWidget* aOwner);

  // Shows the window modally; true when it closed with OK (it has no OK button).
  static bool ShowForm(QWidget* aOwner);

  // Shows the values of the settings file; a file that cannot be read is told in an
  // error box.
  void ShowValues();
  // Writes the port; the error box when the file cannot be written.
  void Apply();

  QLineEdit* lePath = nullptr;
  QLineEdit* leStartMsg = nullptr;
  QLineEdit* ePort = nullptr;
  QPushButton* bApply = nullptr;
  QPushButton* bCancel = nullptr;
};

// The settings file of the service on this machine: the console's "--settings FILE"
// option, else the service's environment variable, else the default place.
std::filesystem::path LocalServiceSettingsFile();

}  // namespace vlm
