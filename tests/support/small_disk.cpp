/*
 * Ties a tmpfs mount to the object's life; a failed mount does not throw but is kept as text, so
 * Mounted() must be checked before the size limit can be relied on.
 */
#include "tests/support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vlm::test {

SmallDisk::SmallDisk(std::uint64_t bytes) {
  std::filesystem::create_directories(Path());
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    FMounted = true;
  } else {
    FFailure = std::string("mount -t tmpfs -o ") + options + " " + Path().string() + ": " + std::strerror(errno);
  }
}

// Runs before FDir is destroyed, so the mount is detached before TempDir removes the folder.
SmallDisk::~SmallDisk() {
  // Lazily: a program that still has a file open there must not keep the folder busy.
  if (FMounted) ::umount2(Path().c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::Available() const {
  struct statvfs disk {};
  if (::statvfs(Path().c_str(), &disk) != 0) return 0;
  // f_bavail counts units of f_frsize: 256 free blocks of 4096 give 1048576 bytes.
  return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

std::uint64_t SmallDisk::Fill(const std::filesystem::path& aFile) const {
  const int fd = ::open(aFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const std::vector<char> block(4096, 'f');
  std::uint64_t taken = 0;
  for (;;) {
    const ssize_t written = ::write(fd, block.data(), block.size());
    if (written <= 0) {
      if (written < 0 && errno == EINTR) continue;
      break;
    }
    // A write may take only part of the block, so its result is added, not 4096.
    taken += static_cast<std::uint64_t>(written);
  }
  ::close(fd);
  return taken;
}

}  // namespace vlm::test
