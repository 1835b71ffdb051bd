/*
 * Stores what the console remembers between runs as text entries, each found by a section and a
 * key in one settings file. The constructor makes sure the file exists and can be read; after that
 * the getters and setters go straight to FSettings, with no second copy of the values here.
 * Numbers and booleans are turned into text on the way in and parsed on the way out, and a getter
 * supplies a default where nothing usable is stored. The password takes an extra step through a
 * reversible byte rotation, and last-status times are kept in UTC but handed out in local time.
 */
#include "console/client/console_settings.h"

#include "common/datetime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QObject>

#include <array>
#include <numeric>
#include <stdexcept>

namespace vlm {

namespace {

// These section names are part of the stored format: after a rename, values saved under the old
// name are no longer found and the defaults apply.
const QString kConDetails = QStringLiteral("ConDetailsV2");
const QString kLastStatus = QStringLiteral("LastStatus");
const QString kFormPos = QStringLiteral("FormPos");
const QString kFilters = QStringLiteral("Filters");
// TClientDataModule declares constants with the same names and numbers; the two sets are separate,
// so changing one leaves the other as it is.
constexpr int kDefaultConnectTimeoutSeconds = 10;
constexpr int kDefaultCallTimeoutSeconds = 60;

QString GridSection(const QString& aGrid) { return QStringLiteral("StringGrids.") + aGrid; }
QString ExportSection(const QString& aGrid) { return QStringLiteral("Export.") + aGrid; }
QString FilterKey(const QString& aForm, const QString& aName) { return aForm + u'.' + aName; }
// Each host and port pair has its own entry: localhost with port 8100 gives the key
// "localhost.8100".
QString LastStatusKey(const QString& aHostname, int aPort) { return aHostname + u'.' + QString::number(aPort); }

// The scrambling table. Stored passwords depend on these values: never change them.
constexpr std::array<int, 32> kScrambleTable = {0x5B, 0xC2, 0x17, 0x8E, 0x33, 0xF4, 0x69, 0x0D, 0xA7, 0x4C, 0xD1,
                                                0x26, 0x9A, 0x71, 0xE8, 0x3F, 0x82, 0x1B, 0xB6, 0x54, 0xCD, 0x07,
                                                0x6E, 0xF9, 0x40, 0x95, 0x2A, 0xDC, 0x63, 0xB8, 0x1E, 0x87};

// Gives the number of bits, 0 to 7, by which the byte at a position is rotated. Positions count
// from 1, and position 0 would index outside the table. The table repeats after 32 bytes, so
// position 33 uses the same entry as position 1. The sum covers the whole table, so changing one
// entry can shift the amount for every position.
int ScrambleAmount(qsizetype aPosition) {
  static const int sum = std::accumulate(kScrambleTable.begin(), kScrambleTable.end(), 0);
  return (sum + kScrambleTable[static_cast<size_t>((aPosition - 1) % 32)]) % 8;
}

// The byte is widened to int before shifting, and the cast drops the bits above the low eight:
// 0x01 rotated right by 1 becomes 0x80.
quint8 RotateRight(quint8 aByte, int aBits) {
  aBits &= 7;
  return aBits == 0 ? aByte : static_cast<quint8>((aByte >> aBits) | (aByte << (8 - aBits)));
}

// Undoes RotateRight for the same bit count: 0x80 rotated left by 1 is 0x01 again.
quint8 RotateLeft(quint8 aByte, int aBits) {
  aBits &= 7;
  return aBits == 0 ? aByte : static_cast<quint8>((aByte << aBits) | (aByte >> (8 - aBits)));
}

// Accepts a whole number, where anything but 0 is true, or the words true and false in any letter
// case. Surrounding blanks are ignored. Any other text throws, empty text included, and the
// message quotes the text as it was stored.
bool TextToBool(const QString& aText) {
  const QString t = aText.trimmed();
  bool isNumber = false;
  const qlonglong number = t.toLongLong(&isNumber);
  if (isNumber) return number != 0;
  if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
  if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
  throw std::runtime_error(QStringLiteral("'%1' is not a valid boolean value").arg(aText).toStdString());
}

}  // namespace

// Rotates each UTF-8 byte right at odd positions and left at even ones, then writes the results as
// decimal numbers separated by single spaces. With an amount of 1 at position 1, "A" (65) becomes
// 160. A character outside ASCII yields several numbers, and an empty password yields an empty
// string. UnscramblePassword must mirror any change made here.
QString ScramblePassword(const QString& aPassword) {
  const QByteArray bytes = aPassword.toUtf8();
  QStringList parts;
  parts.reserve(bytes.size());
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const qsizetype p = i + 1;
    const auto b = static_cast<quint8>(bytes[i]);
    const int amount = ScrambleAmount(p);
    parts.append(QString::number(p % 2 == 1 ? RotateRight(b, amount) : RotateLeft(b, amount)));
  }
  return parts.join(u' ');
}

