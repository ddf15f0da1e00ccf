#pragma once

#include <string>
#include <string_view>

namespace utils {

// URL query escaping: letters, digits and -_.~ stay, a blank becomes "+",
// every other byte "%XX" in upper-case hex.
std::string QueryEscape(std::string_view s);
void AppendQueryEscaped(std::string& out, std::string_view s);

}  // namespace utils
