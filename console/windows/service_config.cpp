/*
 * Lets a console user edit a service's configuration over the connection, and the settings file of
 * a service on this machine directly. In the first dialog Open runs before the window shows:
 * LoadConfig fetches the saved and the running configuration, fills the fields from the saved one
 * and marks the differences. That saved copy, FConfig, is the baseline for Changed, by which done
 * decides whether closing needs a save or a question. Save builds a new record from the fields and
 * does not refresh FConfig, so ApplyAndRestart reloads when the window stays open after a declined
 * or refused restart. The second dialog chooses its file first and then works through
 * TServiceSettings.
 */
#include "console/windows/service_config.h"

#include "console/widgets/busy_cursor.h"
#include "console/client/console_client.h"
#include "console/client/console_settings.h"
#include "console/widgets/form_placement.h"
#include "console/widgets/list_window.h"
#include "console/widgets/message_boxes.h"
#include "model/service_settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <optional>
#include <stdexcept>
#include <utility>

namespace vlm {

namespace {

// Both dialogs use this one translation context, so the texts of TfServiceSettings are looked up
// under "TfServiceConfig" too.
QString Tr(const char* aText) { return QCoreApplication::translate("TfServiceConfig", aText); }

// Blanks around the number are ignored, so " 12 " gives 12. An empty text, letters or a number too
// large for int give no value instead of 0, which lets a caller tell a bad entry from a real zero.
std::optional<int> NumberOf(const QString& aText) {
  bool ok = false;
  const int value = aText.trimmed().toInt(&ok);
  if (!ok) return std::nullopt;
  return value;
}

// Save and Changed pass the same -1 for threads, sessions and port, so an unreadable entry in one
// of these fields is compared and sent as the same number.
int NumberOr(const QLineEdit* aEdit, int aDefault) { return NumberOf(aEdit->text()).value_or(aDefault); }

QTimeEdit* MakeTimeEdit(QWidget* aParent, const char* aName) {
  auto* edit = new QTimeEdit(aParent);
  edit->setObjectName(QLatin1String(aName));
  edit->setDisplayFormat(QStringLiteral("HH:mm"));
  return edit;
}

// The "Off" box of a window time: while it is ticked the time cannot be edited.
QCheckBox* MakeOffBox(QWidget* aParent, QTimeEdit* aEdit) {
  auto* box = new QCheckBox(Tr("Off"), aParent);
  box->setObjectName(aEdit->objectName() + QStringLiteral("Off"));
  box->setToolTip(Tr("No time: the task does not run (stored as -1)"));
  // The edit is the context object of the connection, so the lambda is dropped together with the
  // edit it captured.
  QObject::connect(box, &QCheckBox::toggled, aEdit, [aEdit](bool aOff) { aEdit->setEnabled(!aOff); });
  return box;
}

// A time that is off shows as 00:00 in a disabled edit. The -1 is carried by the ticked box alone,
// and ShownSeconds reads it back from there.
void ShowWindowTime(QTimeEdit* aEdit, QCheckBox* aOff, int aSeconds) {
  aOff->setChecked(aSeconds < 0);
  // The box sends toggled only when its state changes. A new box that gets a valid time stays
  // unticked and sends nothing, so the edit is enabled or disabled here as well.
  aEdit->setEnabled(aSeconds >= 0);
  aEdit->setTime(TimeOfSeconds(aSeconds));
}

// The negative value has to be caught first, because TimeOfSeconds would turn it into 00:00 and an
// off time would read like a real midnight.
QString WindowTimeText(int aSeconds) {
  return aSeconds < 0 ? Tr("Off") : TimeOfSeconds(aSeconds).toString(QStringLiteral("HH:mm"));
}

QLineEdit* MakeNumberEdit(QWidget* aParent, const char* aName, int aMaxLength, bool aDigitsOnly) {
  auto* edit = new QLineEdit(aParent);
  edit->setObjectName(QLatin1String(aName));
  edit->setAlignment(Qt::AlignRight);
  // A length of 0 stands for no limit. Passed on to setMaxLength it would make a field that
  // accepts no text.
  if (aMaxLength > 0) edit->setMaxLength(aMaxLength);
  if (aDigitsOnly) {
    // The pattern also matches an empty text, so a digits-only field can still be left blank; Save
    // handles that case. The edit owns the validator.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d*")), edit));
  }
  edit->setFixedWidth(90);
  return edit;
}

}  // namespace

// 01:30:45 gives 1 * 3600 + 30 * 60 = 5400. An invalid time gives 0, the same as midnight.
int SecondsOfDay(const QTime& aTime) { return aTime.isValid() ? aTime.hour() * 3600 + aTime.minute() * 60 : 0; }

QTime TimeOfSeconds(int aSeconds) {
  if (aSeconds < 0) return QTime(0, 0);
  // The remainder keeps the hour below 24, without which QTime would be invalid. For example,
  // 90061 leaves 3661 seconds, which is 61 whole minutes, so the result is 01:01.
  const int minutes = (aSeconds % 86400) / 60;
  return QTime(minutes / 60, minutes % 60);
}

// The round trip brings a stored value into the form the fields can give back: 5445 becomes 5400
// and -7 becomes -1. Without it, a stored time with odd seconds would count as changed although
// nobody touched the field.
int ShownWindowTime(int aSeconds) { return aSeconds < 0 ? -1 : SecondsOfDay(TimeOfSeconds(aSeconds)); }

// The two order checks apply even when pruning or backup is disabled, and equal ends pass. A
// window across midnight fails, since 23:00 to 01:00 compares 82800 with 3600. An end that is off
// takes part as -1, so a set start with an end that is off fails too.
QString CheckConfigWindows(const ConfigStructRecord& aConfig) {
  const int p1 = aConfig.DeleteStartTimeSecs;
  const int p2 = aConfig.DeleteEndTimeSecs;
  const int b1 = aConfig.BackupStartTimeSecs;
  const int b2 = aConfig.BackupEndTimeSecs;
  if (p1 > p2) return Tr("DB Pruning start time cannot be after end time!");
  if (b2 < b1) return Tr("DB Backup start time cannot be after end time!");
  // Windows that only meet at one end do not overlap.
  if (aConfig.DoDBBackup && aConfig.DeleteOlderThanDays > 0 && b2 > p1 && p2 > b1) {
    // Two periods overlap when each ends after the other starts. Pruning 01:00 to 03:00 (3600,
    // 10800) and backup 02:00 to 04:00 (7200, 14400) arrive here, as 14400 > 3600 and 10800 >
    // 7200. A backup that starts at 03:00 does not, as 10800 > 10800 is false. The test is skipped
    // when backup is disabled or the pruning age is 0.
    return Tr("DB Backup and Pruning time periods cannot overlap!");
  }
  return QString();
}

// ---- TfServiceConfig ----

TfServiceConfig::TfServiceConfig(QWidget* aOwner, IConsoleClient& aService) : QDialog(aOwner), FService(aService) {
  setObjectName(QStringLiteral("fServiceConfig"));
  setWindowTitle(Tr("Service Configuration"));
  setProperty("HelpContext", 2000);
  setWindowFlags((windowFlags() | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) &
                 ~(Qt::WindowContextHelpButtonHint | Qt::WindowMinMaxButtonsHint));
  setMinimumSize(670, 300);

  eMaxThreads = MakeNumberEdit(this, "eMaxThreads", 0, false);
  eMaxSessions = MakeNumberEdit(this, "eMaxSessions", 0, false);
  ePort = MakeNumberEdit(this, "ePort", 5, false);
  ePruneAgeDays = MakeNumberEdit(this, "ePruneAgeDays", 5, true);
  ePruneStart = MakeTimeEdit(this, "ePruneStart");
  ePruneEnd = MakeTimeEdit(this, "ePruneEnd");
  cbDoDBBackup = new QCheckBox(Tr("Enable DB Backup"), this);
  cbDoDBBackup->setObjectName(QStringLiteral("cbDoDBBackup"));
  eDBBackupStart = MakeTimeEdit(this, "eDBBackupStart");
  eDBBackupEnd = MakeTimeEdit(this, "eDBBackupEnd");
  // The boxes are made after the time edits because each takes its object name from its edit,
  // giving "ePruneStartOff" here, and is connected to it.
  cbPruneStartOff = MakeOffBox(this, ePruneStart);
  cbPruneEndOff = MakeOffBox(this, ePruneEnd);
  cbDBBackupStartOff = MakeOffBox(this, eDBBackupStart);
  cbDBBackupEndOff = MakeOffBox(this, eDBBackupEnd);
  lNextStart = new QLabel(Tr("Saved values take effect when the service starts next (\"Apply and Restart "
                             "Service\" restarts it now). A value that differs from the one in force is marked."),
                          this);
  lNextStart->setObjectName(QStringLiteral("lNextStart"));
  lNextStart->setWordWrap(true);

  auto* general = new QGroupBox(Tr("General"), this);
  auto* generalLayout = new QFormLayout(general);
  // The name is the key by which ShowInForce finds the label, so it has to match an entry of the
  // table there. A label without a match would stay hidden.
  auto withInForce = [this](QWidget* aField, const char* aName) {
    auto* row = new QHBoxLayout;
    row->addWidget(aField);
    row->addWidget(AddInForceLabel(aName));
    row->addStretch();
    return row;
  };
  generalLayout->addRow(Tr("Maximum number of threads"), withInForce(eMaxThreads, "MaxThreads"));
  generalLayout->addRow(Tr("Maximum number of sessions"), withInForce(eMaxSessions, "MaxSessions"));
  generalLayout->addRow(Tr("Port"), withInForce(ePort, "Port"));

  auto timeRow = [this](QTimeEdit* aStart, QCheckBox* aStartOff, const char* aStartName, QTimeEdit* aEnd,
                        QCheckBox* aEndOff, const char* aEndName) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(Tr("Daily between"), this));
    row->addWidget(aStart);
    row->addWidget(aStartOff);
    row->addWidget(AddInForceLabel(aStartName));
    row->addWidget(new QLabel(Tr("and"), this));
    row->addWidget(aEnd);
    row->addWidget(aEndOff);
    row->addWidget(AddInForceLabel(aEndName));
    row->addStretch();
    return row;
  };

  auto* pruning = new QGroupBox(Tr("DB Pruning"), this);
  auto* pruningLayout = new QVBoxLayout(pruning);
  pruningLayout->addWidget(new QLabel(Tr("Delete entries older than x days"), this));
  auto* ageRow = new QHBoxLayout;
  ageRow->addWidget(ePruneAgeDays);
  ageRow->addWidget(new QLabel(Tr("(enter 0 to disable)"), this));
  ageRow->addWidget(AddInForceLabel("DeleteOlderThanDays"));
  ageRow->addStretch();
  pruningLayout->addLayout(ageRow);
  pruningLayout->addLayout(
      timeRow(ePruneStart, cbPruneStartOff, "DeleteStartTimeSecs", ePruneEnd, cbPruneEndOff, "DeleteEndTimeSecs"));

  auto* backup = new QGroupBox(Tr("DB Backup"), this);
  auto* backupLayout = new QVBoxLayout(backup);
  auto* backupRow = new QHBoxLayout;
  backupRow->addWidget(cbDoDBBackup);
  backupRow->addWidget(AddInForceLabel("DoDBBackup"));
  backupRow->addStretch();
  backupLayout->addLayout(backupRow);
  backupLayout->addLayout(timeRow(eDBBackupStart, cbDBBackupStartOff, "BackupStartTimeSecs", eDBBackupEnd,
                                  cbDBBackupEndOff, "BackupEndTimeSecs"));

  bApplyRestart = new QPushButton(Tr("Apply and Restart Service"), this);
  bApplyRestart->setObjectName(QStringLiteral("bApplyRestart"));
  bOK = new QPushButton(Tr("&OK"), this);
  bOK->setObjectName(QStringLiteral("bOK"));
  bOK->setDefault(true);
  bCancel = new QPushButton(Tr("Cancel"), this);
  bCancel->setObjectName(QStringLiteral("bCancel"));

  auto* groups = new QGridLayout;
  groups->addWidget(general, 0, 0, 2, 1, Qt::AlignTop);
  groups->addWidget(pruning, 0, 1);
  groups->addWidget(backup, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(bApplyRestart);
  buttons->addStretch();
  buttons->addWidget(bOK);
  buttons->addWidget(bCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lNextStart);
  layout->addLayout(groups);
  layout->addStretch();
  layout->addLayout(buttons);

  // accept and reject both lead to the overridden done, so either button can leave the window
  // open: after a failed save, or when the user chooses to keep editing.
  connect(bOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
  // What ApplyAndRestart does not catch itself, such as an exception from RestartService, passes
  // up to RunGuarded.
  connect(bApplyRestart, &QPushButton::clicked, this, [this] { RunGuarded(this, [this] { ApplyAndRestart(); }); });
}

// aReconnect is cleared first, so it is false even when a call below throws. A restart closes the
// window by way of reject: the result is then false while aReconnect is true, so a caller has to
// look at both.
bool TfServiceConfig::ShowForm(QWidget* aOwner, IConsoleClient* aService, bool& aReconnect) {
  aReconnect = false;
  TfServiceConfig form(aOwner, ConnectedService(aService));
  form.Open();
  const bool ok = form.exec() == QDialog::Accepted;
  aReconnect = form.Reconnect();
  return ok;
}

void TfServiceConfig::Open() {
  // The lambda limits the busy cursor to this one call; LoadConfig sets its own.
  const VersionRecord version = [this] {
    const TBusyCursor busy;
    return FService.Version();
  }();
  // A major number of 0 or less leaves the caption alone. Otherwise the version is appended to the
  // present caption, so Open is to run once per window.
  if (version.Major > 0) {
    setWindowTitle(windowTitle() + QStringLiteral(" - Server version is V%1.%2.%3.%4")
                                       .arg(version.Major)
                                       .arg(version.Minor)
                                       .arg(version.Release)
                                       .arg(version.Build));
  }
  LoadConfig();
}

// Replaces whatever the fields show, unsaved entries included, and makes the saved configuration
// the new baseline for Changed. When a GetConfig call throws, the fields keep their contents.
void TfServiceConfig::LoadConfig() {
  const TBusyCursor busy;
  // The saved settings are edited; those in force are only compared with them.
  FConfig = FService.GetConfig(false);
  FInForce = FService.GetConfig(true);
  eMaxThreads->setText(QString::number(FConfig.MaxThreads));
  eMaxSessions->setText(QString::number(FConfig.MaxSessions));
  ePort->setText(QString::number(FConfig.Port));
  ePruneAgeDays->setText(QString::number(FConfig.DeleteOlderThanDays));
  ShowWindowTime(ePruneStart, cbPruneStartOff, FConfig.DeleteStartTimeSecs);
  ShowWindowTime(ePruneEnd, cbPruneEndOff, FConfig.DeleteEndTimeSecs);
  ShowWindowTime(eDBBackupStart, cbDBBackupStartOff, FConfig.BackupStartTimeSecs);
  ShowWindowTime(eDBBackupEnd, cbDBBackupEndOff, FConfig.BackupEndTimeSecs);
  cbDoDBBackup->setChecked(FConfig.DoDBBackup);
  ShowInForce();
  // This has to come after the ShowWindowTime calls, which enable the edit of every time that is
  // not off and would unlock it again for a user who may only read.
  SetReadOnly();
}

// The map holds plain pointers for lookup, while the dialog owns the labels. Each field name is to
// be used once, because a second label under the same name would take the first one's place in the
// map.
QLabel* TfServiceConfig::AddInForceLabel(const char* aField) {
  auto* label = new QLabel(this);
  label->setObjectName(QStringLiteral("lInForce") + QLatin1String(aField));
  label->setVisible(false);
  FInForceLabels.insert(QLatin1String(aField), label);
  return label;
}

// Marks each field whose saved value differs from the running one: port 5001 saved against 5000 in
// force shows "(in force: 5000)". Window times are compared as shown, so 3600 against 3630 gets no
// mark, both being 01:00.
void TfServiceConfig::ShowInForce() {
  const auto number = [](int aValue) { return QString::number(aValue); };
  const auto yesNo = [](bool aValue) { return aValue ? Tr("on") : Tr("off"); };
  const struct {
    const char* Field;
    bool Differs;
    QString InForce;
  } fields[] = {
      {"MaxThreads", FConfig.MaxThreads != FInForce.MaxThreads, number(FInForce.MaxThreads)},
      {"MaxSessions", FConfig.MaxSessions != FInForce.MaxSessions, number(FInForce.MaxSessions)},
      {"Port", FConfig.Port != FInForce.Port, number(FInForce.Port)},
      {"DeleteOlderThanDays", FConfig.DeleteOlderThanDays != FInForce.DeleteOlderThanDays,
       number(FInForce.DeleteOlderThanDays)},
      {"DeleteStartTimeSecs",
       ShownWindowTime(FConfig.DeleteStartTimeSecs) != ShownWindowTime(FInForce.DeleteStartTimeSecs),
       WindowTimeText(FInForce.DeleteStartTimeSecs)},
      {"DeleteEndTimeSecs", ShownWindowTime(FConfig.DeleteEndTimeSecs) != ShownWindowTime(FInForce.DeleteEndTimeSecs),
       WindowTimeText(FInForce.DeleteEndTimeSecs)},
      {"DoDBBackup", FConfig.DoDBBackup != FInForce.DoDBBackup, yesNo(FInForce.DoDBBackup)},
      {"BackupStartTimeSecs",
       ShownWindowTime(FConfig.BackupStartTimeSecs) != ShownWindowTime(FInForce.BackupStartTimeSecs),
       WindowTimeText(FInForce.BackupStartTimeSecs)},
      {"BackupEndTimeSecs", ShownWindowTime(FConfig.BackupEndTimeSecs) != ShownWindowTime(FInForce.BackupEndTimeSecs),
       WindowTimeText(FInForce.BackupEndTimeSecs)},
  };
  for (const auto& field : fields) {
    QLabel* label = FInForceLabels.value(QLatin1String(field.Field));
    if (!label) continue;
    // Text and tooltip are emptied where the values agree, so that a mark from an earlier load
    // does not remain.
    label->setText(field.Differs ? Tr("(in force: %1)").arg(field.InForce) : QString());
    label->setToolTip(field.Differs
                          ? Tr("Saved, not yet in force: the service uses %1 until it starts next.").arg(field.InForce)
                          : QString());
    label->setVisible(field.Differs);
  }
}

void TfServiceConfig::SetReadOnly() {
  // OK stays usable for such a user: the locked fields still equal FConfig, so Changed is false
  // and done closes without calling Save.
  if (FService.IsAdmin()) return;
  // A user who is not an administrator may read the settings but not save them.
  for (QLineEdit* edit : {eMaxThreads, eMaxSessions, ePort, ePruneAgeDays}) edit->setReadOnly(true);
  for (QWidget* field :
       std::initializer_list<QWidget*>{ePruneStart, ePruneEnd, eDBBackupStart, eDBBackupEnd, cbDoDBBackup,
                                       cbPruneStartOff, cbPruneEndOff, cbDBBackupStartOff, cbDBBackupEndOff}) {
    field->setEnabled(false);
  }
  bApplyRestart->setEnabled(false);
  bApplyRestart->setToolTip(AdministratorOnlyHint());
}

// The box decides, whatever time the disabled edit still holds: a ticked box beside 02:00 gives
// -1, an unticked one 7200.
int TfServiceConfig::ShownSeconds(const QTimeEdit* aEdit, const QCheckBox* aOff) {
  return aOff->isChecked() ? -1 : SecondsOfDay(aEdit->time());
}

// Compares with FConfig and not with the values in force, so a setting that merely waits for the
// next start is no change. A blank age reads as 0: it differs from a stored 30 but not from a
// stored 0.
bool TfServiceConfig::Changed() const {
  // Times compare as shown: whole minutes, every negative value as off.
  return NumberOr(eMaxThreads, -1) != FConfig.MaxThreads || NumberOr(eMaxSessions, -1) != FConfig.MaxSessions ||
         NumberOr(ePort, -1) != FConfig.Port || NumberOr(ePruneAgeDays, 0) != FConfig.DeleteOlderThanDays ||
         ShownSeconds(ePruneStart, cbPruneStartOff) != ShownWindowTime(FConfig.DeleteStartTimeSecs) ||
         ShownSeconds(ePruneEnd, cbPruneEndOff) != ShownWindowTime(FConfig.DeleteEndTimeSecs) ||
         ShownSeconds(eDBBackupStart, cbDBBackupStartOff) != ShownWindowTime(FConfig.BackupStartTimeSecs) ||
         ShownSeconds(eDBBackupEnd, cbDBBackupEndOff) != ShownWindowTime(FConfig.BackupEndTimeSecs) ||
         cbDoDBBackup->isChecked() != FConfig.DoDBBackup;
}

bool TfServiceConfig::Save(QString& aErrMsg) {
  FSaveAbandoned = false;
  aErrMsg.clear();
  ConfigStructRecord config;
  config.MaxThreads = NumberOr(eMaxThreads, -1);
  config.MaxSessions = NumberOr(eMaxSessions, -1);
  config.Port = NumberOr(ePort, -1);
  // Unlike the numbers above, the age gets no default, because 0 is the value that disables
  // pruning. Clearing a stored 30 therefore ends in an error message and not in pruning being
  // switched off.
  const std::optional<int> days = NumberOf(ePruneAgeDays->text());
  if (!days) {
    aErrMsg = Tr("'%1' is not a valid integer value").arg(ePruneAgeDays->text());
    return false;
  }
  config.DeleteOlderThanDays = *days;
  config.DeleteStartTimeSecs = ShownSeconds(ePruneStart, cbPruneStartOff);
  config.DeleteEndTimeSecs = ShownSeconds(ePruneEnd, cbPruneEndOff);
  config.BackupStartTimeSecs = ShownSeconds(eDBBackupStart, cbDBBackupStartOff);
  config.BackupEndTimeSecs = ShownSeconds(eDBBackupEnd, cbDBBackupEndOff);
  config.DoDBBackup = cbDoDBBackup->isChecked();
  // The service keeps its own last-run times.
  config.LastDBPruneTime = 1.0;
  config.LastDBBackupTime = 1.0;

  // The check comes before the call, so a configuration that fails it is never sent.
  if (const QString check = CheckConfigWindows(config); !check.isEmpty()) {
    ErrorBox(this, check);
    return false;
  }
  try {
    const TBusyCursor busy;
    // When the service answers false without throwing, aErrMsg stays empty and ShowSaveFailure
    // falls back on its general text.
    return FService.SetConfig(config);
  } catch (const ECallAbandoned&) {
    // Cancelled, or a loss told already: the window stays as it is, without a box.
    FSaveAbandoned = true;
    return false;
  } catch (const std::exception& e) {
    aErrMsg = QString::fromUtf8(e.what());
    return false;
  }
}

void TfServiceConfig::ShowSaveFailure(const QString& aErrMsg) {
  // Reading the flag also clears it, so one abandoned call suppresses one box and a later failure
  // is told again.
  if (std::exchange(FSaveAbandoned, false)) return;
  ErrorBox(this, aErrMsg.isEmpty() ? Tr("The settings could not be saved.")
                                   : Tr("The settings could not be saved: ") + aErrMsg);
}

// The values are saved before the question is asked. Answering No skips the restart only, and the
// saved values wait for the next start.
void TfServiceConfig::ApplyAndRestart() {
  QString errMsg;
  if (!Save(errMsg)) {
    ShowSaveFailure(errMsg);
    return;
  }
  if (!AskYesNo(this, Tr("Are you sure you want to restart the service? All users will be disconnected."))) {
    try {
      // FConfig has to catch up with what was just saved. Otherwise Changed would still be true,
      // and closing would save again or ask about losing changes that are already stored.
      LoadConfig();
    } catch (const std::exception& e) {
      ErrorBox(this, QString::fromUtf8(e.what()));
    }
    return;
  }
  std::string reply;
  {
    const TBusyCursor busy;
    reply = FService.RestartService();
  }
  // An empty reply stands for success; any text is the reason shown to the user.
  if (!reply.empty()) {
    ErrorBox(this, Tr("The service could not be restarted: ") + QString::fromStdString(reply));
  } else {
    FReconnect = true;
  }
  if (FReconnect) {
    // close leads to done with a rejected result. FConfig still holds the values from before the
    // save, so FReconnect, set above, is what keeps done from asking about lost changes.
    close();
    return;
  }
  try {
    // The save succeeded even though the restart did not, so the reload shows the stored values
    // and marks those that are not in force.
    LoadConfig();
  } catch (const std::exception& e) {
    ErrorBox(this, QString::fromUtf8(e.what()));
  }
}

void TfServiceConfig::showEvent(QShowEvent* aEvent) {
  QDialog::showEvent(aEvent);
  // Only the first show restores the position; a later one leaves the window where the user put
  // it.
  if (FPositionRestored) return;
  FPositionRestored = true;
  try {
    GetFormPos(*this);
  } catch (const std::exception&) {
    // The window opens where it is when the settings cannot be read.
  }
}

// Only Finish closes the window. A path that returns without calling it, after a failed save or a
// declined question, keeps the window open with its entries intact.
void TfServiceConfig::done(int aResult) {
  if (!Changed()) {
    Finish(aResult);
    return;
  }
  if (aResult == QDialog::Accepted) {
    QString errMsg;
    if (Save(errMsg)) {
      Finish(aResult);
    } else {
      ShowSaveFailure(errMsg);
    }
    return;
  }
  if (FReconnect || AskOKCancel(this, Tr("Are you sure you want to Cancel and lose the changes?"))) {
    Finish(aResult);
  }
}

// Calls the base class's done by name, since the overridden one would run the checks for changes
// again. The position is stored first, while the window is still showing, and whatever the result
// is.
void TfServiceConfig::Finish(int aResult) {
  try {
    SaveFormPos(*this);
  } catch (const std::exception&) {
    // The window closes even when its position cannot be stored.
  }
  QDialog::done(aResult);
}

// ---- TfServiceSettings ----

std::filesystem::path LocalServiceSettingsFile() {
  std::optional<std::string> option;
  const QStringList arguments = QCoreApplication::arguments();
  // Starts at 1 to pass over the program's own name. The first match in either form wins, and a
  // "--settings" at the very end has no value and is ignored.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == QLatin1String("--settings") && i + 1 < arguments.size()) {
      option = arguments[i + 1].toStdString();
      break;
    }
    if (argument.startsWith(QLatin1String("--settings="))) {
      // 11 is the length of "--settings=", so "--settings=a.ini" gives "a.ini". With nothing after
      // the sign the option is present but empty, which is not the same as absent.
      option = argument.mid(11).toStdString();
      break;
    }
  }
  return ResolveSettingsFile(option);
}