QString UnscramblePassword(const QString& aScrambled) {
  // Splitting an empty string still gives one empty part, which would decode to a password of one
  // zero character.
  if (aScrambled.isEmpty()) return QString();
  const QStringList parts = aScrambled.split(u' ');
  QByteArray bytes;
  bytes.reserve(parts.size());
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const qsizetype p = i + 1;
    bool ok = false;
    const int value = parts[i].toInt(&ok);
    // A part that is not a number becomes a zero byte instead of being skipped, so the parts after
    // it keep their positions and their rotation amounts. Larger numbers are cut to their low
    // eight bits: 321 counts as 65.
    const auto b = static_cast<quint8>(ok ? value & 0xFF : 0);
    const int amount = ScrambleAmount(p);
    // The directions are swapped compared with ScramblePassword: left at odd positions, right at
    // even ones.
    bytes.append(static_cast<char>(p % 2 == 1 ? RotateLeft(b, amount) : RotateRight(b, amount)));
  }
  return QString::fromUtf8(bytes);
}

QString TConsoleSettings::INIFilename() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG convention asks; otherwise the file's place
  // would depend on the current directory.
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || QDir::isRelativePath(base)) {
    const QString home = QDir::homePath();
    // Qt reports the root directory when it finds no home, so root counts as having none and the
    // program's own folder is used below. With the home /home/user the result is
    // /home/user/.config/VLMConsole/settings.ini.
    base = home.isEmpty() || home == QDir::rootPath() ? QString() : home + QStringLiteral("/.config");
  }
  if (base.isEmpty()) base = QCoreApplication::applicationDirPath();
  return base + QStringLiteral("/VLMConsole/settings.ini");
}

TConsoleSettings::TConsoleSettings() : TConsoleSettings(INIFilename()) {}

// Prepares the folder and the file and throws with a readable message when either cannot be made
// or the file cannot be read, so the problem shows at construction and not at the first setting
// used.
TConsoleSettings::TConsoleSettings(const QString& aFilename) : FFilename(aFilename), FSettings(aFilename) {
  const QString folder = QFileInfo(FFilename).absolutePath();
  if (!QDir().mkpath(folder)) {
    throw std::runtime_error(QStringLiteral("Cannot create the folder %1").arg(folder).toStdString());
  }
  QFile file(FFilename);
  // Opening for writing empties a file, so this is done only when none exists yet.
  if (!file.exists()) {
    if (!file.open(QIODevice::WriteOnly)) {
      throw std::runtime_error(QStringLiteral("Cannot create %1: %2").arg(FFilename, file.errorString()).toStdString());
    }
    file.close();
  }
  // Applied on every start, so a file that already existed is also limited to its owner.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error(QStringLiteral("Cannot open %1: %2").arg(FFilename, file.errorString()).toStdString());
  }
}

QString TConsoleSettings::UpdateCheckAddress(const QString& aKey, const QString& aDefault) const {
  // A value stored empty stays empty: it turns the check off.
  return FSettings.ReadString(QStringLiteral("UpdateCheck"), aKey, aDefault).trimmed();
}

