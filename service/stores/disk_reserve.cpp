#include "service/stores/disk_reserve.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "model/records.h"
#include "service/log/debug_log.h"
#include "service/log/service_paths.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// Ensure and Release of the one file, one at a time.
std::mutex gReserveLock;

fs::path ReservePath() { return ServiceDataFolder() / kDiskReserveFileName; }

// Writes the reserve under a temporary name, so that a half-made file never counts.
bool MakeReserve(const fs::path& aPath) {
  const fs::path partial = fs::path(aPath) += ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Real blocks, not a hole: the room must be taken from the disk now.
  int error = ::posix_fallocate(fd, 0, static_cast<off_t>(kDiskReserveBytes));
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  std::error_code ec;
  if (error == 0) fs::rename(partial, aPath, ec);
  if (error != 0 || ec) {
    fs::remove(partial, ec);
    return false;
  }
  return true;
}

}  // namespace

bool TDiskReserve::Ensure() {
  try {
    std::lock_guard guard(gReserveLock);
    const fs::path path = ReservePath();
    std::error_code ec;
    if (fs::file_size(path, ec) == kDiskReserveBytes && !ec) return true;
    struct statvfs disk {};
    if (::statvfs(path.parent_path().c_str(), &disk) != 0) return false;
    const std::uint64_t available = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (available < 2 * kDiskReserveBytes) return false;
    if (!MakeReserve(path)) return false;
    WriteDebugPair(ESL_Info, "TDiskReserve.Ensure", path.string());
    return true;
  } catch (const std::exception& e) {
    WriteDebugPair(ESL_Error, "TDiskReserve.Ensure", e.what());
    return false;
  }
}

bool TDiskReserve::Release() {
  try {
    std::lock_guard guard(gReserveLock);
    std::error_code ec;
    return fs::remove(ReservePath(), ec);
  } catch (const std::exception& e) {
    WriteDebugPair(ESL_Error, "TDiskReserve.Release", e.what());
    return false;
  }
}

}  // namespace vlm
