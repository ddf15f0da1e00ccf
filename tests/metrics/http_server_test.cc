// The endpoint's HTTP listener on a real socket: the answers to requests
// that read and to those that do not (fixed texts, never a piece of the
// request), HEAD, the head's deadline, the bound on connections, and probes
// answered while a crowd of idle connections is held and while a slow route
// works.

#include "metrics/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/http_request.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;

// Drives a metrics HTTP server over loopback sockets and compares its raw answers byte for byte.
// The helpers connect, send a request and read until the server closes, while the fixture starts
// the server with four routes on a port the kernel picks. The metrics route blocks while a flag is
// held, and the flag and a run counter are shared between the test thread and the route under one
// mutex and condition variable. The last tests need no fixture: they check failures to bind and
// where a request head ends.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends on `fd` until it closes, or what came by
// `timeout`.
std::string ReadAll(int fd, std::chrono::milliseconds timeout = 10s) {
  std::string out;
  // The deadline is fixed once and each poll gets only what is left of it, so a server that
  // trickles bytes cannot stretch the wait beyond `timeout`.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A close (0) and an error such as a reset (-1) both end the read with what came before. The
    // caller cannot tell them, or a timeout, apart.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One request on a new connection: the whole answer.
std::string Exchange(int port, const std::string& request) {
  const int fd = Connect(port);
  // An empty string equals none of the expected answers, so a failed connect shows up as a
  // mismatch in the caller's comparison.
  if (fd < 0) return "";
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = ReadAll(fd);
  close(fd);
  return out;
}

// Content-Length counts `body` even when `head_only` leaves it out: "ok\n" with `head_only` gives
// a length of 3 and nothing after the blank line. `extra` must be whole header lines, each with
// its own CRLF, and lands between Content-Length and Cache-Control.
std::string Answer(int status, const std::string& reason, const std::string& body, bool head_only = false,
                   const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "Cache-Control: no-store\r\nConnection: close\r\n\r\n" + (head_only ? "" : body);
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpOptions options = {}) {
    std::vector<HttpRoute> routes;
    routes.push_back({"/healthz", [] { return HttpAnswer{200, "text/plain; charset=utf-8", "ok\n"}; }});
    routes.push_back({"/readyz", [] { return HttpAnswer{503, "text/plain; charset=utf-8", "not ready: x\n"}; }});
    // The exception's text must not reach the client; the table of cases expects only the fixed
    // 500 answer.
    routes.push_back({"/throws", []() -> HttpAnswer { throw std::runtime_error("secret detail"); }});
    routes.push_back({"/metrics",
                      [this] {
                        // The route counts its run and wakes a test waiting for that count, then
                        // blocks while `hold_` is set. The wait releases `mu_`, so the test can
                        // still read `runs_` and clear `hold_`.
                        std::unique_lock<std::mutex> lock(mu_);
                        ++runs_;
                        cv_.notify_all();
                        cv_.wait(lock, [this] { return !hold_; });
                        return HttpAnswer{200, "text/plain; version=0.0.4; charset=utf-8", "a_total 1\n"};
                      },
                      true});
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide;
    // `port()` then tells which one it was.
    auto s = HttpServer::Start("127.0.0.1:0", std::move(routes), options);
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(s).value();
    port_ = server_->port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    {
      // A test that ends early through an ASSERT may leave `hold_` set, and a route waiting on it
      // would not return. It is therefore released before the server is stopped.
      std::lock_guard<std::mutex> lock(mu_);
      hold_ = false;
      cv_.notify_all();
    }
    if (server_) server_->Stop();
  }

  // Declared before `mu_` and `cv_`, so destroyed after them. The metrics route uses both, which
  // is why TearDown stops the server while they still exist.
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  // Runs of the metrics route that have begun, not requests answered; guarded by `mu_`, as is
  // `hold_`.
  int runs_ = 0;
};

