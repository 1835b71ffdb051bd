/*
 * Reads and replaces whole files and holds flock locks, with TFileDescriptor owning the
 * descriptors. WriteFileAtomic depends on its order: write a temporary file, flush it, rename it,
 * flush the folder. System calls that fail are mostly reported through ThrowFileError, which takes
 * the error number as an argument because cleanup calls in between may overwrite errno.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/random.h"

namespace vlm {

namespace {

[[noreturn]] void ThrowFileError(const char* what, const std::filesystem::path& path, int err) {
  throw std::runtime_error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

void WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("Cannot write", path, errno);
    }
    // write may accept only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string ReadWholeFile(const std::filesystem::path& path) {
  TFileDescriptor f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.Fd() < 0) ThrowFileError("Cannot open", path, errno);
  std::string out;
  struct stat st {};
  // The size is only a hint for reserving memory; reading goes on until read returns 0, so a file
  // that reports size 0 or grows meanwhile is still read to its end.
  if (::fstat(f.Fd(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.Fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("Cannot read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // The temporary file must be in the target's folder, because rename cannot cross file systems.
  const std::filesystem::path temp = folder / fmt::format(".{}.{}.tmp", path.filename().string(), NewSessionID());
  {
    TFileDescriptor f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
    if (f.Fd() < 0) ThrowFileError("Cannot create", temp, errno);
    try {
      // A replaced file keeps its permissions.
      struct stat st {};
      // fchmod is not subject to the umask, unlike the mode given to open.
      if (::stat(path.c_str(), &st) == 0) ::fchmod(f.Fd(), st.st_mode & 07777);
      WriteAll(f.Fd(), data, temp);
      // Flushed before the rename; otherwise a crash could leave the new name pointing at
      // incomplete data.
      if (::fsync(f.Fd()) != 0) ThrowFileError("Cannot flush", temp, errno);
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    ThrowFileError("Cannot replace", path, err);
  }
  TFileDescriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Makes the rename itself durable. The result is not checked, as the new content is already in
  // place.
  if (dir.Fd() >= 0) ::fsync(dir.Fd());
}

TFileDescriptor::~TFileDescriptor() {
  if (FFd >= 0) ::close(FFd);
}

TFileDescriptor& TFileDescriptor::operator=(TFileDescriptor&& aOther) noexcept {
  if (this != &aOther) {
    if (FFd >= 0) ::close(FFd);
    FFd = aOther.Release();
  }
  return *this;
}

int TFileDescriptor::Release() noexcept { return std::exchange(FFd, -1); }

void TFileDescriptor::Close() {
  // Ownership is given up first, so the destructor does not close the same number again when this
  // throws.
  const int fd = Release();
  if (fd >= 0 && ::close(fd) != 0) throw std::system_error(errno, std::generic_category());
}

TScopedFileLock::TScopedFileLock(const std::filesystem::path& path, Mode mode)
    : FFile(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  if (!FFile.Valid()) ThrowFileError("Cannot open", path, errno);
  const int op = LOCK_EX | (mode == Mode::Try ? LOCK_NB : 0);
  int rc;
  do {
    rc = ::flock(FFile.Fd(), op);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    FLocked = true;
  } else if (!(mode == Mode::Try && errno == EWOULDBLOCK)) {
    const int err = errno;
    FFile = TFileDescriptor();
    ThrowFileError("Cannot lock", path, err);
  }
}

// Closing the descriptor releases the lock.
TScopedFileLock::~TScopedFileLock() = default;

}  // namespace vlm
