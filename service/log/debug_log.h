// The service's debug log "debug2.txt": one always-on trace file, UTF-16LE without a
// byte-order mark, CR LF line ends, kept as a ring whose newest line sits just before
// the "---End---" marker.
//
// Lines look like "{2} 05/03/2024 14:07:00: text" (level, local short date and long
// time, message). The first line of a process run creates the file anew after a
// "---Start---" line. The file never grows past the wrap size: a line that would carry
// it past goes to offset 0 after a "---Wrapped---" line (the rest of the previous pass
// beyond the end marker stays, older lines after newer ones). A message longer than
// kDebugLineMaxChars characters, or a line that does not fit into the wrap size at all,
// is cut and ends in "...[cut, N bytes]" (N: the message's length in UTF-8 bytes).
// Every call hands its line and the marker to the operating system before it returns
// (one write), so the log survives a crash of the service process; it is not forced to
// disk. When the file cannot be created the line is lost and the next call tries again;
// writing never throws.
//
// The file is readable by the service's user only (mode 0600). A file deleted or
// replaced under the running service is noticed (its link count checked at most once
// per check interval) and a new file is started with a "---Start---" line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vlm {

inline constexpr std::uint64_t kDefaultDebugLogWrapSize = 52428800;  // 50 MiB
inline constexpr const char* kDebugLogFileName = "debug2.txt";
// The longest message written whole, in characters.
inline constexpr std::size_t kDebugLineMaxChars = 65536;
// The smallest wrap size taken; smaller sizes are raised to it.
inline constexpr std::uint64_t kMinDebugLogWrapSize = 512;
// How often the open file is checked for having been deleted (default).
inline constexpr std::chrono::milliseconds kDefaultDebugLogCheckInterval{2000};

void WriteDebugLine(int aLevel, std::string_view aText);
void WriteDebugPair(int aLevel, std::string_view aText1, std::string_view aText2);  // "%s, %s"
void WriteDebugTriple(int aLevel, std::string_view aText1, std::string_view aText2,
                      std::string_view aText3);                                           // "%s, %s, %s"
void WriteDebugSession(std::string_view aSessionID, int aLevel, std::string_view aText);  // "[%s] %s"

// Where debug2.txt goes (default: ServiceDataFolder()). Closes the open file; the
// next line creates the file anew in the new folder.
void SetDebugLogFolder(const std::filesystem::path& folder);

// Closes the file; the next line creates it anew.
void CloseDebugLog();

// The size the log never grows past (default kDefaultDebugLogWrapSize; at least
// kMinDebugLogWrapSize).
void SetDebugLogWrapSize(std::uint64_t bytes);

// How long a line may trust the open file without checking that it still has a name
// (default kDefaultDebugLogCheckInterval; zero checks before every line).
void SetDebugLogCheckInterval(std::chrono::milliseconds interval);

}  // namespace vlm
