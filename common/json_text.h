// JSON text the service wrote itself carried inside a JSON string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vlm {

// Appends JSON the service wrote itself (ASCII, every control character escaped) as the
// inside of a JSON string: only its quotes and backslashes need a backslash more, so the
// result is the same as escaping the text with a JSON writer. The room is made once and
// the characters written into it: a record's JSON has a quote every few characters.
inline void AppendEscapedJSONText(std::string& out, std::string_view json) {
  std::size_t escapes = 0;
  for (const char c : json) escapes += (c == '"') | (c == '\\');
  const std::size_t at = out.size();
  out.resize(at + json.size() + escapes);
  char* to = out.data() + at;
  for (const char c : json) {
    if (c == '"' || c == '\\') *to++ = '\\';
    *to++ = c;
  }
}

}  // namespace vlm
