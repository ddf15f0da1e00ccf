#include "metrics/http_server.h"

#include <CivetServer.h>

#include <exception>

namespace metrics {

namespace {

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

void Reply(mg_connection* conn, const HttpAnswer& a) {
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n",
            a.status, Reason(a.status), a.type.c_str(), a.body.size());
  mg_write(conn, a.body.data(), a.body.size());
}

class Handler : public CivetHandler {
 public:
  explicit Handler(std::function<HttpAnswer()> f) : f_(std::move(f)) {}
  bool handleGet(CivetServer*, mg_connection* conn) override {
    try {
      Reply(conn, f_());
    } catch (const std::exception& e) {
      Reply(conn, HttpAnswer{500, "text/plain; charset=utf-8", std::string(e.what()) + "\n"});
    }
    return true;
  }

 private:
  std::function<HttpAnswer()> f_;
};

}  // namespace

struct HttpServer::Impl {
  std::unique_ptr<CivetServer> civet;
  std::vector<std::unique_ptr<Handler>> handlers;
};

utils::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const std::string& listening,
                                                             std::vector<HttpRoute> routes) {
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->impl_ = std::make_unique<Impl>();
  try {
    // A few threads: scrapes and probes are short and seldom.
    std::vector<std::string> opts{"listening_ports", listening, "num_threads", "4", "request_timeout_ms", "10000",
                                  "enable_keep_alive", "no"};
    s->impl_->civet = std::make_unique<CivetServer>(opts);
  } catch (const std::exception& e) {
    return utils::Status::Unavailable(e.what());
  }
  for (auto& r : routes) {
    auto h = std::make_unique<Handler>(std::move(r.answer));
    s->impl_->civet->addHandler(r.path + "$", h.get());
    s->impl_->handlers.push_back(std::move(h));
  }
  const std::vector<int> ports = s->impl_->civet->getListeningPorts();
  s->port_ = ports.empty() ? 0 : ports.front();
  return s;
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  if (impl_ && impl_->civet) impl_->civet->close();
}

}  // namespace metrics
