#pragma once

// The order of column names in rows and column sets: that of std::string.

#include <string_view>

namespace db {

// Negative, zero or positive as a sorts before, with or after b. The first
// bytes, which mostly differ, are compared without a call.
inline int CompareNames(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  }
  return a.compare(b);
}

}  // namespace db