// The empty default makes a missing entry fail to parse, so missing, non-numeric and out-of-range
// text all end in aDefault.
int TConsoleSettings::ReadInteger(const QString& aSection, const QString& aKey, int aDefault) const {
  bool ok = false;
  const int value = FSettings.ReadString(aSection, aKey, QString()).toInt(&ok);
  return ok ? value : aDefault;
}

void TConsoleSettings::WriteInteger(const QString& aSection, const QString& aKey, int aValue) {
  FSettings.WriteString(aSection, aKey, QString::number(aValue));
}

// Goes through ReadInteger, so only numbers count: a stored word "true" gives aDefault here, while
// TextToBool would accept it.
bool TConsoleSettings::ReadBool(const QString& aSection, const QString& aKey, bool aDefault) const {
  return ReadInteger(aSection, aKey, aDefault ? 1 : 0) != 0;
}

void TConsoleSettings::WriteBool(const QString& aSection, const QString& aKey, bool aValue) {
  FSettings.WriteString(aSection, aKey, aValue ? QStringLiteral("1") : QStringLiteral("0"));
}

QString TConsoleSettings::Hostname() const {
  return FSettings.ReadString(kConDetails, QStringLiteral("Hostname"), QStringLiteral("localhost"));
}
void TConsoleSettings::SetHostname(const QString& aValue) {
  FSettings.WriteString(kConDetails, QStringLiteral("Hostname"), aValue);
}
// The default port equals the one in TConnectionDetails.
int TConsoleSettings::Port() const { return ReadInteger(kConDetails, QStringLiteral("Port"), 8100); }
void TConsoleSettings::SetPort(int aValue) { WriteInteger(kConDetails, QStringLiteral("Port"), aValue); }
QString TConsoleSettings::Username() const {
  return FSettings.ReadString(kConDetails, QStringLiteral("Username"), QStringLiteral("admin"));
}
void TConsoleSettings::SetUsername(const QString& aValue) {
  FSettings.WriteString(kConDetails, QStringLiteral("Username"), aValue);
}
// Reverses what SetPassword stored; with no entry the result is an empty string.
QString TConsoleSettings::Password() const {
  return UnscramblePassword(FSettings.ReadString(kConDetails, QStringLiteral("Password"), QString()));
}
void TConsoleSettings::SetPassword(const QString& aValue) {
  FSettings.WriteString(kConDetails, QStringLiteral("Password"), ScramblePassword(aValue));
}
bool TConsoleSettings::AutoLogin() const { return ReadBool(kConDetails, QStringLiteral("AutoLogin"), false); }
void TConsoleSettings::SetAutoLogin(bool aValue) { WriteBool(kConDetails, QStringLiteral("AutoLogin"), aValue); }
bool TConsoleSettings::ShowMainMenu() const { return ReadBool(kConDetails, QStringLiteral("ShowMainMenu"), false); }
void TConsoleSettings::SetShowMainMenu(bool aValue) { WriteBool(kConDetails, QStringLiteral("ShowMainMenu"), aValue); }
bool TConsoleSettings::ShowToolbar() const { return ReadBool(kConDetails, QStringLiteral("ShowToolbar"), true); }
void TConsoleSettings::SetShowToolbar(bool aValue) { WriteBool(kConDetails, QStringLiteral("ShowToolbar"), aValue); }
bool TConsoleSettings::UseTLS() const { return ReadBool(kConDetails, QStringLiteral("UseTLS"), false); }
void TConsoleSettings::SetUseTLS(bool aValue) { WriteBool(kConDetails, QStringLiteral("UseTLS"), aValue); }

