#pragma once

// The package's own forgiving conversions; the same behaviour as the general
// utilities, which they forward to.

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/convert.h"

namespace db {

template <class... D>
int64_t Atoi(std::string_view s, D... fallback) {
  return utils::Atoi(s, fallback...);
}

template <class... D>
int64_t Atoi64(std::string_view s, D... fallback) {
  return utils::Atoi64(s, fallback...);
}

template <class... L>
std::string Substr(std::string_view str, int64_t start, L... length) {
  return utils::Substr(str, start, length...);
}

}  // namespace db
