#include "service/log/debug_log.h"
#include "service/log/server_status.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/text.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file split at CR LF, decoded from UTF-16LE; a trailing piece without CR LF is
// kept as the last element.
std::vector<std::string> ReadLines(const fs::path& path) {
  const std::string bytes = ReadBytes(path);
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units +=
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t pos; (pos = units.find(u"\r\n", start)) != std::u16string::npos; start = pos + 2) {
    lines.push_back(Utf16ToUtf8(units.substr(start, pos - start)));
  }
  if (start < units.size()) lines.push_back(Utf16ToUtf8(units.substr(start)));
  return lines;
}

// "{level} <local date-time>: message"
bool IsLine(const std::string& line, int level, const std::string& message) {
  const std::string head = "{" + std::to_string(level) + "} ";
  const std::string tail = ": " + message;
  return line.size() > head.size() + tail.size() + 4 && line.rfind(head, 0) == 0 &&
         line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

class DebugLogTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vlm_debuglog_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    FDir = tmpl;
    FFile = FDir / "debug2.txt";
    SetDebugLogFolder(FDir);
  }
  void TearDown() override {
    CloseDebugLog();
    SetDebugLogWrapSize(kDefaultDebugLogWrapSize);
    SetDebugLogCheckInterval(kDefaultDebugLogCheckInterval);
    fs::remove_all(FDir);
  }

  fs::path FDir;
  fs::path FFile;
};

TEST_F(DebugLogTest, FirstLinesOfANewFile) {
  std::ofstream(FFile) << "left over from an earlier run";
  WriteDebugLine(2, "Grüße € hello");
  auto lines = ReadLines(FFile);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(IsLine(lines[0], 0, "---Start---")) << lines[0];
  EXPECT_TRUE(IsLine(lines[1], 2, "Grüße € hello")) << lines[1];
  EXPECT_TRUE(IsLine(lines[2], 0, "---End---")) << lines[2];
  const std::string bytes = ReadBytes(FFile);
  EXPECT_EQ(bytes.substr(0, 4), std::string("{\0"
                                            "0\0",
                                            4));  // no byte-order mark
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\r\0\n\0", 4));

  // The next line takes the marker's place; nothing is left of the old marker.
  WriteDebugLine(3, "second");
  lines = ReadLines(FFile);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(IsLine(lines[2], 3, "second")) << lines[2];
  EXPECT_TRUE(IsLine(lines[3], 0, "---End---")) << lines[3];

  // After closing, the next line starts a new file.
  CloseDebugLog();
  WriteDebugLine(1, "after close");
  lines = ReadLines(FFile);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(IsLine(lines[0], 0, "---Start---"));
  EXPECT_TRUE(IsLine(lines[1], 1, "after close"));
}

TEST_F(DebugLogTest, MessageForms) {
  WriteDebugPair(1, "TDBUsers.AddUser", "alice");
  WriteDebugTriple(4, "a", "", "c");
  WriteDebugSession("0A1B", 0, "TVLMFunctions.F_LoginExecute");
  WriteDebugLine(-7, "levels are written unchanged");
  const auto lines = ReadLines(FFile);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(IsLine(lines[1], 1, "TDBUsers.AddUser, alice")) << lines[1];
  EXPECT_TRUE(IsLine(lines[2], 4, "a, , c")) << lines[2];
  EXPECT_TRUE(IsLine(lines[3], 0, "[0A1B] TVLMFunctions.F_LoginExecute")) << lines[3];
  EXPECT_TRUE(IsLine(lines[4], -7, "levels are written unchanged")) << lines[4];
}

TEST_F(DebugLogTest, WrapsBeforeALineWouldCarryTheFilePastTheWrapSize) {
  constexpr std::uint64_t kWrap = 1000;
  SetDebugLogWrapSize(kWrap);
  int written = 0;
  for (;;) {
    ++written;
    ASSERT_LT(written, 100) << "never wrapped";
    WriteDebugLine(1, "line " + std::to_string(written));
    ASSERT_LE(fs::file_size(FFile), kWrap);
    if (ReadLines(FFile)[0].find("---Wrapped---") != std::string::npos) break;
  }
  // The line that did not fit opens the next pass; the older rest of the pass that
  // ended follows the marker, up to the last line written before.
  auto lines = ReadLines(FFile);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(IsLine(lines[0], 0, "---Wrapped---")) << lines[0];
  EXPECT_TRUE(IsLine(lines[1], 1, "line " + std::to_string(written))) << lines[1];
  EXPECT_TRUE(IsLine(lines[2], 0, "---End---")) << lines[2];
  EXPECT_TRUE(IsLine(lines.back(), 1, "line " + std::to_string(written - 1))) << lines.back();
  int markers = 0;
  for (const auto& l : lines) markers += l.find("---End---") != std::string::npos;
  EXPECT_EQ(markers, 1);

  WriteDebugLine(2, "second of the new pass");
  lines = ReadLines(FFile);
  EXPECT_TRUE(IsLine(lines[0], 0, "---Wrapped---"));
  EXPECT_TRUE(IsLine(lines[2], 2, "second of the new pass")) << lines[2];
  EXPECT_TRUE(IsLine(lines[3], 0, "---End---")) << lines[3];

  // Many passes later the file is still within the wrap size.
  for (int i = 0; i < 300; ++i) {
    WriteDebugLine(1, "line " + std::to_string(i));
    ASSERT_LE(fs::file_size(FFile), kWrap);
  }
  EXPECT_TRUE(IsLine(ReadLines(FFile)[0], 0, "---Wrapped---"));
}

