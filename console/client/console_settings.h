#pragma once

#include "common/datetime.h"
#include "console/client/ini_file.h"

#include <QString>

class QObject;

namespace vlm {

// The console's scrambled form of a stored password: the UTF-8 bytes rotated by amounts
// taken from a fixed table, written as decimal numbers separated by single blanks.
QString ScramblePassword(const QString& aPassword);
QString UnscramblePassword(const QString& aScrambled);

// Everything the console remembers between runs for the current user, in
// $XDG_CONFIG_HOME/VLMConsole/settings.ini. Every read goes to the file and every write
// is on disk when it returns, so any number of instances may be open at once.
class TConsoleSettings {
 public:
  // Throws std::runtime_error when the folder or the file cannot be created.
  TConsoleSettings();
  explicit TConsoleSettings(const QString& aFilename);

  static QString INIFilename();
  const QString& Filename() const { return FFilename; }

  QString Hostname() const;
  void SetHostname(const QString& aValue);
  int Port() const;
  void SetPort(int aValue);
  QString Username() const;
  void SetUsername(const QString& aValue);
  QString Password() const;
  void SetPassword(const QString& aValue);
  bool AutoLogin() const;
  void SetAutoLogin(bool aValue);
  bool ShowMainMenu() const;
  void SetShowMainMenu(bool aValue);
  bool ShowToolbar() const;
  void SetShowToolbar(bool aValue);
  // Whether the service is reached over HTTPS (default false).
  bool UseTLS() const;
  void SetUseTLS(bool aValue);

  // How long connecting to the service may take (default 10 seconds) and how long one
  // call, or one part of a large transfer, may wait for its reply (default 60 seconds).
  // A stored value below 1 reads as the default.
  int ConnectTimeoutSeconds() const;
  void SetConnectTimeoutSeconds(int aValue);
  int CallTimeoutSeconds() const;
  void SetCallTimeoutSeconds(int aValue);

  // Local time of the last status look at a service, or 1.0 when there was none.
  TDateTime GetLastStatus(const QString& aHostname, int aPort) const;
  // Stores a local time (kept in the file as UTC).
  void SetLastStatus(const QString& aHostname, int aPort, TDateTime aLocalDateTime);

  // The stored placement text of a window under "FormPos" and its object name (the
  // widgets library reads and applies it: console/widgets/form_placement.h).
  QString ReadFormPos(const QString& aFormName) const;
  void WriteFormPos(const QString& aFormName, const QString& aEntry);

  // A window's filter values, under "Filters" and the window's object name.
  void SaveFilterValue(const QObject& aForm, const QString& aName, const QString& aValue);
  void SaveFilterValue(const QObject& aForm, const QString& aName, int aValue);
  void SaveFilterValue(const QObject& aForm, const QString& aName, bool aValue);
  QString GetFilterValue(const QObject& aForm, const QString& aName, const QString& aDefault) const;
  int GetFilterValue(const QObject& aForm, const QString& aName, int aDefault) const;
  // Throws std::runtime_error when the stored text is not a Boolean.
  bool GetFilterValue(const QObject& aForm, const QString& aName, bool aDefault) const;
  // Overloads by form name, for callers without a widget.
  void SaveFilterText(const QString& aFormName, const QString& aName, const QString& aValue);
  QString GetFilterText(const QString& aFormName, const QString& aName, const QString& aDefault) const;

  void SaveStringGrid(const QString& aUniqueGridName, const QString& aGridState, int aSortCol, bool aSortAsc);
  // Outputs start as empty, 1 and true; returns empty or the message of a read failure.
  QString GetStringGrid(const QString& aUniqueGridName, QString& aGridState, int& aSortCol, bool& aSortAsc) const;

  QString GetExportFilename(const QString& aUniqueGridName) const;
  void SetExportFilename(const QString& aUniqueGridName, const QString& aFilename);
  // The export's column choices, one '1' (chosen) or '0' a column.
  QString ExportColumns(const QString& aUniqueGridName) const;
  void SetExportColumns(const QString& aUniqueGridName, const QString& aMarks);
  void GetExportSettings(const QString& aUniqueGridName, int& aDelim, int& aWrap, bool& aIncHeader) const;
  void SetExportSettings(const QString& aUniqueGridName, int aDelim, int aWrap, bool aIncHeader);

  // An address of the update checks under "UpdateCheck" (the version texts and download
  // pages of console and service), or aDefault when none is stored; a value stored
  // empty reads empty.
  QString UpdateCheckAddress(const QString& aKey, const QString& aDefault) const;

 private:
  int ReadInteger(const QString& aSection, const QString& aKey, int aDefault) const;
  void WriteInteger(const QString& aSection, const QString& aKey, int aValue);
  bool ReadBool(const QString& aSection, const QString& aKey, bool aDefault) const;
  void WriteBool(const QString& aSection, const QString& aKey, bool aValue);

  QString FFilename;
  TIniFile FSettings;
};

}  // namespace vlm
