/*
 * Finds the end of a request's head and reads its first line into a status, a HEAD flag and a
 * path. HeadComplete can be called again as bytes arrive; once it says yes, ParseHttpHead cuts the
 * line at its first two spaces and checks the parts in turn, returning at the first that fails.
 */
#include "metrics/http_request.h"

namespace metrics {

namespace {

// RFC 9110's token characters, of which a method is made.
bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// A target's visible characters: no blanks, no controls, no bytes above 0x7e.
bool TargetChar(char c) { return c > 0x20 && c < 0x7f; }

}  // namespace

// Looks back up to two bytes before `from`, so a blank line split between two reads is still
// found.
bool HeadComplete(std::string_view in, size_t from) {
  for (size_t i = from; i < in.size(); ++i) {
    if (in[i] != '\n') continue;
    if (i >= 1 && in[i - 1] == '\n') return true;
    if (i >= 2 && in[i - 1] == '\r' && in[i - 2] == '\n') return true;
  }
  return false;
}

HttpRequest ParseHttpHead(std::string_view head) {
  HttpRequest r;
  while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) head.remove_prefix(1);
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Stands until every check has passed, so each early return below means 400.
  r.status = 400;
  if (sp2 == std::string_view::npos) return r;
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  // Set before the checks, so a HEAD refused by one of them is still answered without a body.
  r.head = method == "HEAD";
  if (method.empty() || target.empty()) return r;
  for (char c : method) {
    if (!TokenChar(c)) return r;
  }
  for (char c : target) {
    if (!TargetChar(c)) return r;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return r;
  // The absolute form ("http://host/path") names the path after the host.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      const size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  if (target.front() != '/') return r;
  // Comes after the syntax checks: a well-formed POST gets 405, a malformed one 400.
  if (method != "GET" && method != "HEAD") {
    r.status = 405;
    return r;
  }
  r.status = 0;
  r.path = std::string(target.substr(0, target.find_first_of("?#")));
  return r;
}

}  // namespace metrics
