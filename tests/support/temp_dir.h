// A temporary folder for one test, removed with everything in it at the end (kept for
// a look afterwards when the environment variable VLM_KEEP_TEST_DIRS is set and not 0).
#pragma once

#include <filesystem>
#include <string_view>

namespace vlm::test {

class TempDir {
 public:
  TempDir();  // a new, empty folder below the system's temporary folder
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  std::filesystem::path operator/(std::string_view name) const { return FPath / name; }

 private:
  std::filesystem::path FPath;
};

}  // namespace vlm::test
