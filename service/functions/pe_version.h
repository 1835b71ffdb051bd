// The file version stamped in a Windows executable: the fixed file information
// (VS_FIXEDFILEINFO) of the RT_VERSION resource in the file's PE resource section.
//
// The agent installer the service hands out is such an executable; the service reads its
// version on Linux with this small reader. Every offset and length taken from the file is
// checked against the data before it is used: any input, however damaged, gives either a
// version or "none", never a read outside the data.
#pragma once

#include "model/records.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vlm {

// The four parts of the file version (major, minor, release, build), or nothing when the
// bytes are not a PE image with a version resource.
std::optional<VersionRecord> ReadPEFileVersion(std::string_view bytes);

// The same for a file, read in place (only the headers and the resource tree are read, not
// the whole file). Nothing when the file is missing, unreadable or has no version.
std::optional<VersionRecord> ReadPEFileVersionFromFile(const std::filesystem::path& path);

// "%d.%d.%d.%d"
std::string FormatVersion(const VersionRecord& version);

}  // namespace vlm
