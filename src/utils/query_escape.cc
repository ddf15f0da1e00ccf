/*
 * Percent-encodes text byte by byte for a URL query, with a space as "+"; QueryEscape wraps the
 * appending form in a new string.
 */
#include "utils/query_escape.h"

namespace utils {

void AppendQueryEscaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // A multi-byte character takes one escape per byte: "é" in UTF-8 (C3 A9) becomes "%C3%A9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQueryEscaped(out, s);
  return out;
}

}  // namespace utils
