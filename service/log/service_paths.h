// The service's data folder (databases, profile files, debug log), resolved once per
// process and then used by every part of the service.
#pragma once

#include <filesystem>

namespace vlm {

// Sets the folder for the rest of the process (the program calls it at start with the
// folder of the settings). Call before other threads use the folder.
void SetServiceDataFolder(std::filesystem::path folder);

// The folder set above; when none was set, the settings' data folder, resolved on the
// first call (which throws when the settings cannot be read or the folder not created).
// The reference stays valid for the life of the process.
const std::filesystem::path& ServiceDataFolder();

}  // namespace vlm