// Zero and negative values count as unset and give the default. The setter stores whatever it
// receives, so the range is enforced only on reading; CallTimeoutSeconds follows the same rule.
int TConsoleSettings::ConnectTimeoutSeconds() const {
  const int value = ReadInteger(kConDetails, QStringLiteral("ConnectTimeout"), kDefaultConnectTimeoutSeconds);
  return value > 0 ? value : kDefaultConnectTimeoutSeconds;
}
void TConsoleSettings::SetConnectTimeoutSeconds(int aValue) {
  WriteInteger(kConDetails, QStringLiteral("ConnectTimeout"), aValue);
}
int TConsoleSettings::CallTimeoutSeconds() const {
  const int value = ReadInteger(kConDetails, QStringLiteral("CallTimeout"), kDefaultCallTimeoutSeconds);
  return value > 0 ? value : kDefaultCallTimeoutSeconds;
}
void TConsoleSettings::SetCallTimeoutSeconds(int aValue) {
  WriteInteger(kConDetails, QStringLiteral("CallTimeout"), aValue);
}

// Reads the 14 digits written by SetLastStatus, a UTC time as year, month, day, hour, minute and
// second, and returns it in local time. A missing, short or malformed entry gives 1.0 and no
// error.
TDateTime TConsoleSettings::GetLastStatus(const QString& aHostname, int aPort) const {
  const QString text = FSettings.ReadString(kLastStatus, LastStatusKey(aHostname, aPort), QString());
  if (text.size() < 14) return 1.0;
  // The widths add up to the 14 characters checked above, so the fields start at 0, 4, 6, 8, 10
  // and 12; text after them is ignored.
  static const int kWidths[] = {4, 2, 2, 2, 2, 2};
  int values[6] = {};
  qsizetype at = 0;
  for (int i = 0; i < 6; ++i) {
    bool ok = false;
    values[i] = text.mid(at, kWidths[i]).toInt(&ok);
    if (!ok) return 1.0;
    at += kWidths[i];
  }
  try {
    return UTCToLocal(EncodeDateTime(values[0], values[1], values[2], values[3], values[4], values[5]));
  } catch (const std::exception&) {
    // Digits that form no valid date or time end here, with the same fallback as a missing entry.
    return 1.0;
  }
}

// Storing UTC keeps the moment the same when the computer's time zone changes. Each field is
// padded with zeros to the width GetLastStatus cuts out, so month 3 is written as "03". Fractions
// of a second are dropped.
void TConsoleSettings::SetLastStatus(const QString& aHostname, int aPort, TDateTime aLocalDateTime) {
  const DateTimeParts p = DecodeDateTime(LocalToUTC(aLocalDateTime));
  FSettings.WriteString(
      kLastStatus, LastStatusKey(aHostname, aPort),
      QString::asprintf("%.4d%.2d%.2d%.2d%.2d%.2d", p.year, p.month, p.day, p.hour, p.minute, p.second));
}

QString TConsoleSettings::ReadFormPos(const QString& aFormName) const {
  return FSettings.ReadString(kFormPos, aFormName, QString());
}

void TConsoleSettings::WriteFormPos(const QString& aFormName, const QString& aEntry) {
  FSettings.WriteString(kFormPos, aFormName, aEntry);
}

void TConsoleSettings::SaveFilterText(const QString& aFormName, const QString& aName, const QString& aValue) {
  FSettings.WriteString(kFilters, FilterKey(aFormName, aName), aValue);
}

QString TConsoleSettings::GetFilterText(const QString& aFormName, const QString& aName, const QString& aDefault) const {
  return FSettings.ReadString(kFilters, FilterKey(aFormName, aName), aDefault);
}

// The form's objectName is part of the key, so renaming the object leaves its saved filters
// behind.
void TConsoleSettings::SaveFilterValue(const QObject& aForm, const QString& aName, const QString& aValue) {
  SaveFilterText(aForm.objectName(), aName, aValue);
}
void TConsoleSettings::SaveFilterValue(const QObject& aForm, const QString& aName, int aValue) {
  SaveFilterText(aForm.objectName(), aName, QString::number(aValue));
}
void TConsoleSettings::SaveFilterValue(const QObject& aForm, const QString& aName, bool aValue) {
  // True is stored as -1, which TextToBool reads as true because it is not 0.
  SaveFilterText(aForm.objectName(), aName, aValue ? QStringLiteral("-1") : QStringLiteral("0"));
}

