#include "service/log/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/datetime.h"
#include "common/files.h"
#include "common/text.h"
#include "service/log/service_paths.h"

namespace vlm {
namespace {

// A line as it goes into the file: UTF-16LE code units.
std::u16string EncodeLine(std::string_view utf8) {
  std::u16string units = Utf8ToUtf16(utf8);
  if constexpr (std::endian::native == std::endian::big) {
    for (auto& u : units) u = static_cast<char16_t>((u >> 8) | (u << 8));
  }
  return units;
}

std::u16string SpecialLine(std::string_view time, std::string_view what) {
  return EncodeLine(fmt::format("{{0}} {}: {}\r\n", time, what));
}

std::size_t ByteSize(const std::u16string& s) { return s.size() * sizeof(char16_t); }

bool WriteAllAt(int fd, const std::u16string& data, std::size_t bytes, std::uint64_t offset) {
  const char* p = reinterpret_cast<const char*>(data.data());
  while (bytes > 0) {
    const ssize_t n = ::pwrite(fd, p, bytes, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    bytes -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Process-wide state; never destroyed, so threads still logging while the process
// ends find it intact.
struct DebugLog {
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;  // unset: ServiceDataFolder()
  std::unique_ptr<TScopedFileLock> writerLock;  // keeps other processes from writing
  int fd = -1;
  bool startPending = false;  // the "---Start---" line of a new file is still to be written
  std::uint64_t position = 0; // where the end marker starts
  std::atomic<std::uint64_t> wrapSize{kDefaultDebugLogWrapSize};

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    writerLock.reset();
  }

  // Creates the file anew; false (file stays closed) when that fails.
  bool Open() {
    try {
      const std::filesystem::path path = (folder ? *folder : ServiceDataFolder()) / kDebugLogFileName;
      auto lock = std::make_unique<TScopedFileLock>(path, TScopedFileLock::Mode::Try);
      if (!lock->Locked()) return false;  // another process writes this log
      const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (f < 0) return false;
      fd = f;
      writerLock = std::move(lock);
      startPending = true;
      position = 0;
      return true;
    } catch (...) {
      return false;
    }
  }
};

DebugLog& Log() {
  static DebugLog* log = new DebugLog;
  return *log;
}

}  // namespace

void WriteDebugLine(int aLevel, std::string_view aText) {
  const std::string time = FormatLocaleDateTime(Now());
  // The line with the end marker after it, ready before the lock is taken.
  std::u16string buffer = EncodeLine(fmt::format("{{{}}} {}: {}\r\n", aLevel, time, aText));
  const std::size_t lineBytes = ByteSize(buffer);
  const std::u16string marker = SpecialLine(time, "---End---");
  buffer += marker;

  DebugLog& log = Log();
  std::lock_guard lock(log.mutex);
  if (log.fd < 0 && !log.Open()) {
    return;  // line lost; the next call tries again
  }

  const std::u16string* out = &buffer;
  std::u16string withStart;
  if (log.startPending) {
    withStart = SpecialLine(time, "---Start---") + buffer;
    out = &withStart;
  }
  const std::size_t prefixBytes = ByteSize(*out) - ByteSize(buffer);
  const std::uint64_t lineEnd = log.position + prefixBytes + lineBytes;

  if (lineEnd <= log.wrapSize.load(std::memory_order_relaxed)) {
    if (WriteAllAt(log.fd, *out, ByteSize(*out), log.position)) {
      log.position = lineEnd;
      log.startPending = false;
    }
    return;
  }
  // The line carries the file past the wrap size: write it without the marker, cut
  // the file after it (what lay beyond was the old marker, or a part of a line the
  // previous pass left behind) and start the next pass at offset 0.
  if (!WriteAllAt(log.fd, *out, prefixBytes + lineBytes, log.position)) {
    return;
  }
  (void)::ftruncate(log.fd, static_cast<off_t>(lineEnd));
  log.startPending = false;
  log.position = lineEnd;
  const std::u16string wrapped = SpecialLine(time, "---Wrapped---");
  if (WriteAllAt(log.fd, wrapped + marker, ByteSize(wrapped) + ByteSize(marker), 0)) {
    log.position = ByteSize(wrapped);
  }
}

void WriteDebugPair(int aLevel, std::string_view aText1, std::string_view aText2) {
  WriteDebugLine(aLevel, fmt::format("{}, {}", aText1, aText2));
}

void WriteDebugTriple(int aLevel, std::string_view aText1, std::string_view aText2, std::string_view aText3) {
  WriteDebugLine(aLevel, fmt::format("{}, {}, {}", aText1, aText2, aText3));
}

void WriteDebugSession(std::string_view aSessionID, int aLevel, std::string_view aText) {
  WriteDebugLine(aLevel, fmt::format("[{}] {}", aSessionID, aText));
}

void SetDebugLogFolder(const std::filesystem::path& folder) {
  DebugLog& log = Log();
  std::lock_guard lock(log.mutex);
  log.Close();
  log.folder = folder;
}

void CloseDebugLog() {
  DebugLog& log = Log();
  std::lock_guard lock(log.mutex);
  log.Close();
}

void SetDebugLogWrapSize(std::uint64_t bytes) { Log().wrapSize.store(bytes, std::memory_order_relaxed); }

}  // namespace vlm
