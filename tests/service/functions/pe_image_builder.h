// Builds small Windows executables in memory for the tests: just the headers, one
// resource section and a version resource, which is all the version reader looks at.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace vlm::test {

struct PEImageLayout {
  bool pe32Plus = false;
  std::uint16_t major = 1, minor = 2, release = 3, build = 4;
  bool withVersion = true;  // false: the resource tree holds only an icon type
};

inline void PutU16(std::string& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2, '\0');
  b[at] = char(v & 0xFF);
  b[at + 1] = char(v >> 8);
}
inline void PutU32(std::string& b, std::size_t at, std::uint32_t v) {
  PutU16(b, at, std::uint16_t(v & 0xFFFF));
  PutU16(b, at + 2, std::uint16_t(v >> 16));
}

// A PE image with one ".rsrc" section at RVA 0x1000 (file offset 0x200) holding
// RT_VERSION / 1 / 0x409 -> VS_VERSIONINFO with the given file version.
inline std::string BuildPEImage(const PEImageLayout& l = {}) {
  constexpr std::uint32_t kPE = 0x40, kRaw = 0x200, kRVA = 0x1000;
  std::string b(kRaw, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  PutU32(b, 0x3C, kPE);
  std::memcpy(&b[kPE], "PE\0\0", 4);
  const std::uint16_t optSize = l.pe32Plus ? 240 : 224;
  PutU16(b, kPE + 4, l.pe32Plus ? 0x8664 : 0x14C);
  PutU16(b, kPE + 6, 1);  // sections
  PutU16(b, kPE + 20, optSize);
  const std::size_t opt = kPE + 24;
  PutU16(b, opt, l.pe32Plus ? 0x20B : 0x10B);
  const std::size_t count = opt + (l.pe32Plus ? 108 : 92);
  PutU32(b, count, 16);
  // The resource section's contents.
  std::string r;
  PutU16(r, 14, 1);                       // root: one id entry
  PutU32(r, 16, l.withVersion ? 16 : 3);  // RT_VERSION (or RT_ICON)
  PutU32(r, 20, 0x80000000u | 0x18);
  PutU16(r, 0x18 + 14, 1);  // names: one id entry
  PutU32(r, 0x18 + 16, 1);
  PutU32(r, 0x18 + 20, 0x80000000u | 0x30);
  PutU16(r, 0x30 + 14, 1);  // languages: one leaf
  PutU32(r, 0x30 + 16, 0x409);
  PutU32(r, 0x30 + 20, 0x48);
  const std::uint32_t info = 0x58;
  PutU32(r, 0x48, kRVA + info);  // data entry: RVA, size
  PutU32(r, 0x48 + 4, 40 + 52);
  PutU16(r, info, 40 + 52);  // wLength
  PutU16(r, info + 2, 52);   // wValueLength
  const char key[] = "VS_VERSION_INFO";
  for (std::size_t i = 0; i < sizeof key; ++i) PutU16(r, info + 6 + i * 2, std::uint16_t(key[i]));
  const std::size_t fixed = info + 40;
  PutU32(r, fixed, 0xFEEF04BDu);
  PutU32(r, fixed + 4, 0x10000);
  PutU32(r, fixed + 8, (std::uint32_t(l.major) << 16) | l.minor);
  PutU32(r, fixed + 12, (std::uint32_t(l.release) << 16) | l.build);
  PutU32(r, fixed + 16, (std::uint32_t(l.major) << 16) | l.minor);  // product version
  PutU32(r, fixed + 20, (std::uint32_t(l.release) << 16) | l.build);
  r.resize(fixed + 52, '\0');
  r.resize((r.size() + 0x1FF) & ~std::size_t{0x1FF}, '\0');
  const std::size_t dirs = count + 4;
  PutU32(b, dirs + 16, kRVA);  // resource directory
  PutU32(b, dirs + 20, std::uint32_t(r.size()));
  const std::size_t sec = opt + optSize;
  std::memcpy(&b[sec], ".rsrc\0\0\0", 8);
  PutU32(b, sec + 8, std::uint32_t(r.size()));   // virtual size
  PutU32(b, sec + 12, kRVA);                     // virtual address
  PutU32(b, sec + 16, std::uint32_t(r.size()));  // raw size
  PutU32(b, sec + 20, kRaw);                     // raw pointer
  b.resize(kRaw, '\0');
  return b + r;
}

}  // namespace vlm::test
