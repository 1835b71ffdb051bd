#include "model/json.h"

#include <array>
#include <charconv>
#include <limits>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "common/text.h"

namespace vlm::json_detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// For each ASCII byte: 0 = written as it is, 'u' = \u00xx, else the letter after the backslash.
constexpr std::array<char, 128> MakeEscapes() {
  std::array<char, 128> t{};
  // The general escape is laid down first, and the short forms below then replace it for five of
  // the control characters.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  return t;
}
constexpr std::array<char, 128> kEscapes = MakeEscapes();

void AppendUnitEscape(std::string& out, char32_t unit) {
  const char e[6] = {'\\',           'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                     kHex[unit & 15]};
  out.append(e, 6);
}

// Nesting deeper than any record form needs is refused.
constexpr std::size_t kMaxDepth = 32;

// Dates the system can hold: 0100-01-01 .. 9999-12-31 23:59:59.999 in local time, so a
// day of zone offset either side of those moments in UTC (the writer sends the smallest
// date, "never run", as 0100-01-01 00:00 local, which lies before 0100-01-01 UTC in zones
// east of UTC).
constexpr int64_t kMinEpochMs = -59011459200000LL - kMsPerDay;
constexpr int64_t kMaxEpochMs = 253402300799999LL + kMsPerDay;

template <class Int>
bool ParseInt(std::string_view s, Int& out) {
  // from_chars takes no plus sign, so it is removed here; the second test refuses "+-5", which
  // would otherwise pass as -5. The whole text must be used, so "12a" and "12 " fail, as does a
  // number too large for Int.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size() && !s.empty();
}

bool ParseBoolWord(std::string_view s, bool& out) {
  if (SameTextASCII(s, "true")) {
    out = true;
    return true;
  }
  if (SameTextASCII(s, "false")) {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

void AppendString(std::string& out, std::string_view utf8) {
  out.push_back('"');
  const size_t n = utf8.size();
  size_t pos = 0;
  while (pos < n) {
    // Copy the run of characters that need no escape in one go.
    size_t run = pos;
    while (run < n) {
      const auto c = static_cast<unsigned char>(utf8[run]);
      // The test for 0x80 comes first because the table has just 128 entries.
      if (c >= 0x80 || kEscapes[c] != 0) break;
      ++run;
    }
    out.append(utf8.data() + pos, run - pos);
    pos = run;
    if (pos >= n) break;
    const auto c = static_cast<unsigned char>(utf8[pos]);
    if (c < 0x80) {
      const char e = kEscapes[c];
      if (e == 'u') {
        AppendUnitEscape(out, c);
      } else {
        const char esc[2] = {'\\', e};
        out.append(esc, 2);
      }
      ++pos;
      continue;
    }
    // DecodeUtf8 has to move pos past the character, as nothing else on this path does.
    const char32_t cp = DecodeUtf8(utf8, pos);
    if (cp >= 0x10000) {
      // Code points above 0xFFFF need a surrogate pair. For U+1F600, v is 0xF600; its upper bits
      // 0x3D give d83d and its lower ten bits 0x200 give de00.
      const char32_t v = cp - 0x10000;
      AppendUnitEscape(out, 0xD800 + (v >> 10));
      AppendUnitEscape(out, 0xDC00 + (v & 0x3FF));
    } else {
      AppendUnitEscape(out, cp);
    }
  }
  out.push_back('"');
}

void AppendInteger(std::string& out, int64_t value) {
  if (value >= 0 && value < 10) {  // most counters
    out.push_back(static_cast<char>('0' + value));
    return;
  }
  const fmt::format_int f(value);
  out.append(f.data(), f.size());
}

// Must not return: the readers use a pointer right after its null test, and some of their switch
// cases have no break after this call.
void Fail() { throw std::runtime_error(kInvalidObjectMessage); }

// Returns count when the name is not found, so callers must compare before indexing. Letter case
// matters.
size_t FindName(const std::string_view* names, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i)
    if (names[i] == key) return i;
  return count;
}

boost::json::value Parse(std::string_view text, boost::json::storage_ptr storage) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  // With an error code the parser reports bad syntax, excess depth or text after the value here,
  // and Fail turns it into the common error.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, std::move(storage), options);
  if (ec) Fail();
  return v;
}

// A null pointer or JSON null gives an empty string, where the other readers fail. Numbers and
// booleans become their text, so 1.5 reads as "1.5"; arrays and objects are refused.
void ReadString(const boost::json::value* v, std::string& out) {
  if (!v || v->is_null()) {
    out.clear();
    return;
  }
  switch (v->kind()) {
    case boost::json::kind::string:
      out.assign(v->get_string().data(), v->get_string().size());
      return;
    case boost::json::kind::int64:
      out = fmt::format_int(v->get_int64()).str();
      return;
    case boost::json::kind::uint64:
      out = fmt::format_int(v->get_uint64()).str();
      return;
    case boost::json::kind::double_:
      out = fmt::format("{}", v->get_double());
      return;
    case boost::json::kind::bool_:
      out = v->get_bool() ? "true" : "false";
      return;
    default:
      Fail();
  }
}

int32_t ReadInteger(const boost::json::value* v) {
  if (!v) Fail();
  int64_t n = 0;
  switch (v->kind()) {
    case boost::json::kind::int64:
      n = v->get_int64();
      break;
    case boost::json::kind::uint64:
      // Compared while still unsigned, since a huge value could turn negative in the cast and slip
      // past the range test below.
      if (v->get_uint64() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) Fail();
      n = static_cast<int64_t>(v->get_uint64());
      break;
    case boost::json::kind::bool_:
      return v->get_bool() ? 1 : 0;
    case boost::json::kind::string: {
      const std::string_view s = v->get_string();
      int32_t i = 0;
      bool b = false;
      // Number first, then word: "7" gives 7 and "TRUE" gives 1. "2147483648" overflows int32_t in
      // ParseInt, is no boolean word either, and fails.
      if (ParseInt(s, i)) return i;
      if (ParseBoolWord(s, b)) return b ? 1 : 0;
      Fail();
    }
    // Doubles end here too, so 1.0 is refused although it is a whole number.
    default:
      Fail();
  }
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) Fail();
  return static_cast<int32_t>(n);
}

