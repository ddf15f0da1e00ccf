#pragma once

// Column values of a statement builder: column name to value, kept in name
// order so that the statement text is the same for the same columns.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "db/value.h"

namespace db {

class SBValues {
 public:
  SBValues() = default;
  SBValues(std::initializer_list<std::pair<const std::string, Value>> init) : m_(init) {}

  void Add(std::string column, Value v) { m_[std::move(column)] = std::move(v); }
  void Del(std::string_view column) {
    auto it = m_.find(column);
    if (it != m_.end()) m_.erase(it);
  }
  bool IsExist(std::string_view column) const { return m_.find(column) != m_.end(); }
  // The value, or null when absent.
  Value Get(std::string_view column) const {
    auto it = m_.find(column);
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
  template <class T>
  T get(std::string_view column) const {
    auto it = m_.find(column);
    if (it == m_.end()) return T{};
    const T* p = it->second.If<T>();
    return p ? *p : T{};
  }
  std::map<std::string, Value, std::less<>> m_;
};

}  // namespace db
