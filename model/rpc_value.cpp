/*
 * Moves the RPC layer's tagged values to and from JSON, and builds and reads the request and
 * answer texts that carry them. ToJson and FromJson walk nested values recursively, and the As,
 * JsonAs and Params readers coerce one value to the type the caller wants. Coercion does not
 * report failure: what does not fit becomes 0, false or empty. DecodeReply is stricter and throws
 * when the text is not a JSON object holding an error or a result.
 */
#include "model/rpc_value.h"

#include "common/hash.h"
#include "common/text.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vlm::rpc {

namespace json = boost::json;

namespace {

// JSON has no binary type, so bytes travel as an object whose sole member has this name.
// EncodeResult spells the same name inside a literal, so both must change together.
constexpr std::string_view kBytesMember = "$bytes";

// The size test comes first because an empty object has no first member to look at. An object with
// the marker and a second member is an ordinary record.
bool IsBytesObject(const json::object& o) {
  return o.size() == 1 && o.begin()->key() == kBytesMember && o.begin()->value().is_string();
}

// Malformed Base64 and an empty byte array give the same result, so callers cannot tell them
// apart.
std::string DecodeBase64OrEmpty(std::string_view text) {
  auto decoded = Base64Decode(text);
  return decoded ? std::move(*decoded) : std::string();
}

// A double as an integer: its integer part, 0 when it is not finite or out of range.
std::int64_t DoubleToInt64(double d) {
  // The literal is exactly 2^63 as a double, one above the largest int64, hence >= at the top;
  // -2^63 itself fits, hence < at the bottom. Casting a value outside these bounds would be
  // undefined behaviour.
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return 0;
  return static_cast<std::int64_t>(d);
}

std::int64_t ParseInt64(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // from_chars accepts a leading minus but no plus, so " +42 " needs this step to give 42.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: "12a" stops at the "a" and gives 0, not 12. Overflow is
  // reported through ec and gives 0 too.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return 0;
  return out;
}

// Without a precision, to_chars writes the shortest text that reads back as the same double,
// whatever the locale: 0.1 stays "0.1".
std::string DoubleText(double d) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, ptr) : std::string();
}

// Text other than the word is judged as a number, so "2" is true while "0", "yes" and the empty
// text are false.
bool TextAsBoolean(std::string_view s) {
  if (SameTextASCII(s, "true")) return true;
  return ParseInt64(s) != 0;
}

}  // namespace

// Searches in order, so the first of several equal names wins. Null means either no such member or
// a value that is not a record; the pointer refers into this value and must not outlive it.
const Value* Value::Member(std::string_view name) const {
  if (kind() != Kind::Record) return nullptr;
  for (const auto& [key, value] : Members())
    if (key == name) return &value;
  return nullptr;
}

bool Value::operator==(const Value& o) const { return v == o.v; }

std::string_view TypeName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "Null";
    case Kind::Text:
      return "WideString";
    case Kind::Integer:
      return "LargeInt";
    case Kind::Boolean:
      return "Boolean";
    case Kind::Bytes:
      return "ByteArray";
    case Kind::Record:
      return "Record";
  }
  return "Null";
}

json::value ToJson(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Text:
      return json::string(v.Text());
    case Kind::Integer:
      return v.Integer();
    case Kind::Boolean:
      return v.Boolean();
    case Kind::Bytes: {
      json::object o;
      o[kBytesMember] = Base64Encode(v.ByteArray());
      return o;
    }
    case Kind::Record: {
      json::object o;
      o.reserve(v.Members().size());
      // Assigning by key means a repeated name leaves one JSON member, holding the last value.
      for (const auto& [key, member] : v.Members()) o[key] = ToJson(member);
      return o;
    }
  }
  return nullptr;
}

