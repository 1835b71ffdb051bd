/*
 * Runs two dialogs: one edits the configuration of a connected service, the other the port in a
 * local settings file. In the first, Open loads the configuration into FConfig and the fields,
 * Changed compares the two, and Save builds a new record from the fields, checks the time windows
 * and sends it. OK, Cancel and the window's close button end in done, which decides whether to
 * save, ask or stay open; Finish then closes. The second dialog settles its file from the command
 * line before it reads, and Apply reads again before it writes.
 */
#include "console/service_config.h"

#include "console/busy_cursor.h"
#include "console/client_data_module.h"
#include "console/console_settings.h"
#include "console/message_boxes.h"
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

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TfServiceConfig", aText); }

// Blanks around the number are ignored. An empty field, letters or a value outside the range of
// int give nullopt: " 12 " yields 12, "12a" yields nothing.
std::optional<int> NumberOf(const QString& aText) {
    bool ok = false;
    const int value = aText.trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
    return value;
}

// The default stands for a field without a readable number. Callers pass -1 for threads, sessions
// and port, which differs from a loaded value of zero or more, and 0 for the pruning age.
int NumberOr(const QLineEdit* aEdit, int aDefault) { return NumberOf(aEdit->text()).value_or(aDefault); }

QTimeEdit* MakeTimeEdit(QWidget* aParent, const char* aName) {
    auto* edit = new QTimeEdit(aParent);
    edit->setObjectName(QLatin1String(aName));
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    return edit;
}

// An aMaxLength of 0 leaves Qt's own limit in place. The digit pattern also matches an empty text,
// so even a digits-only field can be cleared and its reader must cope with no number. The edit
// owns the validator.
QLineEdit* MakeNumberEdit(QWidget* aParent, const char* aName, int aMaxLength, bool aDigitsOnly) {
    auto* edit = new QLineEdit(aParent);
    edit->setObjectName(QLatin1String(aName));
    edit->setAlignment(Qt::AlignRight);
    if (aMaxLength > 0) edit->setMaxLength(aMaxLength);
    if (aDigitsOnly) {
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d*")), edit));
    }
    edit->setFixedWidth(90);
    return edit;
}

}  // namespace

// Counts from midnight, so a valid time gives 0 to 86399; 01:30 becomes 5400.
int SecondsOfDay(const QTime& aTime) { return QTime(0, 0).secsTo(aTime); }

// Reverses SecondsOfDay for 0 to 86399. addSecs wraps at midnight, so 86400 shows as 00:00 and
// reads back as 0.
QTime TimeOfSeconds(int aSeconds) { return QTime(0, 0).addSecs(aSeconds); }

// Returns the text of the first rule broken, or an empty string when the windows are acceptable.
// The two order rules apply even when pruning or backup is switched off, and a start equal to its
// end passes. A window cannot run over midnight: 23:00 to 01:00 is 82800 to 3600 and is refused.
QString CheckConfigWindows(const ConfigStructRecord& aConfig) {
    const int p1 = aConfig.DeleteStartTimeSecs;
    const int p2 = aConfig.DeleteEndTimeSecs;
    const int b1 = aConfig.BackupStartTimeSecs;
    const int b2 = aConfig.BackupEndTimeSecs;
    if (p1 > p2) return Tr("DB Pruning start time cannot be after end time!");
    if (b2 < b1) return Tr("DB Backup start time cannot be after end time!");
    // Windows that only meet at one end do not overlap.
    if (aConfig.DoDBBackup && aConfig.DeleteOlderThanDays > 0 && b2 > p1 && p2 > b1) {
        // Pruning 01:00 to 02:00 (3600 to 7200) with backup 01:30 to 03:00 (5400 to 10800) ends
        // here, since 10800 > 3600 and 7200 > 5400. With the backup starting at 02:00 the second
        // test is 7200 > 7200, which fails, so both windows stand.
        return Tr("DB Backup and Pruning time periods cannot overlap!");
    }
    return QString();
}

// ---- TfServiceConfig ----

