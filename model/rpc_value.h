// The values of a remote-function call on the wire: parameters and results.
//
// One encoding serves both directions (docs/protocol.md):
//   text -> string, integer -> number, Boolean -> true/false, nothing -> null,
//   byte array -> {"$bytes": "<base64>"}, record -> any other object.
// Parameters are read by name with the protocol's conversions: a missing parameter reads
// as the empty text, 0 or false; a value of another kind is converted the way the reader
// asks for it.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vlm::rpc {

// Declared before the Bytes and Record types so that its enumerators shadow nothing.
enum class Kind { Null, Text, Integer, Boolean, Bytes, Record };

using Bytes = std::string;  // raw bytes; std::string keeps them contiguous and cheap to move

struct Value;
// A record value: named members in the order they were added.
using Record = std::vector<std::pair<std::string, Value>>;

struct Value {
  // Bytes and Text are both strings: the tag tells them apart.
  struct BytesTag {
    Bytes data;
  };
  std::variant<std::monostate, std::string, std::int64_t, bool, BytesTag, Record> v;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(std::int64_t i) : v(i) {}
  Value(int i) : v(static_cast<std::int64_t>(i)) {}
  Value(bool b) : v(b) {}
  Value(Record r) : v(std::move(r)) {}
  static Value FromBytes(Bytes b) {
    Value x;
    x.v = BytesTag{std::move(b)};
    return x;
  }

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  const std::string& Text() const { return std::get<std::string>(v); }
  std::int64_t Integer() const { return std::get<std::int64_t>(v); }
  bool Boolean() const { return std::get<bool>(v); }
  const Bytes& ByteArray() const { return std::get<BytesTag>(v).data; }
  const Record& Members() const { return std::get<Record>(v); }
  // The member of a record value, or nullptr.
  const Value* Member(std::string_view name) const;

  bool operator==(const Value& o) const;
};

inline bool operator==(const Value::BytesTag& a, const Value::BytesTag& b) { return a.data == b.data; }

// The type names clients use to report an unexpected reply: WideString, LargeInt, Boolean,
// Null, ByteArray, Record.
std::string_view TypeName(Kind k);
inline std::string_view TypeName(const Value& v) { return TypeName(v.kind()); }
inline constexpr std::string_view kExceptionTypeName = "Exception";  // an {"error"} reply

// JSON mapping of a value. FromJson never fails: a number with a fraction reads as its
// integer part (0 when out of range), an object with exactly one string member "$bytes"
// is a byte array (bad base64 reads as empty bytes), arrays read as a record with members
// named "0", "1", ...
boost::json::value ToJson(const Value& v);
Value FromJson(const boost::json::value& j);

// Conversions of one value as a reader asks for it (protocol rules). Null reads as empty.
std::string AsText(const Value& v);
std::int64_t AsInt64(const Value& v);
std::int32_t AsInt32(const Value& v);  // 0 when the number does not fit 32 bits
bool AsBoolean(const Value& v);
Bytes AsBytes(const Value& v);

// The named parameters of one call, read straight from the decoded request body.
class Params {
 public:
  Params() = default;
  explicit Params(const boost::json::object* obj) : obj_(obj) {}

  bool Has(std::string_view name) const;
  std::string Text(std::string_view name) const;
  std::int32_t Int(std::string_view name) const;
  std::int64_t Int64(std::string_view name) const;
  bool Boolean(std::string_view name) const;
  Bytes ByteArray(std::string_view name) const;

 private:
  const boost::json::value* Find(std::string_view name) const;
  const boost::json::object* obj_ = nullptr;
};

// Conversions of a decoded JSON value, as Params applies them.
std::string JsonAsText(const boost::json::value& j);
std::int64_t JsonAsInt64(const boost::json::value& j);
bool JsonAsBoolean(const boost::json::value& j);
Bytes JsonAsBytes(const boost::json::value& j);

// Request and reply bodies (compact JSON).
std::string EncodeRequest(std::string_view method, const Record& params);
std::string EncodeResult(const Value& result);
std::string EncodeError(std::string_view message);

// A decoded reply: either a result value or an error message.
struct Reply {
  bool isError = false;
  std::string error;
  Value result;
};
// Throws std::runtime_error when the body is not a JSON object with "result" or "error".
Reply DecodeReply(std::string_view body);

}  // namespace vlm::rpc
