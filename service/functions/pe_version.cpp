/*
 * Extracts the four-part file version from a Windows executable image by parsing the PE format
 * directly, so it works on a POSIX system. The bytes come through a small bounds-checked source,
 * either memory or a file, and PEImage does the parsing on top of it. The headers must be read
 * first, because they supply the section table and the resource root that every later address
 * lookup needs. From there the resource tree is walked from type to name to language until a leaf
 * yields a valid version block. A malformed or truncated image gives an empty optional instead of
 * an exception.
 */
#include "service/functions/pe_version.h"

#include "common/files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vlm {
namespace {

// Random access to the bytes of an image. Read copies exactly n bytes from offset, or
// answers false when the range does not lie inside the data (or the read fails).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool Read(std::uint64_t offset, void* out, std::size_t n) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : FBytes(bytes) {}
  bool Read(std::uint64_t offset, void* out, std::size_t n) const override {
    // The offset is tested first so that the subtraction cannot wrap below zero. With 100 bytes,
    // offset 90 and n 20, only 10 remain and the read is refused; adding offset and n instead
    // could overflow.
    if (offset > FBytes.size() || n > FBytes.size() - offset) return false;
    if (n > 0) std::memcpy(out, FBytes.data() + offset, n);
    return true;
  }

 private:
  std::string_view FBytes;
};

