#pragma once

// Plausibility test of resident identity card numbers (GB 11643-1999): region
// code, birth date and the ISO 7064 MOD 11-2 check character; 15-digit numbers
// are converted to the 18-character form first when allowed.

#include <string>
#include <string_view>

namespace utils {

bool IsIDCardWith(std::string_view str, bool allow_len15);

// The flag allowLen15 counts only when exactly one is given; otherwise true.
template <class... B>
bool IsIDCard(std::string_view str, B... allow_len15) {
  bool given[] = {static_cast<bool>(allow_len15)..., true};
  return IsIDCardWith(str, sizeof...(B) == 1 ? given[0] : true);
}

// 18 characters, year from 1900, month 1-12, day 1-31.
bool checkIdcardFormat(std::string_view str);

// The check character of a 17-character body, or empty text for any other length.
std::string idcardVerifyNumber(std::string_view body);

}  // namespace utils
