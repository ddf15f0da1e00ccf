/*
 * Judges whether a text could be an identity card number by its length, characters and region
 * prefix, then by its date and check character. A 15-character number is rebuilt in the
 * 18-character form when the caller allows it, so both forms end in the same last tests. Nothing
 * is looked up, so a pass says only that the number is consistent in itself.
 */
#include "utils/verifier.h"

#include <array>

#include "utils/convert.h"

namespace utils {
namespace {

constexpr std::array<int, 35> kRegionCodes = {11, 12, 13, 14, 15, 21, 22, 23, 31, 32, 33, 34,
                                              35, 36, 37, 41, 42, 43, 44, 45, 46, 50, 51, 52,
                                              53, 54, 61, 62, 63, 64, 65, 71, 81, 82, 91};
constexpr std::array<int, 17> kWeights = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
constexpr const char* kCheckChars = "10X98765432";

bool IsDigitOrX(char c) { return (c >= '0' && c <= '9') || c == 'x' || c == 'X'; }

bool IsRegionCode(int code) {
  for (int c : kRegionCodes) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

// Weighs each digit by its position and uses the sum modulo 11 as an index into kCheckChars: a sum
// of 167 leaves 2, which picks X.
std::string idcardVerifyNumber(std::string_view body) {
  if (body.size() != 17) return std::string();
  int sum = 0;
  for (size_t i = 0; i < 17; ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') sum += (c - '0') * kWeights[i];
  }
  return std::string(1, kCheckChars[sum % 11]);
}

bool checkIdcardFormat(std::string_view str) {
  if (str.size() != 18) return false;
  int64_t year = Atoi(str.substr(6, 4));
  int64_t month = Atoi(str.substr(10, 2));
  int64_t day = Atoi(str.substr(12, 2));
  return year >= 1900 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool IsIDCardWith(std::string_view str, bool allow_len15) {
  if (str.size() != 15 && str.size() != 18) return false;
  for (char c : str) {
    if (!IsDigitOrX(c)) return false;
  }
  if (!IsRegionCode(static_cast<int>(Atoi(str.substr(0, 2))))) return false;
  std::string number(str);
  if (str.size() == 15 && allow_len15) {
    std::string_view seq = str.substr(12, 3);
    bool old_century = seq == "996" || seq == "997" || seq == "998" || seq == "999";
    std::string body;
    body.append(str.substr(0, 6)).append(old_century ? "18" : "19").append(str.substr(6, 9));
    number = body + idcardVerifyNumber(body);
  }
  // A 15-character number that was not converted fails here on its length, which also guarantees
  // that number[17] below exists.
  if (!checkIdcardFormat(number)) return false;
  char last = number[17];
  if (last == 'x') last = 'X';
  return idcardVerifyNumber(std::string_view(number).substr(0, 17)) == std::string(1, last);
}

}  // namespace utils
