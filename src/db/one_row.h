#pragma once

// One result row as column name to text, and a result as a list of rows.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/convert.h"

namespace db {

class OneRow {
 public:
  // True when the query returned the column, also when its value was NULL.
  bool Exist(std::string_view column) const { return m_.find(column) != m_.end(); }
  // The text; empty when NULL or absent.
  std::string Get(std::string_view column) const {
    auto it = m_.find(column);
    return it == m_.end() ? std::string() : it->second;
  }
  // The base-10 value; 0 when absent or not a number.
  int64_t GetInt(std::string_view column) const { return utils::Atoi(Get(column)); }
  int64_t GetInt64(std::string_view column) const { return utils::Atoi64(Get(column)); }
  void Set(std::string column, std::string text) { m_[std::move(column)] = std::move(text); }

  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  const std::map<std::string, std::string, std::less<>>& map() const { return m_; }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }

 private:
  std::map<std::string, std::string, std::less<>> m_;
};

using Results = std::vector<OneRow>;

}  // namespace db
