// The two generic carriers of records: one record (`TBaseClassRecord<T>`, member
// `Item`) and an ordered list (`TBaseClassObject<T>`, member `FItems`).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vlm {

inline constexpr const char* kIndexTooLowFormat = "Index {} too low (lowest is {})";
inline constexpr const char* kIndexTooHighFormat = "Index {} too high (highest is {})";

// Raises the index errors of the lists (std::runtime_error) when Index is outside 0..Count-1.
void CheckListIndex(int Index, int Count);

template <class T>
class TBaseClassRecord {
 public:
  using RecordType = T;
  T Item{};
  friend bool operator==(const TBaseClassRecord&, const TBaseClassRecord&) = default;
};

template <class T>
class TBaseClassObject {
 public:
  using ElementType = T;

  void Add(const T& aItem) { FItems.push_back(aItem); }
  void Add(T&& aItem) { FItems.push_back(std::move(aItem)); }
  T Get(int Index) const {
    CheckListIndex(Index, Count());
    return FItems[static_cast<size_t>(Index)];
  }
  const T& operator[](int Index) const {
    CheckListIndex(Index, Count());
    return FItems[static_cast<size_t>(Index)];
  }
  void Delete(int Index) {
    CheckListIndex(Index, Count());
    FItems.erase(FItems.begin() + Index);
  }
  int Count() const { return static_cast<int>(FItems.size()); }
  void Clear() { FItems.clear(); }
  void Reserve(size_t n) { FItems.reserve(n); }

  // Direct access for code that walks or fills the whole list.
  const std::vector<T>& Items() const { return FItems; }
  std::vector<T>& Items() { return FItems; }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  friend bool operator==(const TBaseClassObject&, const TBaseClassObject&) = default;

 protected:
  std::vector<T> FItems;
};

}  // namespace vlm