TfServiceSettings::TfServiceSettings(QWidget* aOwner) : QDialog(aOwner) {
  setObjectName(QStringLiteral("fServiceSettings"));
  setWindowTitle(Tr("Local Service Settings"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setMinimumSize(431, 262);
  resize(520, 262);

  lePath = new QLineEdit(this);
  lePath->setObjectName(QStringLiteral("lePath"));
  lePath->setReadOnly(true);
  leStartMsg = new QLineEdit(this);
  leStartMsg->setObjectName(QStringLiteral("leStartMsg"));
  leStartMsg->setReadOnly(true);
  ePort = new QLineEdit(this);
  ePort->setObjectName(QStringLiteral("ePort"));
  ePort->setMaxLength(5);
  ePort->setAlignment(Qt::AlignRight);
  ePort->setFixedWidth(90);
  ePort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d*")), ePort));
  bApply = new QPushButton(Tr("Apply"), this);
  bApply->setObjectName(QStringLiteral("bApply"));
  bApply->setDefault(true);
  bCancel = new QPushButton(Tr("Cancel"), this);
  bCancel->setObjectName(QStringLiteral("bCancel"));

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(Tr("Settings folder, e.g. where to database files are stored:"), this));
  layout->addWidget(lePath);
  layout->addWidget(new QLabel(Tr("Result of last service start:"), this));
  layout->addWidget(leStartMsg);
  layout->addWidget(new QLabel(Tr("Port"), this));
  layout->addWidget(ePort);
  layout->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(bApply);
  buttons->addWidget(bCancel);
  layout->addLayout(buttons);

  // Apply does not call accept, so the window stays open after a write and shows the values read
  // back from the file.
  connect(bApply, &QPushButton::clicked, this, &TfServiceSettings::Apply);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);

  // The file is chosen before ShowValues does its first read.
  SetSettingsFile(LocalServiceSettingsFile());
  ShowValues();
}

