#pragma once

// The HTTP listener of the metrics and health endpoint: a fixed set of paths,
// each answered by a function, one request per connection (every answer
// says "Connection: close").
//
// One thread serves every connection through epoll, so that a connection
// that is slow or idle costs a descriptor and a small buffer, never a
// thread: a request's head (request line and headers) must arrive within
// `header_timeout` of the connection, whole, at most `max_head` bytes; an
// answer must be taken by the client within `write_timeout`. At
// `max_connections` open connections, a new one closes the oldest that is
// not being answered (or, if every one is, the oldest of all), so that a
// probe always gets in: what an idle crowd can do is to be closed early.
//
// GET and HEAD only (HEAD: the same status and headers, no body); the
// request's path is the target up to '?'. The answers to what is not a
// route are fixed texts, never a piece of the request: 400 for a request
// line that does not read, 404 for another path, 405 for another method,
// 408 when the head does not come in time, 431 for a head too large, 500
// when a route throws.
//
// A route marked slow (a scrape of every series) runs on a thread of its
// own, away from the loop: the other paths answer while it works. Requests
// for it that arrive while it runs wait for its next run, which serves all
// of them at once: a crowd of scrapes costs one run at a time.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/status.h"

namespace metrics {

struct HttpAnswer {
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
};

struct HttpRoute {
  // The whole path, e.g. "/metrics".
  std::string path;
  std::function<HttpAnswer()> answer;
  // Answered away from the connections' loop (see above).
  bool slow = false;
};

struct HttpOptions {
  std::chrono::milliseconds header_timeout{3000};
  std::chrono::milliseconds write_timeout{10000};
  // Also at most half the process's open-file limit.
  size_t max_connections = 2048;
  size_t max_head = 8192;
};

class HttpServer {
 public:
  // Listens on `listening` (as ListeningPorts gives it: "port",
  // "a.b.c.d:port" or "[v6]:port"); the error says why it cannot.
  static utils::Result<std::unique_ptr<HttpServer>> Start(const std::string& listening, std::vector<HttpRoute> routes,
                                                          const HttpOptions& options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // Closes the listener and every connection; no route runs after it
  // returns (a slow route that is running is waited for).
  void Stop();

  struct Impl;

 private:
  HttpServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace metrics
