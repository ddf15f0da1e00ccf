#pragma once

// Column values of a statement builder: column name to value, kept in name
// order so that the statement text is the same for the same columns.
//
// A statement has a few dozen columns at most, so they are kept in one sorted
// vector: one allocation for the whole set where a tree took one per column,
// and a copy of the set (a statement tried again) is one more.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/value.h"

namespace db {

class SBValues {
 public:
  SBValues() = default;
  // A column given twice keeps its first value.
  SBValues(std::initializer_list<std::pair<const std::string, Value>> init) {
    m_.reserve(init.size());
    for (const auto& [column, v] : init) {
      auto it = lower(column);
      if (it == m_.end() || it->first != column) m_.emplace(it, column, v);
    }
  }

  // Sets the column's value, replacing an earlier one.
  void Add(std::string column, Value v) {
    if (m_.capacity() == 0) m_.reserve(kRoom);
    auto it = lower(column);
    if (it != m_.end() && it->first == column) {
      it->second = std::move(v);
      return;
    }
    m_.emplace(it, std::move(column), std::move(v));
  }
  void Del(std::string_view column) {
    auto it = find(column);
    if (it != m_.end()) m_.erase(it);
  }
  bool IsExist(std::string_view column) const { return find(column) != m_.end(); }
  // The value, or null when absent.
  Value Get(std::string_view column) const {
    auto it = find(column);
    return it == m_.end() ? Value() : it->second;
  }
  // The getters convert nothing: each gives the value only when it is held as
  // exactly that type (the platform integer being 64 bits wide here).
  std::string GetString(std::string_view column) const { return get<std::string>(column); }
  int64_t GetInt(std::string_view column) const { return get<int64_t>(column); }
  uint64_t GetUint(std::string_view column) const { return get<uint64_t>(column); }
  int64_t GetInt64(std::string_view column) const { return get<int64_t>(column); }

  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }

 private:
  using Entry = std::pair<std::string, Value>;
  // Room taken at the first column: what the service's statements use.
  static constexpr size_t kRoom = 16;

  std::vector<Entry>::iterator lower(std::string_view column) {
    return std::lower_bound(m_.begin(), m_.end(), column,
                            [](const Entry& e, std::string_view c) { return std::string_view(e.first) < c; });
  }
  std::vector<Entry>::const_iterator find(std::string_view column) const {
    auto it = std::lower_bound(m_.begin(), m_.end(), column,
                               [](const Entry& e, std::string_view c) { return std::string_view(e.first) < c; });
    return it != m_.end() && it->first == column ? it : m_.end();
  }
  std::vector<Entry>::iterator find(std::string_view column) {
    auto it = lower(column);
    return it != m_.end() && it->first == column ? it : m_.end();
  }

  template <class T>
  T get(std::string_view column) const {
    auto it = find(column);
    if (it == m_.end()) return T{};
    const T* p = it->second.If<T>();
    return p ? *p : T{};
  }
  std::vector<Entry> m_;
};

}  // namespace db
