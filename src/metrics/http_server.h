#pragma once

// The HTTP listener of the metrics and health endpoint: a fixed set of paths,
// each answered by a function, one request per connection.

#include <chrono>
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
  // The whole path, e.g. "/metrics"; a query string is ignored.
  std::string path;
  std::function<HttpAnswer()> answer;
  // Answered away from the connections' loop (a scrape that takes a while),
  // so that the other paths stay quick.
  bool slow = false;
};

class HttpServer {
 public:
  // Listens on `listening` (as ListeningPorts gives it); the error says why
  // it cannot.
  static utils::Result<std::unique_ptr<HttpServer>> Start(const std::string& listening, std::vector<HttpRoute> routes);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // Closes the listener and every connection; no route runs after it.
  void Stop();

  struct Impl;

 private:
  HttpServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace metrics