Value FromJson(const json::value& j) {
  switch (j.kind()) {
    case json::kind::null:
      return {};
    case json::kind::bool_:
      return j.get_bool();
    case json::kind::int64:
      return j.get_int64();
    case json::kind::uint64: {
      auto u = j.get_uint64();
      // Boost's parser picks uint64 only for numbers above the int64 maximum, so those become 0
      // instead of wrapping to a negative.
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? Value(std::int64_t{0})
                 : Value(static_cast<std::int64_t>(u));
    }
    case json::kind::double_:
      return DoubleToInt64(j.get_double());
    case json::kind::string:
      return std::string(j.get_string());
    case json::kind::object: {
      const auto& o = j.get_object();
      // Must be tested before the record conversion, or bytes would come back as a record with one
      // text member.
      if (IsBytesObject(o)) return Value::FromBytes(DecodeBase64OrEmpty(o.begin()->value().get_string()));
      Record r;
      r.reserve(o.size());
      for (const auto& kv : o) r.emplace_back(std::string(kv.key()), FromJson(kv.value()));
      return r;
    }
    // An array becomes a record keyed by position: ["a","b"] gives members "0" and "1". ToJson
    // writes that back as an object, not an array.
    case json::kind::array: {
      Record r;
      const auto& a = j.get_array();
      r.reserve(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) r.emplace_back(std::to_string(i), FromJson(a[i]));
      return r;
    }
  }
  return {};
}

std::string AsText(const Value& v) {
  switch (v.kind()) {
    case Kind::Text:
      return v.Text();
    case Kind::Integer:
      return std::to_string(v.Integer());
    case Kind::Boolean:
      return v.Boolean() ? "true" : "false";
    default:
      return {};
  }
}

std::int64_t AsInt64(const Value& v) {
  switch (v.kind()) {
    case Kind::Integer:
      return v.Integer();
    case Kind::Boolean:
      return v.Boolean() ? 1 : 0;
    case Kind::Text:
      return ParseInt64(v.Text());
    default:
      return 0;
  }
}

std::int32_t AsInt32(const Value& v) {
  auto i = AsInt64(v);
  // Out of range gives 0 because a plain narrowing would keep the low bits: 4294967297 would turn
  // into 1.
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(i);
}

bool AsBoolean(const Value& v) {
  switch (v.kind()) {
    case Kind::Boolean:
      return v.Boolean();
    case Kind::Integer:
      return v.Integer() != 0;
    case Kind::Text:
      return TextAsBoolean(v.Text());
    default:
      return false;
  }
}

Bytes AsBytes(const Value& v) { return v.kind() == Kind::Bytes ? v.ByteArray() : Bytes(); }

std::string JsonAsText(const json::value& j) {
  switch (j.kind()) {
    case json::kind::string:
      return std::string(j.get_string());
    case json::kind::int64:
      return std::to_string(j.get_int64());
    case json::kind::uint64:
      return std::to_string(j.get_uint64());
    case json::kind::double_:
      // The fraction survives here, while FromJson and JsonAsInt64 drop it: 1.5 gives "1.5" here
      // and 1 there.
      return DoubleText(j.get_double());
    case json::kind::bool_:
      return j.get_bool() ? "true" : "false";
    default:
      return {};
  }
}

std::int64_t JsonAsInt64(const json::value& j) {
  switch (j.kind()) {
    case json::kind::int64:
      return j.get_int64();
    case json::kind::uint64:
      // FromJson yields an Integer value for every uint64, so reading Integer() fits and the
      // overflow rule stays in one place.
      return FromJson(j).Integer();
    case json::kind::double_:
      return DoubleToInt64(j.get_double());
    case json::kind::bool_:
      return j.get_bool() ? 1 : 0;
    case json::kind::string:
      return ParseInt64(j.get_string());
    default:
      return 0;
  }
}

