#pragma once

// The reading of an HTTP request's head for the endpoint's listener (see
// http_server.h): where the head ends, and what its request line asks.

#include <cstddef>
#include <string>
#include <string_view>

namespace metrics {

// Whether `in` holds a whole head (a blank line ends it: CRLF CRLF, or bare
// LFs); the search starts at `from`, where the bytes before it were already
// searched.
bool HeadComplete(std::string_view in, size_t from = 0);

struct HttpRequest {
  // 0: a GET or HEAD to `path`; else the status of the fixed answer (400: the
  // request line does not read, 405: another method).
  int status = 0;
  bool head = false;  // HEAD: the answer without its body
  std::string path;   // the target up to '?' or '#'
};

// The request line of `head` (its first line; empty lines before it are
// skipped): "METHOD SP TARGET SP HTTP/1.x". The headers are not looked at.
HttpRequest ParseHttpHead(std::string_view head);

}  // namespace metrics
