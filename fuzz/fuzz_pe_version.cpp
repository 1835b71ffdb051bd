// The installer version reader on any bytes: a version or nothing, never a read outside
// the data.
#include "service/functions/pe_version.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto version = vlm::ReadPEFileVersion(bytes)) (void)vlm::FormatVersion(*version);
  return 0;
}