bool JsonAsBoolean(const json::value& j) {
  switch (j.kind()) {
    case json::kind::bool_:
      return j.get_bool();
    case json::kind::int64:
      return j.get_int64() != 0;
    case json::kind::uint64:
      return j.get_uint64() != 0;
    case json::kind::double_:
      // Compared before any truncation, so 0.5 is true although JsonAsInt64 makes it 0.
      return j.get_double() != 0.0;
    case json::kind::string:
      return TextAsBoolean(j.get_string());
    default:
      return false;
  }
}

Bytes JsonAsBytes(const json::value& j) {
  if (!j.is_object() || !IsBytesObject(j.get_object())) return {};
  return DecodeBase64OrEmpty(j.get_object().begin()->value().get_string());
}

// Without an object every parameter counts as missing. A member that is present but null is still
// found, so Has is true for it while Text gives an empty string.
const json::value* Params::Find(std::string_view name) const { return obj_ ? obj_->if_contains(name) : nullptr; }

bool Params::Has(std::string_view name) const { return Find(name) != nullptr; }

std::string Params::Text(std::string_view name) const {
  const auto* j = Find(name);
  return j ? JsonAsText(*j) : std::string();
}

std::int32_t Params::Int(std::string_view name) const {
  auto i = Int64(name);
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(i);
}

std::int64_t Params::Int64(std::string_view name) const {
  const auto* j = Find(name);
  return j ? JsonAsInt64(*j) : 0;
}

bool Params::Boolean(std::string_view name) const {
  const auto* j = Find(name);
  return j ? JsonAsBoolean(*j) : false;
}

Bytes Params::ByteArray(std::string_view name) const {
  const auto* j = Find(name);
  return j ? JsonAsBytes(*j) : Bytes();
}

std::string EncodeRequest(std::string_view method, const Record& params) {
  json::object o;
  o["method"] = method;
  json::object p;
  p.reserve(params.size());
  for (const auto& [key, value] : params) p[key] = ToJson(value);
  // Written even when there are no parameters, as an empty object.
  o["params"] = std::move(p);
  return json::serialize(o);
}

std::string EncodeResult(const Value& result) {
  // Texts (record lists of many megabytes) and byte arrays (profile parts) are written
  // straight into the answer, without a copy in a JSON tree.
  if (result.kind() == Kind::Text) {
    std::string out = "{\"result\":";
    out += json::serialize(json::string_view(result.Text()));
    out += '}';
    return out;
  }
  if (result.kind() == Kind::Bytes) {
    constexpr std::string_view kHead = "{\"result\":{\"$bytes\":\"";
    std::string out;
    // Base64 turns each started group of 3 bytes into 4 characters, so 5 bytes take (5 + 2) / 3 *
    // 4 = 8; the last 3 are the closing quote and braces.
    out.reserve(kHead.size() + (result.ByteArray().size() + 2) / 3 * 4 + 3);
    out += kHead;
    Base64EncodeTo(out, result.ByteArray());
    out += "\"}}";
    return out;
  }
  json::object o;
  o["result"] = ToJson(result);
  return json::serialize(o);
}

std::string EncodeError(std::string_view message) {
  json::object o;
  o["error"] = message;
  return json::serialize(o);
}

Reply DecodeReply(std::string_view body) {
  json::error_code ec;
  json::parse_options opts;
  // Bounds the nesting of the parsed tree, and with it the recursion of FromJson.
  opts.max_depth = 64;
  auto j = json::parse(body, ec, {}, opts);
  if (ec || !j.is_object()) throw std::runtime_error("Invalid reply from server");
  const auto& o = j.get_object();
  Reply r;
  // An error member wins over a result, and its mere presence counts, even when it is null.
  if (const auto* err = o.if_contains("error")) {
    r.isError = true;
    r.error = JsonAsText(*err);
    return r;
  }
  const auto* res = o.if_contains("result");
  // A result of null is a valid answer; only a missing member is refused.
  if (!res) throw std::runtime_error("Invalid reply from server");
  r.result = FromJson(*res);
  return r;
}

}  // namespace vlm::rpc
