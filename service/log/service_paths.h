// The service's data folder (databases, profile files, debug log), resolved once per
// process and then used by every part of the service.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vlm {

// Sets the folder for the rest of the process (the program calls it at start with the
// folder of the settings). Call before other threads use the folder.
void SetServiceDataFolder(std::filesystem::path folder);

// The folder set above; when none was set, the settings' data folder, resolved on the
// first call (which throws when the settings cannot be read or the folder not created).
// The reference stays valid for the life of the process.
const std::filesystem::path& ServiceDataFolder();

// Takes the group's and others' permissions off one file or folder (symbolic links are
// left alone). True when the mode changed; false when it was narrow already, or is
// missing, or cannot be changed.
bool RestrictToOwner(const std::filesystem::path& path);

// Narrows the data folder, every folder below it and every file in them to the service's
// user (folders 0700, files 0600 when they were made with the usual modes), without
// following symbolic links. Returns the paths it changed, relative to the folder ("."
// for the folder itself), each with its former mode, e.g. "users.db (was 0644)". Never
// raises: what cannot be read or changed is left as it is.
std::vector<std::string> RestrictDataFolderAccess(const std::filesystem::path& folder);

// The status line for the result of RestrictDataFolderAccess (empty when nothing
// changed); names at most a few paths and counts the rest.
std::string DataFolderAccessReport(const std::filesystem::path& folder, const std::vector<std::string>& changed);

}  // namespace vlm