TEST_F(HttpServerTest, AnswersRoutesAndFixedTextsForTheRest) {
  Start();
  // Built by hand because the content type differs from the one Answer writes. The length 10 is
  // that of "a_total 1\n", and the HEAD case expects this same text without the body.
  const std::string metrics_ok =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 10\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  const std::string bad = Answer(400, "Bad Request", "bad request\n");
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", Answer(200, "OK", "ok\n")},
      {"GET /healthz HTTP/1.0\n\n", Answer(200, "OK", "ok\n")},
      {"\r\nGET /healthz?probe=1 HTTP/1.1\r\n\r\n", Answer(200, "OK", "ok\n")},
      {"GET http://host:1/healthz HTTP/1.1\r\n\r\n", Answer(200, "OK", "ok\n")},
      {"GET /readyz HTTP/1.1\r\n\r\n", Answer(503, "Service Unavailable", "not ready: x\n")},
      {"GET /metrics HTTP/1.1\r\n\r\n", metrics_ok + "a_total 1\n"},
      // HEAD: the same status and headers, no body.
      {"HEAD /healthz HTTP/1.1\r\n\r\n", Answer(200, "OK", "ok\n", true)},
      {"HEAD /readyz HTTP/1.1\r\n\r\n", Answer(503, "Service Unavailable", "not ready: x\n", true)},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", metrics_ok},
      {"HEAD /nothing HTTP/1.1\r\n\r\n", Answer(404, "Not Found", "not found\n", true)},
      {"GET /nothing HTTP/1.1\r\n\r\n", Answer(404, "Not Found", "not found\n")},
      {"GET /healthz/ HTTP/1.1\r\n\r\n", Answer(404, "Not Found", "not found\n")},
      {"POST /healthz HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       Answer(405, "Method Not Allowed", "method not allowed\n", false, "Allow: GET, HEAD\r\n")},
      {"GET /throws HTTP/1.1\r\n\r\n", Answer(500, "Internal Server Error", "internal error\n")},
      // The version field is never echoed, header lines in it or not.
      {"GET /healthz HTTP/HTTP/1.1 200 OK\r\nSet-Cookie: injected=1\r\n\r\n", bad},
      {"GET /healthz HTTP/2.0\r\n\r\n", bad},
      {"GET /healthz\r\n\r\n", bad},
      {"GET  /healthz HTTP/1.1\r\n\r\n", bad},
      {"GET /heal\x01thz HTTP/1.1\r\n\r\n", bad},
      {"G(T /healthz HTTP/1.1\r\n\r\n", bad},
      {"GET healthz HTTP/1.1\r\n\r\n", bad},
      {"\r\n\r\n", bad},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
       Answer(431, "Request Header Fields Too Large", "request header too large\n")},
  };
  for (const Case& c : cases) {
    // The request is cut to 80 characters in the failure message, as one case has a path of over
    // 9000.
    EXPECT_EQ(Exchange(port_, c.request), c.answer) << c.request.substr(0, 80);
  }
}

TEST_F(HttpServerTest, AHeadThatDoesNotComeInTimeIsClosed) {
  HttpOptions o;
  o.header_timeout = 300ms;
  Start(o);
  const int idle = Connect(port_);
  const int slow = Connect(port_);
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  // A head sent a byte at a time does not push the deadline.
  const auto start = std::chrono::steady_clock::now();
  std::string sent;
  // These 29 bytes at 20 ms each take about 580 ms, well past the 300 ms deadline, and no blank
  // line ever completes the head.
  for (const char c : std::string("GET /healthz HTTP/1.1\r\nX: y\r\n")) {
    if (send(slow, &c, 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ReadAll(idle), Answer(408, "Request Timeout", "request timeout\n"));
  const std::string got = ReadAll(slow);
  // Bytes sent after the server has closed can draw a reset, which may discard the 408 before it
  // is read, so an empty result is accepted too.
  EXPECT_TRUE(got.empty() || got == Answer(408, "Request Timeout", "request timeout\n")) << got;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  close(idle);
  close(slow);
  EXPECT_EQ(Exchange(port_, "GET /healthz HTTP/1.1\r\n\r\n"), Answer(200, "OK", "ok\n"));
}

// A crowd of connections that send the start of a request and nothing more:
// probes are still answered, and at the bound the oldest of the crowd go.
TEST_F(HttpServerTest, ProbesAreAnsweredWhileACrowdOfIdleConnectionsIsHeld) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Both ends of each connection live in this process, so a held one costs two descriptors. With a
  // limit of 1024 the crowd is 341 and the bound 170, about 511 descriptors in all.
  const size_t crowd = std::min<size_t>(600, files.rlim_cur / 3);
  HttpOptions o;
  // Long enough that the deadline plays no part: connections closed here were closed because of
  // the bound.
  o.header_timeout = 60s;
  o.max_connections = crowd / 2;
  Start(o);
  std::vector<int> fds;
  for (size_t i = 0; i < crowd; ++i) {
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL), 23);
    fds.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) {
    const char* path = i % 2 == 0 ? "/healthz" : "/metrics";
    const std::string got = Exchange(port_, std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << path << " " << i;
  }
  // Beyond the bound the oldest were closed (without an answer), the
  // newest are still held.
  size_t closed = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    pollfd p{fds[i], POLLIN, 0};
    // No answer is expected on these sockets, so becoming readable means closed. The oldest
    // quarter gets up to 5 s each for the close to arrive; the rest are only looked at. With a
    // crowd of 600, the first 150 must have ended and the last 10 must not.
    const bool ended = poll(&p, 1, i < crowd / 4 ? 5000 : 0) == 1;
    if (i < crowd / 4) {
      EXPECT_TRUE(ended) << i;
    }
    if (i + 10 >= fds.size()) {
      EXPECT_FALSE(ended) << i;
    }
    closed += ended ? 1 : 0;
  }
  EXPECT_GE(closed, crowd / 2);
  for (int fd : fds) close(fd);
}

