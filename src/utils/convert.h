#pragma once

// Forgiving conversions: a text that is not a number gives the fallback (the
// first one when given) or 0, never an error.

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// The whole text as base-10: optional "+" or "-", then digits, nothing else;
// the value must fit in 64 signed bits (no saturation).
template <class... D>
int64_t Atoi64(std::string_view s, D... fallback);
int64_t Atoi64Or(std::string_view s, int64_t fallback);
bool ParseInt64(std::string_view s, int64_t* out);

template <class... D>
int64_t Atoi64(std::string_view s, D... fallback) {
  int64_t first[] = {static_cast<int64_t>(fallback)..., 0};
  return Atoi64Or(s, first[0]);
}

// The platform integer is 64 bits wide here, so Atoi is Atoi64.
template <class... D>
int64_t Atoi(std::string_view s, D... fallback) {
  return Atoi64(s, fallback...);
}

// Atoi64 without a fallback, taken as unsigned: "-1" gives the largest value.
uint64_t AtoUi(std::string_view s);

std::string Itoa(int64_t i);
std::string I64toA(int64_t i);

// Characters, not bytes: the text is read as UTF-8 (each byte of an invalid
// sequence is one U+FFFD). A negative start counts from the end; a negative
// length takes the characters before the start (the last ones when start is
// 0); the length counts only when exactly one is given.
template <class... L>
std::string Substr(std::string_view str, int64_t start, L... length);
std::string SubstrChars(std::string_view str, int64_t start, int64_t length);

template <class... L>
std::string Substr(std::string_view str, int64_t start, L... length) {
  int64_t given[] = {static_cast<int64_t>(length)..., 0};
  return SubstrChars(str, start, sizeof...(L) == 1 ? given[0] : 0);
}

}  // namespace utils