class FileSource final : public ByteSource {
 public:
  // The size is taken once, here. A file that cannot be opened, or is not a regular file, keeps
  // size 0, which Open reports as not open.
  explicit FileSource(const std::filesystem::path& path) : FFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (FFile.Valid() && ::fstat(FFile.Fd(), &st) == 0 && S_ISREG(st.st_mode))
      FSize = static_cast<std::uint64_t>(st.st_size);
  }

  bool Open() const { return FFile.Valid() && FSize > 0; }

  bool Read(std::uint64_t offset, void* out, std::size_t n) const override {
    if (!FFile.Valid() || offset > FSize || n > FSize - offset) return false;
    auto* p = static_cast<char*>(out);
    // pread may deliver less than asked, so the loop advances pointer, count and offset until
    // everything has arrived. It leaves the descriptor's own position alone, so reads at scattered
    // offsets do not depend on each other.
    while (n > 0) {
      ssize_t got = ::pread(FFile.Fd(), p, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;  // an error, or the file shrank under us
      p += got;
      n -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  TFileDescriptor FFile;
  std::uint64_t FSize = 0;
};

// Assembles little-endian values byte by byte, which works for unaligned data and on any host: the
// bytes 0B 01 give 0x10B.
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const unsigned char* p) {
  // Each byte is widened to unsigned before the shift; otherwise a top byte of 0x80 or more would
  // be shifted into the sign bit of an int.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint16_t kOptionalMagicPE32 = 0x10B;
constexpr std::uint16_t kOptionalMagicPE32Plus = 0x20B;
constexpr std::size_t kResourceDirectoryIndex = 2;
constexpr std::uint32_t kRTVersion = 16;
// In an entry's target this bit marks an offset to another directory; without it the offset leads
// to a data leaf. Either way it counts from the resource root.
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000u;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;
constexpr std::size_t kFixedFileInfoSize = 52;
// Names and languages looked at below the version type; real files have one or two.
constexpr std::uint32_t kMaxEntriesPerLevel = 64;
// A version resource is a few kilobytes; more than this is not one.
constexpr std::uint32_t kMaxVersionResourceSize = 64 * 1024;

struct Section {
  std::uint32_t virtualAddress;
  std::uint32_t virtualSize;
  std::uint32_t rawSize;
  std::uint32_t rawPointer;
};

// Keeps only a reference to the source, which must outlive it. ReadHeaders appends to FSections,
// so each image object is meant for one FileVersion call.
class PEImage {
 public:
  explicit PEImage(const ByteSource& source) : FSource(source) {}

  std::optional<VersionRecord> FileVersion() {
    if (!ReadHeaders()) return std::nullopt;
    return ReadVersionResource();
  }

 private:
  bool ReadHeaders() {
    unsigned char dos[64];
    if (!FSource.Read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
    const std::uint64_t peOffset = U32(dos + 0x3C);

    unsigned char coff[24];  // signature + file header
    if (!FSource.Read(peOffset, coff, sizeof coff) || std::memcmp(coff, "PE\0\0", 4) != 0) return false;
    const std::uint16_t sectionCount = U16(coff + 6);
    const std::uint16_t optionalSize = U16(coff + 20);

    std::vector<unsigned char> optional(optionalSize);
    if (optionalSize < 2 || !FSource.Read(peOffset + 24, optional.data(), optional.size())) return false;
    // The optional header's layout depends on its magic: the directory count is at 92 for PE32 and
    // at 108 for PE32+. The resource entry, index 2 at 8 bytes each, then starts at 92 + 4 + 16 =
    // 112 or 108 + 4 + 16 = 128.
    std::size_t countOffset = 0;
    switch (U16(optional.data())) {
      case kOptionalMagicPE32:
        countOffset = 92;
        break;
      case kOptionalMagicPE32Plus:
        countOffset = 108;
        break;
      default:
        return false;
    }
    const std::size_t dirsOffset = countOffset + 4;
    const std::size_t resDirOffset = dirsOffset + kResourceDirectoryIndex * 8;
    if (resDirOffset + 8 > optional.size()) return false;
    // The image states how many directories it has; at least 3 are needed for index 2 to exist,
    // even when the header is long enough.
    if (U32(optional.data() + countOffset) <= kResourceDirectoryIndex) return false;
    FResourceRVA = U32(optional.data() + resDirOffset);
    if (FResourceRVA == 0) return false;

    // Section headers take 40 bytes each and follow the optional header at its stated size. The
    // 16-bit count limits this buffer to about 2.6 MB.
    std::vector<unsigned char> table(static_cast<std::size_t>(sectionCount) * 40);
    if (!FSource.Read(peOffset + 24 + optionalSize, table.data(), table.size())) return false;
    FSections.reserve(sectionCount);
    for (std::size_t i = 0; i < sectionCount; ++i) {
      const unsigned char* s = table.data() + i * 40;
      FSections.push_back({U32(s + 12), U32(s + 8), U32(s + 16), U32(s + 20)});
    }
    return true;
  }

  // Copies n bytes of the image at a relative virtual address, from the file data of the
  // section that holds them.
  bool ReadRVA(std::uint64_t rva, void* out, std::size_t n) const {
    for (const Section& s : FSections) {
      // A virtual size of zero falls back to the raw size. With a section at address 0x3000 and
      // raw pointer 0x1200, address 0x3010 is read from file offset 0x1210.
      const std::uint64_t extent = s.virtualSize != 0 ? s.virtualSize : s.rawSize;
      if (rva < s.virtualAddress || rva - s.virtualAddress >= extent) continue;
      const std::uint64_t inSection = rva - s.virtualAddress;
      // The range must lie within both sizes: bytes beyond the raw size exist only in a loaded
      // image, not in the file.
      if (inSection + n > s.rawSize || inSection + n > extent) return false;
      return FSource.Read(static_cast<std::uint64_t>(s.rawPointer) + inSection, out, n);
    }
    return false;
  }

  struct DirEntry {
    std::uint32_t name;
    std::uint32_t target;
  };

  // The entries of the resource directory at an offset from the resource root.
  bool ReadDirectory(std::uint32_t offset, std::vector<DirEntry>& entries, std::uint32_t limit) const {
    unsigned char header[16];
    if (!ReadRVA(std::uint64_t{FResourceRVA} + offset, header, sizeof header)) return false;
    // The header counts named and numbered entries separately, and both kinds follow it in one
    // array. A count above the limit is cut, not rejected, so the first entries are still
    // examined.
    std::uint32_t count = std::uint32_t{U16(header + 12)} + U16(header + 14);
    if (count > limit) count = limit;
    std::vector<unsigned char> raw(static_cast<std::size_t>(count) * 8);
    if (!ReadRVA(std::uint64_t{FResourceRVA} + offset + 16, raw.data(), raw.size())) return false;
    entries.clear();
    for (std::uint32_t i = 0; i < count; ++i) entries.push_back({U32(&raw[i * 8]), U32(&raw[i * 8 + 4])});
    return true;
  }

  // The depth is fixed at three nested loops, so directory offsets that point back at each other
  // cannot cause endless descent. A broken branch is skipped and the search goes on; the first
  // leaf that parses wins.
  std::optional<VersionRecord> ReadVersionResource() const {
    std::vector<DirEntry> types;
    // This limit is the largest sum two 16-bit counts can give, so no type entry is cut off.
    if (!ReadDirectory(0, types, 0xFFFFu * 2)) return std::nullopt;
    for (const DirEntry& type : types) {
      if (type.name != kRTVersion || !(type.target & kSubdirectoryFlag)) continue;
      std::vector<DirEntry> names;
      if (!ReadDirectory(type.target & ~kSubdirectoryFlag, names, kMaxEntriesPerLevel)) continue;
      for (const DirEntry& name : names) {
        if (!(name.target & kSubdirectoryFlag)) continue;
        std::vector<DirEntry> languages;
        if (!ReadDirectory(name.target & ~kSubdirectoryFlag, languages, kMaxEntriesPerLevel)) continue;
        for (const DirEntry& language : languages) {
          if (language.target & kSubdirectoryFlag) continue;
          if (auto version = ReadVersionData(language.target)) return version;
        }
      }
    }
    return std::nullopt;
  }

  // A leaf of the tree: IMAGE_RESOURCE_DATA_ENTRY (data RVA, size, code page, reserved)
  // pointing at VS_VERSIONINFO.
  std::optional<VersionRecord> ReadVersionData(std::uint32_t leafOffset) const {
    unsigned char leaf[16];
    if (!ReadRVA(std::uint64_t{FResourceRVA} + leafOffset, leaf, sizeof leaf)) return std::nullopt;
    const std::uint32_t dataRVA = U32(leaf);
    std::uint32_t size = U32(leaf + 4);
    // An oversized claim is shortened instead of refused, since the version block sits at the
    // start of the data.
    if (size > kMaxVersionResourceSize) size = kMaxVersionResourceSize;
    std::vector<unsigned char> data(size);
    if (!ReadRVA(dataRVA, data.data(), data.size())) return std::nullopt;
    return ParseVersionInfo(data);
  }

  // VS_VERSIONINFO: wLength, wValueLength, wType, the key L"VS_VERSION_INFO", padding to a
  // 32-bit boundary, then VS_FIXEDFILEINFO.
  static std::optional<VersionRecord> ParseVersionInfo(const std::vector<unsigned char>& data) {
    static constexpr char kKey[] = "VS_VERSION_INFO";
    constexpr std::size_t kKeyUnits = sizeof kKey;  // with the terminating zero
    // Rounds up to a multiple of four: 6 header bytes plus 16 key units of 2 bytes make 38, so the
    // value starts at 40.
    constexpr std::size_t kValueOffset = (6 + kKeyUnits * 2 + 3) & ~std::size_t{3};
    if (data.size() < 6) return std::nullopt;
    // Using the smaller of the stated length and the bytes held keeps every later access in
    // bounds: the check below demands 40 + 52 = 92 bytes, and the key ends at 38.
    const std::size_t length = std::min<std::size_t>(U16(data.data()), data.size());
    const std::size_t valueLength = U16(data.data() + 2);
    if (valueLength < kFixedFileInfoSize || kValueOffset + kFixedFileInfoSize > length) return std::nullopt;
    for (std::size_t i = 0; i < kKeyUnits; ++i) {
      if (U16(data.data() + 6 + i * 2) != static_cast<unsigned char>(kKey[i])) return std::nullopt;
    }
    const unsigned char* fixed = data.data() + kValueOffset;
    if (U32(fixed) != kFixedFileInfoSignature) return std::nullopt;
    // Each 32-bit word packs two numbers, the high half first: ms 0x00020005 and ls 0x0001000A
    // give 2.5.1.10.
    const std::uint32_t ms = U32(fixed + 8);
    const std::uint32_t ls = U32(fixed + 12);
    VersionRecord v;
    v.Major = static_cast<std::int32_t>(ms >> 16);
    v.Minor = static_cast<std::int32_t>(ms & 0xFFFF);
    v.Release = static_cast<std::int32_t>(ls >> 16);
    v.Build = static_cast<std::int32_t>(ls & 0xFFFF);
    return v;
  }

  const ByteSource& FSource;
  std::uint32_t FResourceRVA = 0;
  std::vector<Section> FSections;
};

}  // namespace

// The bytes are viewed, not copied, so they must stay valid until the call returns.
std::optional<VersionRecord> ReadPEFileVersion(std::string_view bytes) {
  MemorySource source(bytes);
  return PEImage(source).FileVersion();
}

std::optional<VersionRecord> ReadPEFileVersionFromFile(const std::filesystem::path& path) {
  FileSource source(path);
  // Stops early for a missing or empty file; an existing file that is not a PE image is rejected
  // later by the header checks.
  if (!source.Open()) return std::nullopt;
  return PEImage(source).FileVersion();
}

std::string FormatVersion(const VersionRecord& version) {
  return fmt::format("{}.{}.{}.{}", version.Major, version.Minor, version.Release, version.Build);
}

}  // namespace vlm