// A slow route does not hold the others; the scrapes that come while it
// works are all served by its next run.
TEST_F(HttpServerTest, ASlowRouteHoldsNeitherTheProbesNorManyRuns) {
  Start();
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  std::vector<int> scrapes;
  auto scrape = [&] {
    const int fd = Connect(port_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(send(fd, "GET /metrics HTTP/1.1\r\n\r\n", 25, MSG_NOSIGNAL), 25);
    scrapes.push_back(fd);
  };
  scrape();
  {
    // The first run must be under way before more scrapes are sent, otherwise they could share it
    // and the final count would not be 2.
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [this] { return runs_ == 1; }));
  }
  for (int i = 0; i < 5; ++i) scrape();
  EXPECT_EQ(Exchange(port_, "GET /healthz HTTP/1.1\r\n\r\n"), Answer(200, "OK", "ok\n"));
  EXPECT_EQ(Exchange(port_, "HEAD /readyz HTTP/1.0\r\n\r\n"), Answer(503, "Service Unavailable", "not ready: x\n", true));
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  for (int fd : scrapes) {
    const std::string got = ReadAll(fd);
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(got.substr(got.size() - 10), "a_total 1\n");
    close(fd);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Six scrapes, two runs: the first served the one that started it, the second the five that came
  // while it was held.
  EXPECT_EQ(runs_, 2);
}

TEST(HttpServerStartTest, AnAddressInUseOrNotAnAddressIsAnError) {
  // `first` stays in scope, and so keeps its port bound, while `second` tries the same address.
  auto first = HttpServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(first.ok());
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = HttpServer::Start(taken, {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "cannot bind to " + taken + ": Address already in use");
  EXPECT_FALSE(HttpServer::Start("nowhere:80", {}).ok());
  auto v6 = HttpServer::Start("[::1]:0", {});
  // A host without IPv6 may refuse this address, so the port is checked only if the start
  // succeeded.
  if (v6.ok()) {
    EXPECT_GT((*v6)->port(), 0);
  }
}

// The head ends at an empty line, whether its lines end in CRLF, a bare LF or a mix. A final CR
// without its LF is not yet the end.
TEST(HttpRequestTest, HeadEnds) {
  EXPECT_FALSE(HeadComplete("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(HeadComplete("GET / HTTP/1.1\r\nA: b\r\n\r"));
  EXPECT_TRUE(HeadComplete("GET / HTTP/1.1\r\nA: b\r\n\r\n"));
  EXPECT_TRUE(HeadComplete("GET / HTTP/1.1\n\n"));
  EXPECT_TRUE(HeadComplete("GET / HTTP/1.1\r\n\n"));
}

}  // namespace
}  // namespace metrics
