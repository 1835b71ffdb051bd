#include "service/log/service_paths.h"

#include <list>
#include <mutex>

#include "model/service_settings.h"

namespace vlm {
namespace {

std::mutex gFolderMutex;
// Every folder ever set stays alive, so references handed out earlier never dangle.
std::list<std::filesystem::path> gFolders;

}  // namespace

void SetServiceDataFolder(std::filesystem::path folder) {
  std::lock_guard lock(gFolderMutex);
  gFolders.push_back(std::move(folder));
}

const std::filesystem::path& ServiceDataFolder() {
  std::lock_guard lock(gFolderMutex);
  if (gFolders.empty()) {
    gFolders.emplace_back(TServiceSettings::GetSettingsPath());
  }
  return gFolders.back();
}

}  // namespace vlm
