/*
 * Ties a uniquely named folder to the object's life, from mkdtemp to remove_all.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vlm::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vlmtest-XXXXXX").string();
  // mkdtemp writes the real name over the X's in pattern.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("Cannot create a temporary folder");
  FPath = pattern;
}

TempDir::~TempDir() {
  if (const char* keep = std::getenv("VLM_KEEP_TEST_DIRS"); keep && *keep && std::string_view(keep) != "0") return;
  // Takes the errors of the removal, which would otherwise throw inside a destructor.
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

}  // namespace vlm::test
