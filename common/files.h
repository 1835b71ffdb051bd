// Whole-file reading, atomic replacement and advisory locks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vlm {

// An open file descriptor, closed on every path (-1: none).
class TFileDescriptor {
 public:
  explicit TFileDescriptor(int aFd = -1) noexcept : FFd(aFd) {}
  ~TFileDescriptor();
  TFileDescriptor(TFileDescriptor&& aOther) noexcept : FFd(aOther.Release()) {}
  TFileDescriptor& operator=(TFileDescriptor&& aOther) noexcept;
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int Fd() const noexcept { return FFd; }
  bool Valid() const noexcept { return FFd >= 0; }
  // Gives the descriptor up without closing it.
  int Release() noexcept;
  // Closes it now, raising std::system_error when the system reports a failure (a
  // write-back error shows here).
  void Close();

 private:
  int FFd;
};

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
  TFileDescriptor FFile;
  bool FLocked = false;
};

}  // namespace vlm
