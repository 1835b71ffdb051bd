/*
 * Exercises two things: where the data folder comes from, and how access to it is narrowed to its
 * owner. The first test writes a settings file, lets the folder be resolved from it, then replaces
 * the folder by a direct call. The second builds a small tree with known modes and two symbolic
 * links, narrows it, and passes the returned list of changes on to the report text. Both work in a
 * fresh temporary directory and remove it at the end.
 */
#include "service/log/service_paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

#include "model/service_settings.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// The only test of this program that touches the process-wide folder.
TEST(ServiceDataFolder, ResolvedFromTheSettingsOnceThenSet) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and tmpl
  // holds the real name only after the call.
  std::string tmpl = (fs::temp_directory_path() / "vlm_paths_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "settings.ini") << "[VLMServiceV2]\nSettingsPath=" << (dir / "data").string() << "\n";
  SetSettingsFile(dir / "settings.ini");

  const fs::path& first = ServiceDataFolder();
  // The trailing slash matters: as paths, "data/" and "data" compare unequal.
  EXPECT_EQ(first, (dir / "data/").string());
  // The test never makes this directory itself, so it must exist by now as a result of the calls
  // above.
  EXPECT_TRUE(fs::is_directory(first));

  // Resolved once: a later change of the settings does not move it.
  std::ofstream(dir / "settings.ini") << "[VLMServiceV2]\nSettingsPath=/elsewhere\n";
  EXPECT_EQ(ServiceDataFolder(), first);

  SetServiceDataFolder(dir / "other");
  EXPECT_EQ(ServiceDataFolder(), dir / "other");
  EXPECT_EQ(first, (dir / "data/").string());  // a reference handed out earlier stays valid

  SetSettingsFile(dir / "unused.ini");
  fs::remove_all(dir);
}

// Uses lstat so that a link would report its own mode, not its target's. A failed call gives
// 07777, which matches no mode expected below, so a missing file fails its check.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

TEST(DataFolderAccess, EverythingBelowIsNarrowedButNothingBehindALink) {
  std::string tmpl = (fs::temp_directory_path() / "vlm_access_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path top = tmpl;
  const fs::path data = top / "data";
  const fs::path outside = top / "outside.txt";
  fs::create_directories(data / "Backup3");
  std::ofstream(data / "users.db") << "u";
  std::ofstream(data / "narrow.db") << "n";
  std::ofstream(data / "Backup3" / "users.db") << "b";
  std::ofstream(data / "run.sh") << "x";
  std::ofstream(outside) << "o";
  fs::create_symlink(outside, data / "link.txt");
  // This link leads back to the parent of the data folder. Following it would change top and reach
  // the data folder again.
  fs::create_directory_symlink(top, data / "up");
  // Modes are set explicitly once everything exists, because those given at creation depend on the
  // umask.
  const std::pair<fs::path, unsigned> before[] = {{data, 0755},
                                                  {data / "Backup3", 0750},
                                                  {data / "users.db", 0644},
                                                  {data / "narrow.db", 0600},
                                                  {data / "Backup3" / "users.db", 0664},
                                                  {data / "run.sh", 0755},
                                                  {outside, 0644},
                                                  {top, 0755}};
  for (const auto& [path, mode] : before) fs::permissions(path, fs::perms(mode));

  const auto changed = RestrictDataFolderAccess(data);
  // Paths are relative to the data folder, which is itself ".", and come sorted with the old mode.
  // narrow.db is missing because 0600 had nothing to lose.
  EXPECT_EQ(changed, (std::vector<std::string>{". (was 0755)", "Backup3 (was 0750)", "Backup3/users.db (was 0664)",
                                               "run.sh (was 0755)", "users.db (was 0644)"}));
  // Group and other bits go while the owner's stay: 0664 becomes 0600, and run.sh keeps its
  // execute bit, 0755 becoming 0700.
  const std::pair<fs::path, unsigned> after[] = {{data, 0700},
                                                 {data / "Backup3", 0700},
                                                 {data / "users.db", 0600},
                                                 {data / "narrow.db", 0600},
                                                 {data / "Backup3" / "users.db", 0600},
                                                 {data / "run.sh", 0700},
                                                 {outside, 0644},
                                                 {top, 0755}};
  for (const auto& [path, mode] : after) EXPECT_EQ(ModeOf(path), mode) << path;
  EXPECT_TRUE(RestrictDataFolderAccess(data).empty()) << "nothing left to narrow";

  const std::string report = DataFolderAccessReport(data, changed);
  EXPECT_EQ(report, "Data folder " + data.string() +
                        " was readable by other users: narrowed to the service's user: . (was 0755), Backup3 (was "
                        "0750), Backup3/users.db (was 0664), run.sh (was 0755), users.db (was 0644)");
  EXPECT_EQ(DataFolderAccessReport(data, {}), "");
  // Ten entries are spelled out and the rest counted: 13 gives "and 3 more".
  const std::vector<std::string> many(13, "f (was 0644)");
  EXPECT_TRUE(DataFolderAccessReport(data, many).ends_with("f (was 0644) and 3 more"));
  fs::remove_all(top);
}

}  // namespace
}  // namespace vlm
