/*
 * Exercises whole-file reading and atomic writing, the scoped lock and the owning descriptor on a
 * real file system. The fixture gives each test a new temporary directory and removes it with its
 * contents afterwards, so tests can use fixed file names and count directory entries.
 */
#include "common/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <utility>

namespace vlm {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string; the result
    // is the unique name.
    std::string tmpl = (fs::temp_directory_path() / "vlm_files_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    FDir = tmpl;
  }
  void TearDown() override { fs::remove_all(FDir); }
  fs::path FDir;
};

TEST_F(Files, WriteAtomicCreatesAndReplaces) {
  const fs::path p = FDir / "settings.ini";
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end.
  const std::string binary("a\0b\xFF\n", 5);
  WriteFileAtomic(p, binary, 0600);
  EXPECT_EQ(ReadWholeFile(p), binary);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Large enough to show a write that stops early; the different last byte proves that the end
  // arrived.
  std::string big(3'000'000, 'x');
  big.back() = 'y';
  WriteFileAtomic(p, big);  // the replaced file keeps its permissions
  EXPECT_EQ(ReadWholeFile(p), big);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  WriteFileAtomic(p, "");
  EXPECT_EQ(ReadWholeFile(p), "");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(FDir), fs::directory_iterator()), 1);
}

TEST_F(Files, ErrorsNameTheFile) {
  try {
    ReadWholeFile(FDir / "missing.txt");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing.txt"), std::string::npos) << e.what();
  }
  // A missing parent folder is an error and is not created on the way.
  EXPECT_THROW(WriteFileAtomic(FDir / "no-such-folder" / "x", "data"), std::runtime_error);
  EXPECT_FALSE(fs::exists(FDir / "no-such-folder"));
}

TEST_F(Files, ScopedLockExcludesOthersUntilReleased) {
  const fs::path lockPath = FDir / "x.lock";
  {
    TScopedFileLock first(lockPath);
    EXPECT_TRUE(first.Locked());
    // With Try, a lock held elsewhere is reported through Locked() instead of being waited for,
    // even when the holder is in the same process.
    TScopedFileLock second(lockPath, TScopedFileLock::Mode::Try);
    EXPECT_FALSE(second.Locked());
  }
  TScopedFileLock again(lockPath, TScopedFileLock::Mode::Try);
  EXPECT_TRUE(again.Locked());
  EXPECT_THROW(TScopedFileLock(FDir / "no-such-folder" / "x.lock"), std::runtime_error);
}

// The descriptor is closed exactly once, by whoever holds it last; Close reports the
// system's failure.
TEST_F(Files, DescriptorIsClosedOnceByItsLastHolder) {
  // F_GETFD changes nothing and fails on a closed descriptor. The answer holds only as long as no
  // other open has been given the same number.
  const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int fd = ::open((FDir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    TFileDescriptor first(fd);
    TFileDescriptor second(std::move(first));
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Fd(), fd);
    TFileDescriptor third;
    // Three objects are destroyed at the end of the block, but ownership has moved on to this one,
    // so the descriptor is closed once.
    third = std::move(second);
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));

  fd = ::open((FDir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  TFileDescriptor kept(fd);
  // Release hands the number back without closing it, so another object can take it over.
  EXPECT_EQ(kept.Release(), fd);
  EXPECT_FALSE(kept.Valid());
  EXPECT_TRUE(isOpen(fd));
  TFileDescriptor closing(fd);
  EXPECT_NO_THROW(closing.Close());
  EXPECT_FALSE(isOpen(fd));
  EXPECT_NO_THROW(closing.Close());  // nothing left to close
  // The number is already closed, so the system call fails and Close turns that into an exception.
  EXPECT_THROW(TFileDescriptor(fd).Close(), std::system_error);
}

}  // namespace
}  // namespace vlm
