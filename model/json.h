// The JSON form of records, wrappers and lists: compact, members in declaration
// order, pure ASCII output, date-times as epoch milliseconds of the writer's local
// time. Reading follows the coercion rules of the record model; the first field that
// does not fit fails the whole read with "Invalid object".
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/datetime.h"
#include "model/fields.h"
#include "model/wrappers.h"

namespace vlm {

inline constexpr const char* kInvalidObjectMessage = "Invalid object";

namespace json_detail {

template <class W>
concept RecordWrapper = requires {
  typename W::RecordType;
}
&&std::derived_from<W, TBaseClassRecord<typename W::RecordType>>;
template <class W>
concept ListObject = requires {
  typename W::ElementType;
}
&&std::derived_from<W, TBaseClassObject<typename W::ElementType>>;
template <class T>
concept DescribedRecord = boost::describe::has_describe_members<T>::value && std::is_class_v<T>;
template <class T>
concept DescribedEnum = boost::describe::has_describe_enumerators<T>::value;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- writing ----
struct TWriter {
  std::string& out;
  TLocalToUTCCache dates;
};

void AppendString(std::string& out, std::string_view utf8);
void AppendInteger(std::string& out, int64_t value);

template <class T>
void WriteValue(TWriter& w, const T& value);

// The text before each member of a record: `{"First":` and `,"Next":`.
template <class T>
const std::array<std::string, kRecordFieldCount<T>>& MemberKeys() {
  static const auto keys = [] {
    std::array<std::string, kRecordFieldCount<T>> k;
    size_t i = 0;
    boost::mp11::mp_for_each<RecordFields<T>>([&](auto D) {
      k[i] = (i == 0 ? "{\"" : ",\"") + std::string(D.name) + "\":";
      ++i;
    });
    return k;
  }();
  return keys;
}

template <class T>
void WriteList(TWriter& w, const TBaseClassObject<T>& list) {
  w.out.append("{\"FItems\":[");
  bool first = true;
  for (const T& item : list) {
    if (!first) w.out.push_back(',');
    first = false;
    WriteValue(w, item);
  }
  w.out.append("]}");
}

template <class T>
void WriteValue(TWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendString(w.out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.out.append(value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, double>) {  // every double of the records is a date-time
    AppendInteger(w.out, w.dates.LocalToEpochMs(value));
  } else if constexpr (std::is_enum_v<T>) {
    AppendInteger(w.out, static_cast<int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    AppendInteger(w.out, static_cast<int64_t>(value));
  } else if constexpr (IsOptional<T>::value) {
    if (value)
      WriteValue(w, *value);
    else
      w.out.append("null");
  } else if constexpr (ListObject<T>) {
    WriteList<typename T::ElementType>(w, value);
  } else if constexpr (RecordWrapper<T>) {
    w.out.append("{\"Item\":");
    WriteValue(w, value.Item);
    w.out.push_back('}');
  } else {
    static_assert(DescribedRecord<T>, "not a record, wrapper or list of the record model");
    const auto& keys = MemberKeys<T>();
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<kRecordFieldCount<T>>>([&](auto I) {
      using D = boost::mp11::mp_at_c<RecordFields<T>, I>;
      w.out.append(keys[I]);
      WriteValue(w, value.*D::pointer);
    });
    w.out.push_back('}');
  }
}

// ---- reading ----
[[noreturn]] void Fail();
// Parses the text with a bounded nesting depth; fails on anything that is not JSON.
boost::json::value Parse(std::string_view text, boost::json::storage_ptr storage);

// `v` is null for a missing member.
void ReadString(const boost::json::value* v, std::string& out);
int32_t ReadInteger(const boost::json::value* v);
int64_t ReadInt64(const boost::json::value* v);
bool ReadBoolean(const boost::json::value* v);
TDateTime ReadDateTime(const boost::json::value* v);

template <class T>
void ReadValue(const boost::json::value* v, T& out);

template <class T>
const std::array<std::string_view, kRecordFieldCount<T>>& MemberNames() {
  static const auto names = [] {
    std::array<std::string_view, kRecordFieldCount<T>> n;
    size_t i = 0;
    boost::mp11::mp_for_each<RecordFields<T>>([&](auto D) { n[i++] = D.name; });
    return n;
  }();
  return names;
}

// Index of `key` in names[0..count), or count.
size_t FindName(const std::string_view* names, size_t count, std::string_view key);

template <class T>
void ReadList(const boost::json::value& v, TBaseClassObject<T>& list) {
  if (!v.is_object()) Fail();
  const boost::json::value* items = v.get_object().if_contains("FItems");
  list.Clear();
  if (!items || items->is_null()) return;
  if (items->is_array()) {
    const boost::json::array& a = items->get_array();
    list.Reserve(a.size());
    for (const boost::json::value& e : a) {
      T item{};
      ReadValue(&e, item);
      list.Add(std::move(item));
    }
  } else {
    T item{};
    ReadValue(items, item);
    list.Add(std::move(item));
  }
}

template <class E>
E ReadEnum(const boost::json::value* v) {
  const int32_t n = ReadInteger(v);
  bool known = false;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
    if (static_cast<int32_t>(D.value) == n) known = true;
  });
  if (!known) Fail();
  return static_cast<E>(n);
}

template <class T>
void ReadValue(const boost::json::value* v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    ReadString(v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = ReadBoolean(v);
  } else if constexpr (std::is_same_v<T, double>) {
    out = ReadDateTime(v);
  } else if constexpr (std::is_enum_v<T>) {
    out = ReadEnum<T>(v);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    out = ReadInteger(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out = ReadInt64(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v || v->is_null()) {
      out.reset();
    } else {
      out.emplace();
      ReadValue(v, *out);
    }
  } else if constexpr (ListObject<T>) {
    if (!v) Fail();
    ReadList<typename T::ElementType>(*v, out);
  } else if constexpr (RecordWrapper<T>) {
    if (!v || !v->is_object()) Fail();
    ReadValue(v->get_object().if_contains("Item"), out.Item);
  } else {
    static_assert(DescribedRecord<T>, "not a record, wrapper or list of the record model");
    if (!v || !v->is_object()) Fail();
    // One pass over the members; they usually come in declaration order, so the field
    // after the last one found is tried first.
    constexpr size_t N = kRecordFieldCount<T>;
    const auto& names = MemberNames<T>();
    std::array<const boost::json::value*, N> found{};
    size_t next = 0;
    for (const boost::json::key_value_pair& kv : v->get_object()) {
      const std::string_view key = kv.key();
      size_t i = next < N && names[next] == key ? next : FindName(names.data(), N, key);
      if (i < N) {
        found[i] = &kv.value();
        next = i + 1;
      }
    }
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto I) {
      using D = boost::mp11::mp_at_c<RecordFields<T>, I>;
      ReadValue(found[I], out.*D::pointer);
    });
  }
}

}  // namespace json_detail

// Appends the JSON text of a wrapper, list or record to `out`.
template <class W>
void AppendJSON(std::string& out, const W& value) {
  json_detail::TWriter w{out, {}};
  json_detail::WriteValue(w, value);
}

template <class W>
std::string ToJSON(const W& value) {
  std::string out;
  if constexpr (json_detail::ListObject<W>) {
    // Size the text by its first element so that a long list is written without copies.
    if (value.Count() > 1) {
      AppendJSON(out, value.Items().front());
      const size_t estimate = 16 + (out.size() + out.size() / 4 + 8) * value.Items().size();
      out.clear();
      out.reserve(estimate);
    }
  }
  AppendJSON(out, value);
  return out;
}

// Reads a wrapper, list or record; the empty text gives the default value. Throws
// std::runtime_error("Invalid object") when the text does not fit.
template <class W>
W FromJSON(std::string_view text) {
  W result{};
  if (text.empty()) return result;
  boost::json::monotonic_resource arena;  // the parsed tree lives only for this read
  const boost::json::value root = json_detail::Parse(text, &arena);
  json_detail::ReadValue(&root, result);
  return result;
}

}  // namespace vlm