TfServiceConfig::TfServiceConfig(QWidget* aOwner, TClientDataModule& aService) : QDialog(aOwner), FService(aService) {
    setObjectName(QStringLiteral("fServiceConfig"));
    setWindowTitle(Tr("Service Configuration"));
    setProperty("HelpContext", 2000);
    setWindowFlags((windowFlags() | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) &
                   ~(Qt::WindowContextHelpButtonHint | Qt::WindowMinMaxButtonsHint));
    setMinimumSize(670, 300);

    // These three fields accept any text, so Changed and Save must handle entries that are not
    // numbers; the pruning age is limited to digits.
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

    auto* general = new QGroupBox(Tr("General"), this);
    auto* generalLayout = new QFormLayout(general);
    generalLayout->addRow(Tr("Maximum number of threads"), eMaxThreads);
    generalLayout->addRow(Tr("Maximum number of sessions"), eMaxSessions);
    generalLayout->addRow(Tr("Port"), ePort);

    // The row starts without a parent. Adding it to a group's layout gives that layout ownership
    // and moves the row's widgets into the group box.
    auto timeRow = [this](QTimeEdit* aStart, QTimeEdit* aEnd) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(Tr("Daily between"), this));
        row->addWidget(aStart);
        row->addWidget(new QLabel(Tr("and"), this));
        row->addWidget(aEnd);
        row->addStretch();
        return row;
    };

    auto* pruning = new QGroupBox(Tr("DB Pruning"), this);
    auto* pruningLayout = new QVBoxLayout(pruning);
    pruningLayout->addWidget(new QLabel(Tr("Delete entries older than x days"), this));
    auto* ageRow = new QHBoxLayout;
    ageRow->addWidget(ePruneAgeDays);
    ageRow->addWidget(new QLabel(Tr("(enter 0 to disable)"), this));
    ageRow->addStretch();
    pruningLayout->addLayout(ageRow);
    pruningLayout->addLayout(timeRow(ePruneStart, ePruneEnd));

    auto* backup = new QGroupBox(Tr("DB Backup"), this);
    auto* backupLayout = new QVBoxLayout(backup);
    backupLayout->addWidget(cbDoDBBackup);
    backupLayout->addLayout(timeRow(eDBBackupStart, eDBBackupEnd));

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
    layout->addLayout(groups);
    layout->addStretch();
    layout->addLayout(buttons);

    // accept and reject both call the virtual done, so saving and the question about lost changes
    // are handled there. ApplyAndRestart saves by itself before anything closes.
    connect(bOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(bApplyRestart, &QPushButton::clicked, this, &TfServiceConfig::ApplyAndRestart);
}

// aReconnect is cleared first, so it stays false if connecting or loading throws. The two results
// are independent: after a successful restart the dialog closes as rejected, so the return value
// is false while aReconnect asks for a new connection.
bool TfServiceConfig::ShowForm(QWidget* aOwner, TClientDataModule*& aService, bool& aReconnect) {
    aReconnect = false;
    TfServiceConfig form(aOwner, ConnectedService(aService));
    form.Open();
    const bool ok = form.exec() == QDialog::Accepted;
    aReconnect = form.Reconnect();
    return ok;
}

void TfServiceConfig::Open() {
    // The lambda limits the wait cursor to the version call. An exception from it leaves Open, and
    // so ShowForm, before the dialog is shown.
    const VersionRecord version = [this] {
        const TBusyCursor busy;
        return FService.Version();
    }();
    if (version.Major > 0) {
        setWindowTitle(windowTitle() + QStringLiteral(" - Server version is V%1.%2.%3.%4")
                                           .arg(version.Major)
                                           .arg(version.Minor)
                                           .arg(version.Release)
                                           .arg(version.Build));
    }
    LoadConfig();
}

// FConfig is the baseline for Changed, so it and the fields must be filled together. If GetConfig
// throws, neither is touched and the caller has to report it.
void TfServiceConfig::LoadConfig() {
    const TBusyCursor busy;
    FConfig = FService.GetConfig(false);
    eMaxThreads->setText(QString::number(FConfig.MaxThreads));
    eMaxSessions->setText(QString::number(FConfig.MaxSessions));
    ePort->setText(QString::number(FConfig.Port));
    ePruneAgeDays->setText(QString::number(FConfig.DeleteOlderThanDays));
    ePruneStart->setTime(TimeOfSeconds(FConfig.DeleteStartTimeSecs));
    ePruneEnd->setTime(TimeOfSeconds(FConfig.DeleteEndTimeSecs));
    eDBBackupStart->setTime(TimeOfSeconds(FConfig.BackupStartTimeSecs));
    eDBBackupEnd->setTime(TimeOfSeconds(FConfig.BackupEndTimeSecs));
    cbDoDBBackup->setChecked(FConfig.DoDBBackup);
}

