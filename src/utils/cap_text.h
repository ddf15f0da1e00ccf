#pragma once

// Outside input shown in log lines and error texts: a message value, a
// document's parse error, a database or peer's error text. Each is cut to a
// bounded length, so that one hostile value cannot make a line of megabytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// The most bytes of one value embedded in an error text or a log line, like
// the data part of the runner's error line.
inline constexpr size_t kShownBytes = 1024;
// The most bytes of a whole error text in a log line: room for a few values
// cut to kShownBytes and the words around them.
inline constexpr size_t kShownErrorBytes = 4 * kShownBytes;

// The text itself when it has at most `limit` bytes; otherwise its first
// `limit` bytes (fewer by up to three when the cut would split a UTF-8
// sequence), then "... (N bytes)" with the whole length.
std::string CapText(std::string_view text, size_t limit = kShownBytes);

}  // namespace utils
