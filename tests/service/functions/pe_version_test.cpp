/*
 * Checks that the version reader returns the four file version numbers of an intact image and no
 * value for anything else. The images come from the in-memory builder and are used whole, patched
 * at one spot, cut at every length or randomly damaged. The offsets patched here repeat the
 * builder's layout by hand, so a change to that layout has to be made in both places.
 */
#include "service/functions/pe_version.h"

#include "tests/service/functions/pe_image_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace vlm {
namespace {

using test::BuildPEImage;
using test::PEImageLayout;
using test::PutU32;

TEST(PEVersion, ReadsTheFixedFileVersionOfBothImageKinds) {
  for (bool plus : {false, true}) {
    // 65535 is the largest value a 16-bit part can hold. It sits in the upper half of its 32-bit
    // word, so a signed shift or a narrowing in the reader would show here.
    PEImageLayout layout{.pe32Plus = plus, .major = 2, .minor = 19, .release = 65535, .build = 7};
    auto v = ReadPEFileVersion(BuildPEImage(layout));
    ASSERT_TRUE(v.has_value()) << "PE32+ " << plus;
    EXPECT_EQ(*v, (VersionRecord{2, 19, 65535, 7}));
    EXPECT_EQ(FormatVersion(*v), "2.19.65535.7");
  }
}

TEST(PEVersion, ReadsFromAFileAndAnswersNothingForMissingOrForeignFiles) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "pe_version_file";
  std::filesystem::create_directories(dir);
  // The stream is a temporary that is closed at the end of its statement, so the bytes are in the
  // file before the path is returned and read.
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  EXPECT_EQ(
      ReadPEFileVersionFromFile(write("setup.exe", BuildPEImage({.major = 5, .minor = 0, .release = 1, .build = 9}))),
      (VersionRecord{5, 0, 1, 9}));
  EXPECT_FALSE(ReadPEFileVersionFromFile(write("empty.exe", "")));
  EXPECT_FALSE(ReadPEFileVersionFromFile(write("text.exe", "MZ but not much else")));
  EXPECT_FALSE(ReadPEFileVersionFromFile(dir / "missing.exe"));
  EXPECT_FALSE(ReadPEFileVersionFromFile(dir));  // a folder
  std::filesystem::remove_all(dir);
}

TEST(PEVersion, ImagesWithoutAVersionOrWithBrokenPointersReadAsNothing) {
  const std::string good = BuildPEImage();
  // These offsets fit the default 32-bit image only: its directories start 96 bytes into the
  // optional header, which is 224 bytes long. The PE32+ variant has both further on.
  const std::size_t pe = 0x40, opt = pe + 24, dirs = opt + 96, sec = opt + 224;
  const std::size_t rsrc = 0x200, leaf = rsrc + 0x48, info = rsrc + 0x58;
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
  } cases[] = {
      {"not MZ", 0, 0x5A4E},
      {"PE header past the end", 0x3C, 0xFFFFFFF0u},
      {"no PE signature", pe, 0x00004550u + 1},
      {"unknown optional header magic", opt, 0x0107},
      {"too few data directories", opt + 92, 2},
      {"no resource directory", dirs + 16, 0},
      {"resource RVA in no section", dirs + 16, 0x9000},
      {"no sections", pe + 6 - 2, 0x00000000u},  // machine and section count
      {"section raw data past the end", sec + 20, 0xFFFFFF00u},
      {"root entry count beyond the section", rsrc + 12, 0xFFFFFFFFu},
      {"type entry points outside", rsrc + 20, 0x8FFFFFFFu},
      {"version data RVA outside", leaf, 0xFFFFFFF0u},
      {"version data huge", leaf + 4, 0xFFFFFFFFu},
      {"wrong key", info + 6, 'W'},
      {"value too short", info, (20u << 16) | (40 + 52)},
      {"wrong signature", info + 40, 0xFEEF04BCu},
  };
  for (const Case& c : cases) {
    // Each case patches a fresh copy, so damage never adds up and a failure points to one cause.
    std::string bad = good;
    PutU32(bad, c.at, c.value);
    if (c.at == rsrc + 20) PutU32(bad, rsrc + 16, 16);  // keep the type, break the pointer
    EXPECT_FALSE(ReadPEFileVersion(bad).has_value()) << c.what;
  }
  EXPECT_FALSE(ReadPEFileVersion(BuildPEImage({.withVersion = false})).has_value());
  EXPECT_FALSE(ReadPEFileVersion("").has_value());
}

TEST(PEVersion, EveryTruncationReadsAsNothingUntilTheFixedInfoIsComplete) {
  const std::string image = BuildPEImage();
  // The signature is searched for as its little-endian bytes. It lies at 640, so the 52-byte block
  // ends at 692 of 1024 bytes. Cuts from 692 on lose only padding and must still read, although
  // the section header promises more data than is left.
  const std::size_t fixedEnd = image.find("\xBD\x04\xEF\xFE") + 52;
  for (std::size_t n = 0; n < image.size(); ++n) {
    auto v = ReadPEFileVersion(std::string_view(image).substr(0, n));
    if (n < fixedEnd) {
      ASSERT_FALSE(v.has_value()) << n;
    } else {
      ASSERT_EQ(v, (VersionRecord{1, 2, 3, 4})) << n;
    }
  }
}

TEST(PEVersion, RandomlyDamagedImagesNeverReadOutsideTheData) {
  // The fixed seed makes the damage the same in every run, so a failing round can be repeated.
  std::mt19937 random(20240613);
  for (bool plus : {false, true}) {
    const std::string image = BuildPEImage({.pe32Plus = plus});
    for (int round = 0; round < 20000; ++round) {
      std::string bad = image;
      int flips = 1 + int(random() % 8);
      for (int i = 0; i < flips; ++i) bad[random() % bad.size()] = char(random() & 0xFF);
      // About one round in four is also cut, to anything from zero bytes to one less than the full
      // size.
      if (random() % 4 == 0) bad.resize(random() % bad.size());
      (void)ReadPEFileVersion(bad);  // any answer; the sanitizers watch the reads
    }
  }
}

}  // namespace
}  // namespace vlm