// Compares what Save would read from the fields with the configuration last loaded. An unreadable
// thread, session or port entry counts as -1 and so normally as a change; an empty pruning age
// counts as 0 and is no change when pruning is already disabled.
bool TfServiceConfig::Changed() const {
    return NumberOr(eMaxThreads, -1) != FConfig.MaxThreads || NumberOr(eMaxSessions, -1) != FConfig.MaxSessions ||
           NumberOr(ePort, -1) != FConfig.Port || NumberOr(ePruneAgeDays, 0) != FConfig.DeleteOlderThanDays ||
           SecondsOfDay(ePruneStart->time()) != FConfig.DeleteStartTimeSecs ||
           SecondsOfDay(ePruneEnd->time()) != FConfig.DeleteEndTimeSecs ||
           SecondsOfDay(eDBBackupStart->time()) != FConfig.BackupStartTimeSecs ||
           SecondsOfDay(eDBBackupEnd->time()) != FConfig.BackupEndTimeSecs ||
           cbDoDBBackup->isChecked() != FConfig.DoDBBackup;
}

// Returns true when the service accepted the record. FConfig is not updated, so Changed still
// reports the edits afterwards; a caller that keeps the dialog open has to call LoadConfig.
bool TfServiceConfig::Save(QString& aErrMsg) {
    aErrMsg.clear();
    ConfigStructRecord config;
    config.MaxThreads = NumberOr(eMaxThreads, -1);
    config.MaxSessions = NumberOr(eMaxSessions, -1);
    config.Port = NumberOr(ePort, -1);
    const std::optional<int> days = NumberOf(ePruneAgeDays->text());
    // An unreadable pruning age stops the save, because a silent 0 would switch pruning off. The
    // other numbers are sent as -1 in that case.
    if (!days) {
        aErrMsg = Tr("'%1' is not a valid integer value").arg(ePruneAgeDays->text());
        return false;
    }
    config.DeleteOlderThanDays = *days;
    config.DeleteStartTimeSecs = SecondsOfDay(ePruneStart->time());
    config.DeleteEndTimeSecs = SecondsOfDay(ePruneEnd->time());
    config.BackupStartTimeSecs = SecondsOfDay(eDBBackupStart->time());
    config.BackupEndTimeSecs = SecondsOfDay(eDBBackupEnd->time());
    config.DoDBBackup = cbDoDBBackup->isChecked();
    // The service keeps its own last-run times.
    config.LastDBPruneTime = 1.0;
    config.LastDBBackupTime = 1.0;

    if (const QString check = CheckConfigWindows(config); !check.isEmpty()) {
        ErrorBox(this, check);
        return false;
    }
    try {
        const TBusyCursor busy;
        // A refusal by the service returns false with aErrMsg empty, while an exception puts its
        // text there, so callers need to test just the result.
        return FService.SetConfig(config);
    } catch (const std::exception& e) {
        aErrMsg = QString::fromUtf8(e.what());
        return false;
    }
}

// aErrMsg is empty when the service refused without a reason or when the time check has already
// shown its own text; the general sentence then stands alone.
void TfServiceConfig::ShowSaveFailure(const QString& aErrMsg) {
    ErrorBox(this, aErrMsg.isEmpty() ? Tr("The settings could not be saved.")
                                     : Tr("The settings could not be saved: ") + aErrMsg);
}

void TfServiceConfig::ApplyAndRestart() {
    QString errMsg;
    if (!Save(errMsg)) {
        ShowSaveFailure(errMsg);
        return;
    }
    // The settings are already stored at this point. "No" declines the restart and does not undo
    // the save.
    if (!AskYesNo(this, Tr("Are you sure you want to restart the service? All users will be disconnected."))) {
        try {
            // Loading again brings FConfig up to the saved values; without it a later Cancel would
            // ask about losing changes that are already stored.
            LoadConfig();
        } catch (const std::exception& e) {
            ErrorBox(this, QString::fromUtf8(e.what()));
        }
        return;
    }
    std::string reply;
    {
        // The inner block ends the wait cursor before a message box can open.
        const TBusyCursor busy;
        reply = FService.RestartService();
    }
    // An empty reply counts as success; other text is the reason shown to the user.
    if (!reply.empty()) {
        ErrorBox(this, Tr("The service could not be restarted: ") + QString::fromStdString(reply));
    } else {
        FReconnect = true;
    }
    if (FReconnect) {
        // close() leads through reject to done. FConfig still holds the values from before the
        // save, so it is FReconnect that keeps done from asking about lost changes.
        close();
        return;
    }
    try {
        // The restart failed but the save did not, so the dialog stays open with the stored values
        // as its new baseline.
        LoadConfig();
    } catch (const std::exception& e) {
        ErrorBox(this, QString::fromUtf8(e.what()));
    }
}