TEST_F(DebugLogTest, LongLinesAreCutAndNeverCarryTheFilePastTheWrapSize) {
  const std::string smile = "\xF0\x9F\x98\x80";  // one character, a surrogate pair in the file
  std::string smiles;
  for (int i = 0; i < 5000; ++i) smiles += smile;
  struct Case {
    const char* what;
    std::uint64_t wrap;
    std::string text;
    std::size_t maxKeptChars;  // of the message, before the mark
  } cases[] = {
      {"8 MiB line, 1 MiB ring", 1 << 20, std::string(8 << 20, 'x'), kDebugLineMaxChars},
      {"8 MiB line, 64 KiB ring", 64 << 10, std::string(8 << 20, 'y'), (64 << 10) / 2},
      {"line longer than a small ring", 4096, std::string(3000, 'z'), 2048},
      {"surrogate pairs", 4096, smiles, 2048},
      {"as long as may be", 1 << 20, std::string(kDebugLineMaxChars, 'w'), kDebugLineMaxChars},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CloseDebugLog();
    SetDebugLogWrapSize(c.wrap);
    // The newest line: the one just before the end marker.
    const auto newest = [&] {
      const auto lines = ReadLines(FFile);
      const auto end =
          std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return IsLine(l, 0, "---End---"); });
      return end == lines.end() || end == lines.begin() ? std::string() : *(end - 1);
    };
    for (int i = 0; i < 3; ++i) {  // at the start of a file, in its middle, and past a wrap
      WriteDebugLine(1, c.text);
      EXPECT_LE(fs::file_size(FFile), c.wrap);
      const std::string line = newest();
      ASSERT_TRUE(line.starts_with("{1} ")) << line.substr(0, 80);
      const std::size_t start = line.find(": ") + 2;
      const std::string mark = "...[cut, " + std::to_string(c.text.size()) + " bytes]";
      if (c.text.size() <= kDebugLineMaxChars && c.text.size() * 2 < c.wrap / 2) {
        EXPECT_EQ(line.substr(start), c.text);
      } else {
        ASSERT_TRUE(line.ends_with(mark)) << line.substr(0, 80);
        const std::string kept = line.substr(start, line.size() - start - mark.size());
        EXPECT_FALSE(kept.empty());
        EXPECT_LE(Utf8ToUtf16(kept).size(), c.maxKeptChars);
        EXPECT_EQ(c.text.compare(0, kept.size(), kept), 0) << "not a whole part of the message: " << kept.substr(0, 80);
      }
      WriteDebugLine(2, "after");
      EXPECT_LE(fs::file_size(FFile), c.wrap);
      EXPECT_TRUE(IsLine(newest(), 2, "after"));
    }
  }
}