// Unlike ReadInteger, takes no booleans, neither as JSON values nor as words.
int64_t ReadInt64(const boost::json::value* v) {
  if (!v) Fail();
  switch (v->kind()) {
    case boost::json::kind::int64:
      return v->get_int64();
    case boost::json::kind::uint64:
      if (v->get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) Fail();
      return static_cast<int64_t>(v->get_uint64());
    case boost::json::kind::string: {
      int64_t i = 0;
      if (ParseInt(std::string_view(v->get_string()), i)) return i;
      Fail();
    }
    default:
      Fail();
  }
}

bool ReadBoolean(const boost::json::value* v) {
  if (!v) Fail();
  switch (v->kind()) {
    case boost::json::kind::bool_:
      return v->get_bool();
    case boost::json::kind::int64:
      return v->get_int64() != 0;
    case boost::json::kind::uint64:
      return v->get_uint64() != 0;
    case boost::json::kind::string: {
      const std::string_view s = v->get_string();
      bool b = false;
      int64_t i = 0;
      if (ParseBoolWord(s, b)) return b;
      // Any non-zero number counts as true, so "-1" is true; "yes" and an empty string are
      // refused.
      if (ParseInt(s, i)) return i != 0;
      Fail();
    }
    default:
      Fail();
  }
}

// A number is milliseconds since the Unix epoch in UTC and is converted to local time. A string is
// tried as ISO 8601 first and in the locale form after that.
TDateTime ReadDateTime(const boost::json::value* v) {
  if (!v) Fail();
  int64_t ms = 0;
  switch (v->kind()) {
    case boost::json::kind::int64:
      ms = v->get_int64();
      break;
    case boost::json::kind::uint64:
      // The parser uses this kind for numbers above the int64_t range. Fail throws, so control
      // does not run on into the string case.
      Fail();  // far beyond any date
    case boost::json::kind::string: {
      const std::string_view s = v->get_string();
      if (auto t = ParseISO8601ToLocal(s)) return *t;
      if (auto t = ParseLocaleDateTime(s)) return *t;
      Fail();
    }
    default:
      Fail();
  }
  if (ms < kMinEpochMs || ms > kMaxEpochMs) Fail();
  return EpochMsToLocal(ms);
}

}  // namespace vlm::json_detail
