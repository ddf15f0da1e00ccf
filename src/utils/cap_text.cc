#include "utils/cap_text.h"

#include <charconv>

namespace utils {

std::string CapText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // A continuation byte at the cut means a sequence starts before it: end the
  // text before that sequence, so that what is shown stays whole characters.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  std::string out;
  out.reserve(cut + 32);
  out.append(text.substr(0, cut));
  out.append("... (");
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, text.size());
  out.append(digits, r.ptr);
  out.append(" bytes)");
  return out;
}

}  // namespace utils
