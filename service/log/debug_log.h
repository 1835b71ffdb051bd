// The service's debug log "debug2.txt": one always-on trace file, UTF-16LE without a
// byte-order mark, CR LF line ends, kept as a ring whose newest line sits just before
// the "---End---" marker.
//
// Lines look like "{2} 05/03/2024 14:07:00: text" (level, local short date and long
// time, message). The first line of a process run creates the file anew after a
// "---Start---" line; a line that carries the file past the wrap size is followed by
// "---Wrapped---" at offset 0. Every call hands its line and the marker to the
// operating system before it returns (one write), so the log survives a crash of the
// service process; it is not forced to disk. When the file cannot be created the line
// is lost and the next call tries again; writing never throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vlm {

inline constexpr std::uint64_t kDefaultDebugLogWrapSize = 52428800;  // 50 MiB
inline constexpr const char* kDebugLogFileName = "debug2.txt";

void WriteDebugLine(int aLevel, std::string_view aText);
void WriteDebugPair(int aLevel, std::string_view aText1, std::string_view aText2);                 // "%s, %s"
void WriteDebugTriple(int aLevel, std::string_view aText1, std::string_view aText2, std::string_view aText3);  // "%s, %s, %s"
void WriteDebugSession(std::string_view aSessionID, int aLevel, std::string_view aText);          // "[%s] %s"

// Where debug2.txt goes (default: ServiceDataFolder()). Closes the open file; the
// next line creates the file anew in the new folder.
void SetDebugLogFolder(const std::filesystem::path& folder);

// Closes the file; the next line creates it anew.
void CloseDebugLog();

// The size past which the log wraps to the start (default kDefaultDebugLogWrapSize).
void SetDebugLogWrapSize(std::uint64_t bytes);

}  // namespace vlm
