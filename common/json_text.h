// JSON text the service wrote itself carried inside a JSON string.
#pragma once

#include <string>
#include <string_view>

namespace vlm {

// Appends JSON the service wrote itself (ASCII, every control character escaped) as the
// inside of a JSON string: only its quotes and backslashes need a backslash more, so the
// result is the same as escaping the text with a JSON writer.
inline void AppendEscapedJSONText(std::string& out, std::string_view json) {
  const char* run = json.data();
  const char* const end = run + json.size();
  for (const char* at = run; at != end; ++at) {
    if (*at != '"' && *at != '\\') continue;
    out.append(run, at);
    out.push_back('\\');
    out.push_back(*at);
    run = at + 1;
  }
  out.append(run, end);
}

}  // namespace vlm