bool TfServiceSettings::ShowForm(QWidget* aOwner) {
  TfServiceSettings form(aOwner);
  return form.exec() == QDialog::Accepted;
}

void TfServiceSettings::ShowValues() {
  // The path is set ahead of the reads that may fail, so the user can still see which folder is
  // concerned when the error box appears.
  lePath->setText(QString::fromStdString(TServiceSettings::GetSettingsPath()));
  try {
    leStartMsg->setText(QString::fromStdString(TServiceSettings::GetStartupMsg()));
    ePort->setText(QString::number(TServiceSettings::LoadSettings().Port));
  } catch (const std::exception& e) {
    ErrorBox(this, QString::fromUtf8(e.what()));
  }
}

void TfServiceSettings::Apply() {
  ConfigStructRecord settings;
  try {
    // The whole record is read again so that changing the port writes the other settings back as
    // they are in the file now. If that read fails nothing is written, since default values would
    // replace the stored ones.
    settings = TServiceSettings::LoadSettings();
  } catch (const std::exception& e) {
    ErrorBox(this, Tr("The settings could not be saved: ") + QString::fromUtf8(e.what()));
    return;
  }
  // A blank port keeps the stored one.
  settings.Port = NumberOf(ePort->text()).value_or(settings.Port);
  // Writing has its own try block because only this failure carries the note about administrator
  // privileges.
  try {
    TServiceSettings::SaveSettings(settings);
  } catch (const std::exception& e) {
    ErrorBox(this, Tr("The settings could not be saved: ") + QString::fromUtf8(e.what()) + QStringLiteral("\r\n\r\n") +
                       Tr("Note that you must run this console process elevated with administrator privileges."));
    return;
  }
  ShowValues();
}

}  // namespace vlm
