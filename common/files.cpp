#include "common/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "common/random.h"

namespace vlm {

namespace {

[[noreturn]] void ThrowFileError(const char* what, const std::filesystem::path& path, int err) {
  throw std::runtime_error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// Closes a descriptor on every path.
struct TFd {
  int fd = -1;
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
};

void WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("Cannot write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string ReadWholeFile(const std::filesystem::path& path) {
  TFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) ThrowFileError("Cannot open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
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
  const std::filesystem::path temp = folder / fmt::format(".{}.{}.tmp", path.filename().string(), NewSessionID());
  {
    TFd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
    if (f.fd < 0) ThrowFileError("Cannot create", temp, errno);
    try {
      // A replaced file keeps its permissions.
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) ::fchmod(f.fd, st.st_mode & 07777);
      WriteAll(f.fd, data, temp);
      if (::fsync(f.fd) != 0) ThrowFileError("Cannot flush", temp, errno);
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
  TFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

TScopedFileLock::TScopedFileLock(const std::filesystem::path& path, Mode mode) {
  FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (FFd < 0) ThrowFileError("Cannot open", path, errno);
  const int op = LOCK_EX | (mode == Mode::Try ? LOCK_NB : 0);
  int rc;
  do {
    rc = ::flock(FFd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    FLocked = true;
  } else if (!(mode == Mode::Try && errno == EWOULDBLOCK)) {
    const int err = errno;
    ::close(FFd);
    FFd = -1;
    ThrowFileError("Cannot lock", path, err);
  }
}

TScopedFileLock::~TScopedFileLock() {
  if (FFd >= 0) ::close(FFd);  // closing the descriptor releases the lock
}

}  // namespace vlm
