/*
 * Turns the text values of an INI file into typed settings and back. A read takes one Snapshot,
 * looks a name up in it and converts the text, while a write passes a small change to Modify,
 * which does the locking, re-reading and replacing. No settings are cached between calls. The only
 * shared state is the chosen file path and the default data folder, both under one mutex, so a new
 * path applies from the next operation on.
 */
#include "model/service_settings.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "model/ini_file.h"

namespace vlm {
namespace {

// Guards the two paths below. It is not recursive, so code holding it must not call SettingsFile
// or anything that reads the settings.
std::mutex gPathsMutex;
std::optional<std::filesystem::path> gSettingsFile;
std::filesystem::path gDefaultDataFolder{std::string(kDefaultDataFolder)};

// The settings file and its contents as read at one moment.
struct Snapshot {
  // Kept beside the contents so that a conversion error can name the file the text came from.
  std::filesystem::path path;
  IniDocument doc;
};

IniDocument ReadDocument(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return {};  // a missing file is an empty key: every value takes its default
  }
  return ParseIni(ReadWholeFile(path));
}

Snapshot ReadSettings() {
  Snapshot s{SettingsFile(), {}};
  s.doc = ReadDocument(s.path);
  return s;
}

// Being [[noreturn]] matters to the callers: GetLastRunTime dereferences its optional right after
// the check that calls this.
[[noreturn]] void ThrowWrongType(const Snapshot& s, std::string_view name, std::string_view type,
                                 std::string_view text) {
  throw std::runtime_error(
      fmt::format("Settings value \"{}\" in {} is not {}: \"{}\"", name, s.path.string(), type, text));
}

std::optional<std::int32_t> GetInt(const Snapshot& s, std::string_view name) {
  const auto text = s.doc.Get(kSettingsSection, name);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // std::from_chars rejects a leading plus, so "+5" is read as "5". "+-5" keeps its plus and is
  // refused, as is a lone "+".
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be one number that fits 32 bits: "80a" stops at the "a", "3000000000"
  // overflows and an empty text has no digits, so each of them throws.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    ThrowWrongType(s, name, "an integer", *text);
  }
  return value;
}

std::optional<bool> GetBool(const Snapshot& s, std::string_view name) {
  // Goes through GetInt, so "2" is true but the word "true" throws.
  const auto value = GetInt(s, name);
  if (!value) return std::nullopt;
  return *value != 0;
}

// A last-run time: missing is the smallest date-time, an empty text 1899-12-31.
TDateTime GetLastRunTime(const Snapshot& s, std::string_view name) {
  const auto text = s.doc.Get(kSettingsSection, name);
  if (!text) return kMinDateTime;
  if (text->empty()) return 1.0;
  const auto local = ParseISO8601ToLocal(*text);
  if (!local) ThrowWrongType(s, name, "a date-time", *text);
  return *local;
}

// Runs `change` on the current file under the writers' lock and replaces the file when
// it reports a change. Returns what `change` returned.
template <typename Change>
bool Modify(Change&& change) {
  // Resolved once, so the lock, the read, the write and the error text concern the same file even
  // if SetSettingsFile runs meanwhile.
  const std::filesystem::path path = SettingsFile();
  try {
    std::error_code ec;
    // The lock file lies in this folder, so the folder has to exist before the lock is taken.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // The lock is a separate file because the settings file itself gets replaced, and a lock on it
    // would stay with the old one.
    TScopedFileLock lock(std::filesystem::path(path) += ".lock");
    // Must come after the lock: a document read earlier could lack another writer's change and
    // would then overwrite it.
    IniDocument doc = ReadDocument(path);
    const bool changed = change(doc);
    if (changed) WriteFileAtomic(path, doc.ToString());
    return changed;
  } catch (const std::exception& e) {
    // Failures while locking, reading, parsing or changing end up here too, not only those of the
    // write itself.
    throw std::runtime_error(fmt::format("Cannot write the settings file {}: {}", path.string(), e.what()));
  }
}

void SetValue(std::string_view name, std::string_view value) {
  Modify([&](IniDocument& doc) {
    doc.Set(kSettingsSection, name, value);
    return true;
  });
}

std::string WithTrailingSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

std::filesystem::path ResolveSettingsFile(std::optional<std::string> option) {
  if (option && !option->empty()) return *option;
  // The copy supplies the terminating null that getenv needs and a string_view does not promise.
  const char* env = std::getenv(std::string(kSettingsFileEnv).c_str());
  if (env != nullptr && *env != '\0') return env;
  return std::string(kDefaultSettingsFile);
}

