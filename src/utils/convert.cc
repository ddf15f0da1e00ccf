/*
 * Turns text into integers and back, and cuts substrings by character. The number readers all go
 * through ParseInt64, which alone decides what is valid; Atoi64Or only swaps in the fallback.
 * SubstrChars decodes to code points, settles start and end there, then encodes that range again.
 */
#include "utils/convert.h"

#include <charconv>
#include <vector>

#include "utils/utf8.h"

namespace utils {

bool ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
    // from_chars takes no "+", and "+-5" must not pass.
    if (digits.empty() || digits[0] == '-') return false;
  }
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // The error code covers missing digits and values out of range; the pointer check catches "12x",
  // where parsing stops early without an error.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  if (digits[0] == '-' && digits.size() == 1) return false;
  *out = v;
  return true;
}

int64_t Atoi64Or(std::string_view s, int64_t fallback) {
  int64_t v;
  return ParseInt64(s, &v) ? v : fallback;
}

uint64_t AtoUi(std::string_view s) { return static_cast<uint64_t>(Atoi64Or(s, 0)); }

std::string Itoa(int64_t i) { return std::to_string(i); }
std::string I64toA(int64_t i) { return std::to_string(i); }

std::string SubstrChars(std::string_view str, int64_t start, int64_t length) {
  std::vector<char32_t> chars = DecodeUtf8(str);
  const int64_t n = static_cast<int64_t>(chars.size());
  if (start > n) return std::string();
  // Compared so that no position or length, however extreme, overflows:
  // start and end stay within 0..n.
  if (start < 0) start = (start <= -n) ? 0 : n + start;
  int64_t end = n;
  if (length > 0) {
    end = length < n - start ? start + length : n;
  } else if (length < 0) {
    end = start == 0 ? n : start;
    // For "abcdef" with start -2 and length -3, start has become 4, so end is 4 and start 1:
    // "bcd". A length reaching past the front clips to 0.
    start = length <= -end ? 0 : end + length;
  }
  return EncodeUtf8(chars.data() + start, chars.data() + end);
}

}  // namespace utils
