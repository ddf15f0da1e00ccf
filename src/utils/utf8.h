#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utils {

// UTF-8 to code points; every byte of an invalid or truncated sequence (and of
// an overlong form or a surrogate) becomes one U+FFFD.
std::vector<char32_t> DecodeUtf8(std::string_view s);
std::string EncodeUtf8(const char32_t* begin, const char32_t* end);
void AppendUtf8(std::string& out, char32_t c);

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view s);
// The text with every byte of an invalid sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace utils
