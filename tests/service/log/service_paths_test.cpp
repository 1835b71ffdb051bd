#include "service/log/service_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "model/service_settings.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// The only test of this program that touches the process-wide folder.
TEST(ServiceDataFolder, ResolvedFromTheSettingsOnceThenSet) {
  std::string tmpl = (fs::temp_directory_path() / "vlm_paths_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "settings.ini") << "[VLMServiceV2]\nSettingsPath=" << (dir / "data").string() << "\n";
  SetSettingsFile(dir / "settings.ini");

  const fs::path& first = ServiceDataFolder();
  EXPECT_EQ(first, (dir / "data/").string());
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

}  // namespace
}  // namespace vlm