void TfServiceConfig::showEvent(QShowEvent* aEvent) {
    QDialog::showEvent(aEvent);
    // The stored position is applied at the first show only, so a later show leaves the window
    // where the user moved it. The flag is set before the attempt, so a failure is not retried.
    if (FPositionRestored) return;
    FPositionRestored = true;
    try {
        TConsoleSettings().GetFormPos(*this);
    } catch (const std::exception&) {
        // The window opens where it is when the settings cannot be read.
    }
}

// The dialog closes only through Finish; a path that returns without it leaves the window open
// with its entries. Unchanged fields close at once, without a call to the service, even for OK.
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
    // A restart has already saved the fields, so the question is skipped. Declining it falls
    // through and keeps the dialog open.
    if (FReconnect || AskOKCancel(this, Tr("Are you sure you want to Cancel and lose the changes?"))) {
        Finish(aResult);
    }
}

// Stores the position while the window is still on screen, then calls the base class's done, since
// calling the override would start the checks again.
void TfServiceConfig::Finish(int aResult) {
    try {
        TConsoleSettings().SaveFormPos(*this);
    } catch (const std::exception&) {
        // The window closes even when its position cannot be stored.
    }
    QDialog::done(aResult);
}

// ---- TfServiceSettings ----

std::filesystem::path LocalServiceSettingsFile() {
    // Stays empty when the option is not given, and ResolveSettingsFile then decides. The first
    // match wins, and a "--settings" at the very end, with no value after it, is passed over.
    std::optional<std::string> option;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--settings") && i + 1 < arguments.size()) {
            option = arguments[i + 1].toStdString();
            break;
        }
        if (argument.startsWith(QLatin1String("--settings="))) {
            // 11 is the length of "--settings=", so "--settings=a.ini" gives "a.ini".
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

    connect(bApply, &QPushButton::clicked, this, &TfServiceSettings::Apply);
    connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);

    // The file is settled before ShowValues makes the first read.
    SetSettingsFile(LocalServiceSettingsFile());
    ShowValues();
}

bool TfServiceSettings::ShowForm(QWidget* aOwner) {
    TfServiceSettings form(aOwner);
    return form.exec() == QDialog::Accepted;
}

// The path is set outside the try, so it is shown even when reading fails. If the start message
// loads but the settings do not, the port field keeps its previous text.
void TfServiceSettings::ShowValues() {
    lePath->setText(QString::fromStdString(TServiceSettings::GetSettingsPath()));
    try {
        leStartMsg->setText(QString::fromStdString(TServiceSettings::GetStartupMsg()));
        ePort->setText(QString::number(TServiceSettings::LoadSettings().Port));
    } catch (const std::exception& e) {
        ErrorBox(this, QString::fromUtf8(e.what()));
    }
}

// Reads the settings afresh and changes the port alone, so the other values are written back as
// they were. If that read fails nothing is written, which keeps a default record from replacing
// the stored one.
void TfServiceSettings::Apply() {
    ConfigStructRecord settings;
    try {
        settings = TServiceSettings::LoadSettings();
    } catch (const std::exception& e) {
        ErrorBox(this, Tr("The settings could not be saved: ") + QString::fromUtf8(e.what()));
        return;
    }
    // An empty port field keeps the stored port.
    settings.Port = NumberOf(ePort->text()).value_or(settings.Port);
    try {
        TServiceSettings::SaveSettings(settings);
    } catch (const std::exception& e) {
        ErrorBox(this, Tr("The settings could not be saved: ") + QString::fromUtf8(e.what()) +
                           QStringLiteral("\r\n\r\n") +
                           Tr("Note that you must run this console process elevated with administrator privileges."));
        return;
    }
    // Reading back shows what was really stored, such as the kept port after an empty entry. The
    // dialog stays open.
    ShowValues();
}

}  // namespace vlm
