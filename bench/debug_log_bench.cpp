// The cost of one debug-log line against the bare system call that writes the same
// bytes: the difference is formatting, UTF-16 conversion and the lock.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/datetime.h"
#include "common/text.h"
#include "service/log/debug_log.h"

namespace {

namespace fs = std::filesystem;

const std::string kMessage = "[3F2A9C0D41E84B7A9D5E6F708192A3B4] TVLMFunctions.F_GetHistoryExecute";

struct TempFolder {
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "vlm_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void BM_WriteDebugLine(benchmark::State& state) {
  static TempFolder* folder = nullptr;
  if (state.thread_index() == 0) {
    folder = new TempFolder;
    vlm::SetDebugLogFolder(folder->path);
  }
  for (auto _ : state) {
    vlm::WriteDebugLine(1, kMessage);
  }
  if (state.thread_index() == 0) {
    vlm::CloseDebugLog();
    delete folder;
    folder = nullptr;
  }
}
BENCHMARK(BM_WriteDebugLine)->Threads(1)->Threads(4)->UseRealTime();

// The same bytes (line and end marker in UTF-16LE) written with one pwrite at a
// position that advances by the line, wrapping at the same size.
void BM_RawWrite(benchmark::State& state) {
  TempFolder folder;
  const int fd = ::open((folder.path / "raw.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("cannot create the file");
    return;
  }
  const std::string time = vlm::FormatLocaleDateTime(vlm::Now());
  const std::u16string line = vlm::Utf8ToUtf16(fmt::format("{{1}} {}: {}\r\n", time, kMessage));
  const std::u16string bytes = line + vlm::Utf8ToUtf16(fmt::format("{{0}} {}: ---End---\r\n", time));
  off_t position = 0;
  for (auto _ : state) {
    if (::pwrite(fd, bytes.data(), bytes.size() * 2, position) < 0) {
      state.SkipWithError("write failed");
      break;
    }
    position += static_cast<off_t>(line.size() * 2);
    if (static_cast<std::uint64_t>(position) > vlm::kDefaultDebugLogWrapSize) position = 0;
  }
  ::close(fd);
}
BENCHMARK(BM_RawWrite)->UseRealTime();

}  // namespace