TEST_F(DebugLogTest, ADeletedLogIsNoticedAndStartedAgain) {
  struct TMask {  // as in a process that set no mask of its own
    mode_t old = ::umask(022);
    ~TMask() { ::umask(old); }
  } mask;
  // A long check interval: lines go on into the deleted file for a while.
  SetDebugLogCheckInterval(std::chrono::hours(1));
  WriteDebugLine(1, "first");
  fs::remove(FFile);
  WriteDebugLine(1, "into the deleted file");
  EXPECT_FALSE(fs::exists(FFile));

  // Checked before the next line: a new file.
  SetDebugLogCheckInterval(std::chrono::milliseconds(0));
  WriteDebugLine(1, "back");
  auto lines = ReadLines(FFile);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(IsLine(lines[0], 0, "---Start---")) << lines[0];
  EXPECT_TRUE(IsLine(lines[1], 1, "back")) << lines[1];
  struct stat st {};
  ASSERT_EQ(::stat(FFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A file put in its place (renamed over it) counts as deleted too.
  std::ofstream(FDir / "other.txt") << "someone else's";
  fs::rename(FDir / "other.txt", FFile);
  WriteDebugLine(1, "again");
  lines = ReadLines(FFile);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(IsLine(lines[1], 1, "again")) << lines[1];
}

TEST_F(DebugLogTest, ConcurrentWritersProduceWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        WriteDebugSession("T" + std::to_string(t), t % 5,
                          "näive line " + std::to_string(i) + " " + std::string(t * 7, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto lines = ReadLines(FFile);
  ASSERT_EQ(lines.size(), 2u + kThreads * kLines);
  EXPECT_TRUE(IsLine(lines.front(), 0, "---Start---"));
  EXPECT_TRUE(IsLine(lines.back(), 0, "---End---"));
  const std::regex pattern(R"(\{(\d)\} .+: \[T(\d)\] näive line (\d+) (x*))");
  std::map<int, int> next;  // per thread: the number of its next line
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, pattern)) << lines[i];
    const int t = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[1]), t % 5);
    EXPECT_EQ(std::stoi(m[3]), next[t]++) << lines[i];
    EXPECT_EQ(m[4].length(), t * 7);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST_F(DebugLogTest, UnwritableFolderLosesLinesAndRecovers) {
  const fs::path missing = FDir / "not yet";
  SetDebugLogFolder(missing);
  EXPECT_NO_THROW(WriteDebugLine(3, "lost"));
  EXPECT_FALSE(fs::exists(missing));

  std::ofstream(FDir / "a file") << "x";
  SetDebugLogFolder(FDir / "a file");  // a "folder" that is a file
  EXPECT_NO_THROW(WriteDebugLine(3, "lost too"));

  SetDebugLogFolder(missing);
  fs::create_directories(missing);
  WriteDebugLine(2, "kept");
  const auto lines = ReadLines(missing / "debug2.txt");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(IsLine(lines[0], 0, "---Start---"));
  EXPECT_TRUE(IsLine(lines[1], 2, "kept")) << lines[1];
}

// LogServerStatus writes the debug line first and hands the event to the sink only when
// one is set, active and the event is not for the debug log only; whatever the sink
// throws ends as one debug line.
class RecordingSink : public IServerStatusSink {
 public:
  bool active = true;
  std::function<void()> fail;
  std::vector<std::pair<EStatusLevels, std::string>> events;

  bool Active() override { return active; }
  void Add(EStatusLevels aLevel, std::string_view aMessage) override {
    if (fail) fail();
    events.emplace_back(aLevel, std::string(aMessage));
  }
};

TEST_F(DebugLogTest, ServerStatusGoesToTheDebugLogAndToAnActiveSink) {
  RecordingSink sink;
  struct Case {
    const char* name;
    bool set;
    bool active;
    bool debugOnly;
    std::function<void()> fail;
    bool handedOn;
    const char* failureLine;  // the debug line the failure leaves; null for none
  };
  const Case cases[] = {
      {"no sink", false, true, false, {}, false, nullptr},
      {"inactive sink", true, false, false, {}, false, nullptr},
      {"debug only", true, true, true, {}, false, nullptr},
      {"active sink", true, true, false, {}, true, nullptr},
      {"sink fails", true, true, false, [] { throw std::runtime_error("disk gone"); }, false,
       "LogServerStatus: disk gone (runtime_error)"},
      {"sink fails oddly", true, true, false, [] { throw 42; }, false, "LogServerStatus: unknown failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloseDebugLog();
    fs::remove(FFile);
    sink.events.clear();
    sink.active = c.active;
    sink.fail = c.fail;
    SetServerStatusSink(c.set ? &sink : nullptr);
    LogServerStatus(ESL_Warning, c.name, c.debugOnly);
    SetServerStatusSink(nullptr);

    const auto lines = ReadLines(FFile);
    ASSERT_EQ(lines.size(), c.failureLine ? 4u : 3u);
    EXPECT_TRUE(IsLine(lines[1], ESL_Warning, c.name)) << lines[1];
    if (c.failureLine) {
      EXPECT_TRUE(IsLine(lines[2], ESL_Error, c.failureLine)) << lines[2];
    }
    if (c.handedOn) {
      ASSERT_EQ(sink.events.size(), 1u);
      EXPECT_EQ(sink.events[0].first, ESL_Warning);
      EXPECT_EQ(sink.events[0].second, c.name);
    } else {
      EXPECT_TRUE(sink.events.empty());
    }
  }
}

}  // namespace
}  // namespace vlm
