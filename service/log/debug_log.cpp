#include "service/log/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/datetime.h"
#include "common/files.h"
#include "common/text.h"
#include "service/log/service_paths.h"
#include "service/log/service_metrics.h"

namespace vlm {
namespace {

constexpr bool kSwapBytes = std::endian::native == std::endian::big;

char16_t SwapUnit(char16_t u) { return static_cast<char16_t>((u >> 8) | (u << 8)); }

// A line as it goes into the file: UTF-16LE code units.
std::u16string EncodeLine(std::string_view utf8) {
  std::u16string units = Utf8ToUtf16(utf8);
  if constexpr (kSwapBytes) {
    for (auto& u : units) u = SwapUnit(u);
  }
  return units;
}

std::u16string SpecialLine(std::string_view time, std::string_view what) {
  return EncodeLine(fmt::format("{{0}} {}: {}\r\n", time, what));
}

std::size_t ByteSize(const std::u16string& s) { return s.size() * sizeof(char16_t); }

// Cuts an encoded line (ending in CR LF) to at most aMaxBytes: the cut line ends in
// "...[cut, N bytes]" and CR LF, where N is aTextBytes, the message's length. Never
// splits a surrogate pair; a room too small even for the mark keeps what fits of it.
void FitLine(std::u16string& aLine, std::uint64_t aMaxBytes, std::size_t aTextBytes) {
  if (ByteSize(aLine) <= aMaxBytes) return;
  const std::u16string lineEnd = EncodeLine("\r\n");
  const std::u16string mark = EncodeLine(fmt::format("...[cut, {} bytes]", aTextBytes));
  const std::size_t room = aMaxBytes / sizeof(char16_t) > lineEnd.size()
                               ? static_cast<std::size_t>(aMaxBytes / sizeof(char16_t)) - lineEnd.size()
                               : 0;
  std::u16string body = aLine.substr(0, aLine.size() - lineEnd.size());
  std::size_t keep = room > mark.size() ? room - mark.size() : 0;
  keep = std::min(keep, body.size());
  const auto highSurrogate = [](char16_t u) {
    const char16_t native = kSwapBytes ? SwapUnit(u) : u;
    return native >= 0xD800 && native <= 0xDBFF;
  };
  if (keep > 0 && highSurrogate(body[keep - 1])) --keep;
  body.resize(keep);
  body += mark;
  body.resize(std::min(body.size(), room));  // ASCII only past keep: no pair to split
  aLine = body + lineEnd;
}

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
  bool startPending = false;   // the "---Start---" line of a new file is still to be written
  std::uint64_t position = 0;  // where the end marker starts
  std::atomic<std::uint64_t> wrapSize{kDefaultDebugLogWrapSize};
  std::atomic<std::int64_t> checkIntervalMs{kDefaultDebugLogCheckInterval.count()};
  std::chrono::steady_clock::time_point lastCheck{};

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
      const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (f < 0) return false;
      (void)::fchmod(f, 0600);  // also a file left by an earlier run, or made by the lock
      fd = f;
      writerLock = std::move(lock);
      startPending = true;
      position = 0;
      lastCheck = std::chrono::steady_clock::now();
      return true;
    } catch (...) {
      return false;
    }
  }
};

// Closes the file when it no longer has a name (deleted or replaced under the service),
// so that the next line starts a new one. Looks at most once per check interval.
void CloseWhenDeleted(DebugLog& log) {
  if (log.fd < 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - log.lastCheck < std::chrono::milliseconds(log.checkIntervalMs.load(std::memory_order_relaxed))) return;
  log.lastCheck = now;
  struct stat st {};
  if (::fstat(log.fd, &st) == 0 && st.st_nlink == 0) log.Close();
}

DebugLog& Log() {
  static DebugLog* log = new DebugLog;
  return *log;
}

// The local time of a line as it is written, made once a second per thread: a line's
// time has whole seconds, and a zone's offset changes only between seconds. (Making it
// takes the C library's zone lock, shared by every thread that writes lines.)
const std::string& LineTime() {
  thread_local std::int64_t second = INT64_MIN;
  thread_local std::string text;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != second) {
    text = FormatLocaleDateTime(EpochMsToLocal(static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000));
    second = now.tv_sec;
  }
  return text;
}

}  // namespace

void WriteDebugLine(int aLevel, std::string_view aText) {
  const std::string& time = LineTime();
  std::string cut;
  std::string_view message = aText;
  if (aText.size() > kDebugLineMaxChars) {
    cut = CutOutsideText(aText, kDebugLineMaxChars);
    message = cut;
  }
  // The line and the end marker, ready before the lock is taken.
  std::u16string line = EncodeLine(fmt::format("{{{}}} {}: {}\r\n", aLevel, time, message));
  const std::u16string marker = SpecialLine(time, "---End---");

  DebugLog& log = Log();
  std::lock_guard lock(log.mutex);
  CloseWhenDeleted(log);
  if (log.fd < 0 && !log.Open()) {
    return;  // line lost; the next call tries again
  }

  // A line that would carry the file past the wrap size starts the next pass at offset 0.
  const std::uint64_t wrap = std::max(log.wrapSize.load(std::memory_order_relaxed), kMinDebugLogWrapSize);
  const bool wrapNow = log.position > 0 && log.position + ByteSize(line) + ByteSize(marker) > wrap;
  std::u16string out;
  if (wrapNow)
    out = SpecialLine(time, "---Wrapped---");
  else if (log.startPending)
    out = SpecialLine(time, "---Start---");
  const std::uint64_t offset = wrapNow ? 0 : log.position;
  const std::uint64_t used = offset + ByteSize(out) + ByteSize(marker);
  FitLine(line, wrap > used ? wrap - used : 0, aText.size());
  const std::size_t lineEnd = ByteSize(out) + ByteSize(line);
  out += line;
  out += marker;

  // The old marker, and what a previous pass left beyond it, go: the file ends where the
  // newest pass ended (or at the wrap size, when that was lowered meanwhile).
  if (wrapNow) (void)::ftruncate(log.fd, static_cast<off_t>(std::min(log.position, wrap)));
  if (WriteAllAt(log.fd, out, ByteSize(out), offset)) {
    log.position = offset + lineEnd;
    log.startPending = false;
    metrics::Count(metrics::ServiceMetrics().debugLogWrites);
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

void SetDebugLogCheckInterval(std::chrono::milliseconds interval) {
  Log().checkIntervalMs.store(interval.count(), std::memory_order_relaxed);
}

}  // namespace vlm