QString TConsoleSettings::GetFilterValue(const QObject& aForm, const QString& aName, const QString& aDefault) const {
  return GetFilterText(aForm.objectName(), aName, aDefault);
}

int TConsoleSettings::GetFilterValue(const QObject& aForm, const QString& aName, int aDefault) const {
  bool ok = false;
  const int value = GetFilterText(aForm.objectName(), aName, QString()).trimmed().toInt(&ok);
  return ok ? value : aDefault;
}

// The default applies only when the entry is missing. An entry that exists but holds text
// TextToBool does not accept raises its exception to the caller.
bool TConsoleSettings::GetFilterValue(const QObject& aForm, const QString& aName, bool aDefault) const {
  if (!FSettings.ValueExists(kFilters, FilterKey(aForm.objectName(), aName))) return aDefault;
  return TextToBool(GetFilterText(aForm.objectName(), aName, QString()));
}

void TConsoleSettings::SaveStringGrid(const QString& aUniqueGridName, const QString& aGridState, int aSortCol,
                                      bool aSortAsc) {
  const QString section = GridSection(aUniqueGridName);
  FSettings.WriteString(section, QStringLiteral("GridState"), aGridState);
  WriteInteger(section, QStringLiteral("SortCol"), aSortCol);
  WriteBool(section, QStringLiteral("SortAsc"), aSortAsc);
}

// Returns an empty string on success and the error text on failure, so the caller gets a message
// instead of an exception.
QString TConsoleSettings::GetStringGrid(const QString& aUniqueGridName, QString& aGridState, int& aSortCol,
                                        bool& aSortAsc) const {
  // Set before reading, so the caller has usable values even when a read fails: no saved state,
  // sorted by column 1, ascending.
  aGridState.clear();
  aSortCol = 1;
  aSortAsc = true;
  try {
    const QString section = GridSection(aUniqueGridName);
    aGridState = FSettings.ReadString(section, QStringLiteral("GridState"), QString());
    aSortCol = ReadInteger(section, QStringLiteral("SortCol"), 1);
    aSortAsc = ReadBool(section, QStringLiteral("SortAsc"), true);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QString();
}

QString TConsoleSettings::GetExportFilename(const QString& aUniqueGridName) const {
  return FSettings.ReadString(ExportSection(aUniqueGridName), QStringLiteral("Filename"), QString());
}

void TConsoleSettings::SetExportFilename(const QString& aUniqueGridName, const QString& aFilename) {
  FSettings.WriteString(ExportSection(aUniqueGridName), QStringLiteral("Filename"), aFilename);
}

QString TConsoleSettings::ExportColumns(const QString& aUniqueGridName) const {
  return FSettings.ReadString(ExportSection(aUniqueGridName), QStringLiteral("Columns"), QString());
}

void TConsoleSettings::SetExportColumns(const QString& aUniqueGridName, const QString& aMarks) {
  FSettings.WriteString(ExportSection(aUniqueGridName), QStringLiteral("Columns"), aMarks);
}

// A grid with no saved export choices gets 0 for the delimiter and the wrap, and a header row. The
// numbers are passed on without a range check.
void TConsoleSettings::GetExportSettings(const QString& aUniqueGridName, int& aDelim, int& aWrap,
                                         bool& aIncHeader) const {
  const QString section = ExportSection(aUniqueGridName);
  aDelim = ReadInteger(section, QStringLiteral("Delimiter"), 0);
  aWrap = ReadInteger(section, QStringLiteral("Wrap"), 0);
  aIncHeader = ReadBool(section, QStringLiteral("Header"), true);
}

void TConsoleSettings::SetExportSettings(const QString& aUniqueGridName, int aDelim, int aWrap, bool aIncHeader) {
  const QString section = ExportSection(aUniqueGridName);
  WriteInteger(section, QStringLiteral("Delimiter"), aDelim);
  WriteInteger(section, QStringLiteral("Wrap"), aWrap);
  WriteBool(section, QStringLiteral("Header"), aIncHeader);
}

}  // namespace vlm
