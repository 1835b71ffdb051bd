// Walking the described fields of a record in declaration order (inherited fields
// first), for code that maps records to other forms (JSON, SQL columns, grid columns).
#pragma once

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

namespace vlm {

template <class T>
using RecordFields = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
inline constexpr size_t kRecordFieldCount = boost::mp11::mp_size<RecordFields<T>>::value;

// fn(name, field) for every field of rec; name is a const char*.
template <class T, class Fn>
void ForEachField(T& rec, Fn&& fn) {
  boost::mp11::mp_for_each<RecordFields<std::remove_const_t<T>>>([&](auto D) { fn(D.name, rec.*D.pointer); });
}

// fn(descriptor) for every field of T (D.name, D.pointer), without an object.
template <class T, class Fn>
void ForEachFieldDescriptor(Fn&& fn) {
  boost::mp11::mp_for_each<RecordFields<T>>(fn);
}

}  // namespace vlm
