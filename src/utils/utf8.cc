/*
 * Turns UTF-8 bytes into code points and back, and checks or repairs text. Decoding, checking and
 * repairing share one recogniser, which gives a sequence's length or 0, so they agree on what is
 * well formed. They differ in how they answer a 0: a replacement code point, an early false, or
 * the replacement's three bytes in the output.
 */
#include "utils/utf8.h"

namespace utils {
namespace {

// Length of the well-formed sequence at p[i] (its code point in *c), or 0.
size_t SequenceAt(const unsigned char* p, size_t n, size_t i, char32_t* c) {
  unsigned char b = p[i];
  if (b < 0x80) {
    *c = b;
    return 1;
  }
  size_t len = 0;
  char32_t v = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, v = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, v = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, v = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Tested before the continuation bytes are read, so a lead byte near the end of the text never
  // causes a read past n.
  if (i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i + k] & 0x3F);
  }
  // The smallest value allowed for the length rejects overlong forms: C0 80 decodes to 0, which is
  // below 0x80.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *c = v;
  return len;
}

}  // namespace

std::vector<char32_t> DecodeUtf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t len = SequenceAt(p, s.size(), i, &c);
    out.push_back(len ? c : 0xFFFD);
    // A bad sequence skips one byte only, since the next may start a good one: E2 82 41 gives
    // U+FFFD twice, then A.
    i += len ? len : 1;
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    if (p[i] < 0x80) {  // ASCII, most of every message: one byte, one character
      ++i;
      continue;
    }
    char32_t c;
    size_t len = SequenceAt(p, s.size(), i, &c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t len = SequenceAt(p, s.size(), i, &c);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      AppendUtf8(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

// Picks the shortest form by range: U+20AC takes the three-byte branch and gives E2 82 AC. The
// value is not checked, so the caller must pass a valid code point.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string EncodeUtf8(const char32_t* begin, const char32_t* end) {
  std::string out;
  out.reserve(end - begin);
  for (const char32_t* c = begin; c < end; ++c) AppendUtf8(out, *c);
  return out;
}

}  // namespace utils
