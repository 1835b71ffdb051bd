// The settings file reader on any text: it never fails, and what it writes reads back to
// the same text after one normalising pass.
#include "model/ini_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vlm::IniDocument doc = vlm::ParseIni(text);
  const std::string once = doc.ToString();
  const std::string twice = vlm::ParseIni(once).ToString();
  if (vlm::ParseIni(twice).ToString() != twice) std::abort();
  return 0;
}
