// Requests to the metrics endpoint's listener, through the real server on a
// loopback socket: each input is sent whole on a new connection, which is
// then half-closed, and the whole answer read. Every answer must be one of
// the listener's own (a route's, or a fixed text), never a piece of the
// request. The request-head reader is also given the input directly.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "metrics/http_request.h"
#include "metrics/http_server.h"

namespace {

metrics::HttpServer* Server() {
  static metrics::HttpServer* s = [] {
    std::vector<metrics::HttpRoute> routes;
    routes.push_back({"/healthz", [] { return metrics::HttpAnswer{200, "text/plain; charset=utf-8", "ok\n"}; }});
    routes.push_back({"/readyz", [] { return metrics::HttpAnswer{503, "text/plain; charset=utf-8", "not ready\n"}; }});
    routes.push_back({"/metrics",
                      [] { return metrics::HttpAnswer{200, "text/plain; version=0.0.4; charset=utf-8", "a 1\n"}; },
                      true});
    auto r = metrics::HttpServer::Start("127.0.0.1:0", std::move(routes));
    if (!r.ok()) std::abort();
    return std::move(r).value().release();
  }();
  return s;
}

// The status lines the listener writes.
bool Known(std::string_view line) {
  for (std::string_view s : {"HTTP/1.1 200 OK", "HTTP/1.1 503 Service Unavailable", "HTTP/1.1 400 Bad Request",
                             "HTTP/1.1 404 Not Found", "HTTP/1.1 405 Method Not Allowed",
                             "HTTP/1.1 431 Request Header Fields Too Large"}) {
    if (line == s) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const metrics::HttpRequest req = metrics::ParseHttpHead(in);
  if (req.status == 0 && (req.path.empty() || req.path[0] != '/')) std::abort();
  (void)metrics::HeadComplete(in);

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Server()->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  size_t sent = 0;
  // libFuzzer's watchdog alarm interrupts system calls now and then.
  while (sent < size) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server answered early and closed
    sent += static_cast<size_t>(n);
  }
  (void)shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) std::abort();  // the listener must answer or close
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  // Reset, not closed: a closed connection's port would wait in TIME_WAIT,
  // and a few seconds of runs would use every port up.
  const linger reset{1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  // A connection closed before a whole head came gets no answer.
  if (answer.empty()) return 0;
  if (!Known(answer.substr(0, answer.find("\r\n")))) std::abort();
  if (answer.find("\r\n\r\n") == std::string::npos || answer.size() > 512) std::abort();
  return 0;
}