void SetSettingsFile(std::filesystem::path path) {
  std::lock_guard lock(gPathsMutex);
  // An empty path also counts as set, since SettingsFile tests only whether the optional holds a
  // value.
  gSettingsFile = std::move(path);
}

std::filesystem::path SettingsFile() {
  {
    std::lock_guard lock(gPathsMutex);
    if (gSettingsFile) return *gSettingsFile;
  }
  return ResolveSettingsFile(std::nullopt);
}

void TServiceSettings::SetDefaultDataFolder(std::filesystem::path aFolder) {
  std::lock_guard lock(gPathsMutex);
  gDefaultDataFolder = std::move(aFolder);
}

std::string TServiceSettings::GetSettingsPath() {
  // Has to run before gPathsMutex is taken below, because SettingsFile locks the same mutex.
  const Snapshot s = ReadSettings();
  auto path = s.doc.Get(kSettingsSection, "SettingsPath");
  if (!path || path->empty()) path = s.doc.Get(kOldSettingsSection, "SettingsPath");
  std::string folder;
  if (path && !path->empty()) {
    folder = WithTrailingSlash(*path);
  } else {
    std::lock_guard lock(gPathsMutex);
    folder = WithTrailingSlash(gDefaultDataFolder.string());
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

ConfigStructRecord TServiceSettings::LoadSettings() {
  // One snapshot serves all the values, so they stem from a single read of the file. One malformed
  // value makes the whole load throw.
  const Snapshot s = ReadSettings();
  ConfigStructRecord c;
  // Missing, zero or negative counts mean "default" (MaxSessions -1: no cap).
  c.MaxThreads = GetInt(s, "MaxThreads").value_or(0);
  if (c.MaxThreads <= 0) c.MaxThreads = 10;
  c.MaxSessions = GetInt(s, "MaxSessions").value_or(0);
  if (c.MaxSessions <= 0) c.MaxSessions = -1;
  c.Port = GetInt(s, "Port").value_or(0);
  // Port=70000 falls back to 8100, but a number too big for 32 bits has already thrown in GetInt.
  if (c.Port <= 0 || c.Port > 65535) c.Port = 8100;
  c.DeleteOlderThanDays = GetInt(s, "DeleteOlderThan").value_or(0);
  if (c.DeleteOlderThanDays < 0) c.DeleteOlderThanDays = 0;
  // Window times are seconds after local midnight; negative means "off".
  c.DeleteStartTimeSecs = GetInt(s, "DeleteStartTime").value_or(-1);
  // 0 is kept because it means midnight. There is no upper limit here, so 90000 stays as read
  // although ConfigRangeError refuses it.
  if (c.DeleteStartTimeSecs < 0) c.DeleteStartTimeSecs = -1;
  c.DeleteEndTimeSecs = GetInt(s, "DeleteEndTime").value_or(-1);
  if (c.DeleteEndTimeSecs < 0) c.DeleteEndTimeSecs = -1;
  c.LastDBPruneTime = GetLastRunTime(s, "LastDBPrune");
  c.DoDBBackup = GetBool(s, "DoDBBackup").value_or(false);
  c.BackupStartTimeSecs = GetInt(s, "DBBackupStartTime").value_or(-1);
  if (c.BackupStartTimeSecs < 0) c.BackupStartTimeSecs = -1;
  c.BackupEndTimeSecs = GetInt(s, "DBBackupEndTime").value_or(-1);
  if (c.BackupEndTimeSecs < 0) c.BackupEndTimeSecs = -1;
  c.LastDBBackupTime = GetLastRunTime(s, "LastDBBackup");
  return c;
}

bool TServiceSettings::SaveSettings(const ConfigStructRecord& aConfig) {
  // All values go into one Modify call and so into one file replacement; a reader never meets half
  // a configuration. Ranges are not checked here, so values from outside need ConfigRangeError
  // first. Leaving out the last-run times keeps an older aConfig from undoing a newer prune or
  // backup time.
  return Modify([&](IniDocument& doc) {
    const auto put = [&](std::string_view name, std::int32_t value) {
      doc.Set(kSettingsSection, name, std::to_string(value));
    };
    put("MaxThreads", aConfig.MaxThreads);
    put("MaxSessions", aConfig.MaxSessions);
    put("Port", aConfig.Port);
    // The names in the file differ from the field names here and for the backup times; they must
    // match those LoadSettings reads.
    put("DeleteOlderThan", aConfig.DeleteOlderThanDays);
    put("DeleteStartTime", aConfig.DeleteStartTimeSecs);
    put("DeleteEndTime", aConfig.DeleteEndTimeSecs);
    put("DoDBBackup", aConfig.DoDBBackup ? 1 : 0);
    put("DBBackupStartTime", aConfig.BackupStartTimeSecs);
    put("DBBackupEndTime", aConfig.BackupEndTimeSecs);
    return true;
  });
}

std::string TServiceSettings::ConfigRangeError(const ConfigStructRecord& aConfig) {
  constexpr std::int32_t kLastSecondOfDay = 86399;
  std::string errors;
  const auto refuse = [&](std::string_view name, std::int32_t value, std::string_view range) {
    // Collects every problem instead of stopping at the first: MaxThreads -5 with Port 0 gives
    // "MaxThreads -5 is out of range (-1 or more); Port 0 is out of range (1 to 65535)".
    errors += fmt::format("{}{} {} is out of range ({})", errors.empty() ? "" : "; ", name, value, range);
  };
  const auto count = [&](std::string_view name, std::int32_t value) {
    if (value < -1) refuse(name, value, "-1 or more");
  };
  const auto time = [&](std::string_view name, std::int32_t value) {
    // Stricter than LoadSettings, which takes any negative time as off: here -2 is refused.
    if (value != -1 && (value < 0 || value > kLastSecondOfDay))
      refuse(name, value, "-1 for off, or 0 to 86399 seconds after midnight");
  };
  count("MaxThreads", aConfig.MaxThreads);
  count("MaxSessions", aConfig.MaxSessions);
  if (aConfig.Port < 1 || aConfig.Port > 65535) refuse("Port", aConfig.Port, "1 to 65535");
  count("DeleteOlderThanDays", aConfig.DeleteOlderThanDays);
  time("DeleteStartTimeSecs", aConfig.DeleteStartTimeSecs);
  time("DeleteEndTimeSecs", aConfig.DeleteEndTimeSecs);
  time("BackupStartTimeSecs", aConfig.BackupStartTimeSecs);
  time("BackupEndTimeSecs", aConfig.BackupEndTimeSecs);
  return errors.empty() ? errors : "Invalid configuration: " + errors;
}

void TServiceSettings::SetLastDBPrune(TDateTime aLocal) { SetValue("LastDBPrune", FormatISO8601UTC(aLocal)); }

void TServiceSettings::SetLastDBBackup(TDateTime aLocal) { SetValue("LastDBBackup", FormatISO8601UTC(aLocal)); }

std::string TServiceSettings::GetStartupMsg() { return ReadText("StartupMsg").value_or(std::string()); }

std::string TServiceSettings::SetStartupMsg(std::string_view aMessage) {
  if (aMessage.empty()) {
    DeleteValue("StartupMsg");
    return {};
  }
  std::string text = fmt::format("{}: {}", FormatLocaleDateTime(Now()), aMessage);
  SetValue("StartupMsg", text);
  return text;
}

std::string TServiceSettings::GetIgnoreLYNXVersion() { return ReadText("IgnoreLYNXVersion").value_or(std::string()); }

void TServiceSettings::SetIgnoreLYNXVersion(std::string_view aVersion) { SetValue("IgnoreLYNXVersion", aVersion); }

std::optional<std::string> TServiceSettings::ReadText(std::string_view aName) {
  return ReadSettings().doc.Get(kSettingsSection, aName);
}

// The temporary snapshot lives until the end of the full expression, which is enough because
// GetInt returns its result by value.
std::optional<std::int32_t> TServiceSettings::ReadInt(std::string_view aName) { return GetInt(ReadSettings(), aName); }

std::optional<bool> TServiceSettings::ReadBool(std::string_view aName) { return GetBool(ReadSettings(), aName); }

void TServiceSettings::WriteText(std::string_view aName, std::string_view aValue) { SetValue(aName, aValue); }

void TServiceSettings::WriteInt(std::string_view aName, std::int32_t aValue) {
  SetValue(aName, std::to_string(aValue));
}

void TServiceSettings::WriteBool(std::string_view aName, bool aValue) { SetValue(aName, aValue ? "1" : "0"); }

bool TServiceSettings::DeleteValue(std::string_view aName) {
  // Remove's answer is both the result and the decision to write, so deleting a missing value
  // leaves the file untouched.
  return Modify([&](IniDocument& doc) { return doc.Remove(kSettingsSection, aName); });
}

}  // namespace vlm
