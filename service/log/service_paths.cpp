#include "service/log/service_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <list>
#include <optional>
#include <mutex>

#include <fmt/format.h>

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

namespace {

// The former mode when the path was narrowed; nothing otherwise.
std::optional<mode_t> Narrow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return std::nullopt;
  if (::chmod(path.c_str(), mode & ~mode_t{077}) != 0) return std::nullopt;
  return mode;
}

}  // namespace

bool RestrictToOwner(const std::filesystem::path& path) { return Narrow(path).has_value(); }

std::vector<std::string> RestrictDataFolderAccess(const std::filesystem::path& folder) {
  std::vector<std::string> changed;
  const auto note = [&](const std::filesystem::path& path, const std::string& name) {
    if (const auto was = Narrow(path)) changed.push_back(fmt::format("{} (was {:04o})", name, *was));
  };
  note(folder, ".");
  // In name order, so that the report reads the same at every start. The iterator does
  // not follow links to folders; Narrow leaves the links themselves.
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().lexically_relative(folder).string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) note(folder / name, name);
  return changed;
}

std::string DataFolderAccessReport(const std::filesystem::path& folder, const std::vector<std::string>& changed) {
  if (changed.empty()) return {};
  constexpr std::size_t kNamed = 10;
  std::string names;
  for (std::size_t i = 0; i < changed.size() && i < kNamed; ++i) names += (i ? ", " : "") + changed[i];
  if (changed.size() > kNamed) names += fmt::format(" and {} more", changed.size() - kNamed);
  return fmt::format("Data folder {} was readable by other users: narrowed to the service's user: {}", folder.string(),
                     names);
}

}  // namespace vlm
