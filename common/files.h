// Whole-file reading, atomic replacement and advisory locks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vlm {

// Throws std::runtime_error naming the file and the system's reason.
std::string ReadWholeFile(const std::filesystem::path& path);

// Replaces the file atomically: writes a temporary file in the same folder, flushes
// it to disk, renames it over the target and flushes the folder. Readers see either
// the old or the new content, never a mix. New files get `mode` (less the umask).
void WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// An exclusive advisory lock (flock) on a file, held for the life of the object. The
// file is created when missing.
class TScopedFileLock {
 public:
  enum class Mode { Wait, Try };
  explicit TScopedFileLock(const std::filesystem::path& path, Mode mode = Mode::Wait);
  ~TScopedFileLock();
  TScopedFileLock(const TScopedFileLock&) = delete;
  TScopedFileLock& operator=(const TScopedFileLock&) = delete;

  bool Locked() const { return FLocked; }  // false only after Mode::Try found it taken

 private:
  int FFd = -1;
  bool FLocked = false;
};

}  // namespace vlm
