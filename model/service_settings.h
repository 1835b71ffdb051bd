// The service's settings: an INI file whose section [VLMServiceV2] holds the
// configuration the administrators edit, the data folder, the last-run times of the
// maintenance tasks, the start-up message and the ignored agent installer version.
// Section [VLMService] is the older place of "SettingsPath" and is only read.
//
// Every operation reads the file anew; a missing file reads as empty, so every value
// takes its default. Every write takes an exclusive lock beside the file
// ("settings.ini.lock"), re-reads it, changes only the values it touches and replaces
// the file atomically, so concurrent writers in several processes lose nothing.
//
// A value whose text does not fit the type read (Port=abc) raises std::runtime_error
// naming the value and the file; a write that fails raises std::runtime_error naming
// the file and the reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/datetime.h"
#include "model/records.h"

namespace vlm {

inline constexpr std::string_view kSettingsSection = "VLMServiceV2";
inline constexpr std::string_view kOldSettingsSection = "VLMService";
inline constexpr std::string_view kSettingsFileEnv = "VLM_SERVICE_SETTINGS";
inline constexpr std::string_view kDefaultSettingsFile = "/etc/vlmservice/settings.ini";
inline constexpr std::string_view kDefaultDataFolder = "/var/lib/vlmservice/";

// Where the settings file is: the command-line option when given, else the
// environment variable VLM_SERVICE_SETTINGS when set and not empty, else
// /etc/vlmservice/settings.ini.
std::filesystem::path ResolveSettingsFile(std::optional<std::string> option);

// The file every TServiceSettings operation uses from now on. Until it is called,
// ResolveSettingsFile(std::nullopt) is asked at each operation.
void SetSettingsFile(std::filesystem::path path);
std::filesystem::path SettingsFile();

class TServiceSettings {
 public:
  // The data folder, ending in "/": "SettingsPath" of [VLMServiceV2], else of
  // [VLMService], else the default data folder. The folder is created with its
  // parents when missing; a folder that cannot be created is still returned (its
  // users report the failure when they open their files).
  static std::string GetSettingsPath();

  // The eleven values of the configuration with their defaults and cleaning.
  static ConfigStructRecord LoadSettings();
  // Writes the nine configured values as they are (not the last-run times); true.
  static bool SaveSettings(const ConfigStructRecord& aConfig);
  // Why aConfig may not be saved from outside: every configured value outside its
  // range, by field name and value (Port 1 to 65535; the window times -1 for off or 0
  // to 86399 seconds after midnight; MaxThreads, MaxSessions and DeleteOlderThanDays
  // -1 or more). Empty when every value fits. LoadSettings still reads and cleans any
  // value a file holds.
  static std::string ConfigRangeError(const ConfigStructRecord& aConfig);

  static void SetLastDBPrune(TDateTime aLocal);
  static void SetLastDBBackup(TDateTime aLocal);

  static std::string GetStartupMsg();
  // A non-empty message is stored as "<local date-time>: <message>" and that text is
  // returned; an empty one deletes the value and returns empty.
  static std::string SetStartupMsg(std::string_view aMessage);

  static std::string GetIgnoreLYNXVersion();
  static void SetIgnoreLYNXVersion(std::string_view aVersion);

  // Other values of [VLMServiceV2]; empty when the value is missing.
  static std::optional<std::string> ReadText(std::string_view aName);
  static std::optional<std::int32_t> ReadInt(std::string_view aName);
  static std::optional<bool> ReadBool(std::string_view aName);  // integer text, non-zero is true
  static void WriteText(std::string_view aName, std::string_view aValue);
  static void WriteInt(std::string_view aName, std::int32_t aValue);
  static void WriteBool(std::string_view aName, bool aValue);  // "1" or "0"
  static bool DeleteValue(std::string_view aName);             // true when it existed

  // The folder GetSettingsPath falls back to (default /var/lib/vlmservice/); lets a
  // test or a packaged layout put it elsewhere.
  static void SetDefaultDataFolder(std::filesystem::path aFolder);
};

}  // namespace vlm
