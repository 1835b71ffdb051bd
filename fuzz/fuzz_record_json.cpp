// The record JSON reader on any text: it gives a value or raises std::runtime_error
// ("Invalid object"), and what it read is written and read back the same.
#include "model/json.h"
#include "model/wrappers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

template <class W>
void ReadWriteRead(std::string_view text) {
  W value;
  try {
    value = vlm::FromJSON<W>(text);
  } catch (const std::runtime_error&) {
    return;  // the reader's one way of refusing a text
  }
  const std::string once = vlm::ToJSON(value);
  const std::string twice = vlm::ToJSON(vlm::FromJSON<W>(once));  // must not throw
  if (once != twice) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the kind of record, so one corpus covers every reader.
  switch (data[0] % 12) {
    case 0:
      ReadWriteRead<vlm::HistoryStruct>(text);
      break;
    case 1:
      ReadWriteRead<vlm::HistoryArray>(text);
      break;
    case 2:
      ReadWriteRead<vlm::UserStruct>(text);
      break;
    case 3:
      ReadWriteRead<vlm::ConfigStruct>(text);
      break;
    case 4:
      ReadWriteRead<vlm::SecurityStruct>(text);
      break;
    case 5:
      ReadWriteRead<vlm::ProfileStruct>(text);
      break;
    case 6:
      ReadWriteRead<vlm::GroupArray>(text);
      break;
    case 7:
      ReadWriteRead<vlm::LoginExResult>(text);
      break;
    case 8:
      ReadWriteRead<vlm::StatusArray>(text);
      break;
    case 9:
      ReadWriteRead<vlm::UniqueLYNXArray>(text);
      break;
    case 10:
      ReadWriteRead<vlm::SessionArray>(text);
      break;
    default:
      ReadWriteRead<vlm::UploadProfileResult>(text);
      break;
  }
  return 0;
}
