#include "metrics/http_server.h"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <thread>

#include "metrics/http_request.h"
#include "utils/format.h"
#include "utils/mutex.h"

namespace metrics {

namespace {

using Clock = std::chrono::steady_clock;

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// The fixed answers to what is not a route.
HttpAnswer Fixed(int status) {
  switch (status) {
    case 400: return {400, "text/plain; charset=utf-8", "bad request\n"};
    case 404: return {404, "text/plain; charset=utf-8", "not found\n"};
    case 405: return {405, "text/plain; charset=utf-8", "method not allowed\n"};
    case 408: return {408, "text/plain; charset=utf-8", "request timeout\n"};
    case 431: return {431, "text/plain; charset=utf-8", "request header too large\n"};
    default: return {500, "text/plain; charset=utf-8", "internal error\n"};
  }
}

// A route's answer; a route that throws answers 500 with the fixed text.
HttpAnswer Run(const HttpRoute& r) {
  try {
    return r.answer();
  } catch (...) {
    return Fixed(500);
  }
}

// The status line and headers of an answer whose body has `length` bytes.
std::string Head(int status, const std::string& type, size_t length) {
  std::string h = utils::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n", status,
                                 Reason(status), type, length);
  if (status == 405) h += "Allow: GET, HEAD\r\n";
  h += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  return h;
}

utils::Status Errno(const std::string& what, int e) {
  return utils::Status::Unavailable(utils::Sprintf("%s: %s", what, std::string_view(std::strerror(e))));
}

// "port", "a.b.c.d:port" or "[v6]:port" as an address to bind.
bool ParseListening(const std::string& text, sockaddr_storage* out, socklen_t* len) {
  std::memset(out, 0, sizeof *out);
  const size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int p = std::stoi(port);
  if (p > 65535) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(p));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) != 1) return false;
    *len = sizeof *a;
    return true;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(out);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(p));
  if (host.empty()) {
    a->sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
    return false;
  }
  *len = sizeof *a;
  return true;
}

// epoll's tags for the two descriptors that are not connections; a
// connection's tag is its number, from 2 on, in the order of acceptance.
constexpr uint64_t kListener = 0;
constexpr uint64_t kWake = 1;

}  // namespace

struct HttpServer::Impl {
  HttpOptions options;
  std::vector<HttpRoute> routes;
  int listener = -1;
  int epoll = -1;
  int wake = -1;  // an eventfd: a slow answer is ready, or the stop
  std::thread loop;
  std::thread slow;
  bool stopped = false;

  // ---- shared between the loop and the slow routes' thread
  utils::Mutex mu;
  utils::CondVar cv;
  bool stop GUARDED_BY(mu) = false;
  std::deque<size_t> asked GUARDED_BY(mu);                         // routes to run
  std::vector<std::pair<size_t, HttpAnswer>> done GUARDED_BY(mu);  // their answers
  std::atomic<bool> stop_loop{false};

  // ---- the loop's own
  enum class Phase { kReading, kWaiting, kWriting, kDraining };
  struct Conn {
    int fd = -1;
    Phase phase = Phase::kReading;
    Clock::time_point deadline;
    std::string in;
    bool head_only = false;
    std::string head;
    std::shared_ptr<const std::string> body;
    size_t sent = 0;  // of head, then body
  };
  std::map<uint64_t, Conn> conns;  // by tag: the oldest first
  uint64_t next_tag = 2;
  size_t max_connections = 0;
  bool accepting = true;
  Clock::time_point accept_again;
  // Per slow route: the connections its running answer serves, and those
  // that wait for its next run.
  struct SlowState {
    bool running = false;
    std::vector<uint64_t> served;
    std::vector<uint64_t> next;
  };
  std::vector<SlowState> slow_state;

  void Loop();
  void SlowLoop();
  void Accept(Clock::time_point now);
  bool Evict();
  void Readable(uint64_t tag, Conn& c, Clock::time_point now);
  void Writable(uint64_t tag, Conn& c);
  void Answer(uint64_t tag, Conn& c, const HttpAnswer& a, bool head_only);
  void Send(uint64_t tag, Conn& c, int status, const std::string& type, std::shared_ptr<const std::string> body);
  void Close(uint64_t tag);
  void Sweep(Clock::time_point now);
  void TakeSlowAnswers();
  void Watch(uint64_t tag, int fd, uint32_t events, int op);
};

void HttpServer::Impl::Watch(uint64_t tag, int fd, uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  (void)epoll_ctl(epoll, op, fd, &ev);
}

void HttpServer::Impl::Close(uint64_t tag) {
  auto it = conns.find(tag);
  if (it == conns.end()) return;
  ::close(it->second.fd);  // also leaves the epoll set
  conns.erase(it);
}

// Makes room for one: the oldest connection that is not being answered, or
// failing that the oldest of all. False when there is none.
bool HttpServer::Impl::Evict() {
  if (conns.empty()) return false;
  for (auto& [tag, c] : conns) {
    if (c.phase == Phase::kReading || c.phase == Phase::kDraining) {
      Close(tag);
      return true;
    }
  }
  Close(conns.begin()->first);
  return true;
}

void HttpServer::Impl::Accept(Clock::time_point now) {
  for (int i = 0; i < 64; ++i) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the oldest idle one goes, or, with none,
        // the listener rests for a moment (its backlog keeps the rest).
        if (Evict()) continue;
        accepting = false;
        accept_again = now + std::chrono::milliseconds(100);
        (void)epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
      }
      return;
    }
    if (conns.size() >= max_connections) (void)Evict();
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const uint64_t tag = next_tag++;
    Conn& c = conns[tag];
    c.fd = fd;
    c.deadline = now + options.header_timeout;
    Watch(tag, fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
  }
}

void HttpServer::Impl::Readable(uint64_t tag, Conn& c, Clock::time_point now) {
  char buf[4096];
  if (c.phase == Phase::kDraining) {
    // What the client still sends after its answer is read and dropped,
    // so that closing does not reset the answer away.
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      Close(tag);
      return;
    }
  }
  if (c.phase != Phase::kReading) {
    // Waiting or writing: what comes now is not read (it is dropped at the
    // end); only a hang-up matters, and the write sees it.
    return;
  }
  for (;;) {
    const size_t room = options.max_head + 1 - c.in.size();
    const ssize_t n = ::recv(c.fd, buf, std::min(room, sizeof buf), 0);
    if (n == 0) {
      Close(tag);
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) Close(tag);
      return;
    }
    const size_t from = c.in.size() >= 3 ? c.in.size() - 3 : 0;
    c.in.append(buf, static_cast<size_t>(n));
    if (HeadComplete(c.in, from)) break;
    if (c.in.size() > options.max_head) {
      Answer(tag, c, Fixed(431), false);
      return;
    }
  }
  const HttpRequest req = ParseHttpHead(c.in);
  std::string().swap(c.in);
  if (req.status != 0) {
    Answer(tag, c, Fixed(req.status), req.head);
    return;
  }
  for (size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].path != req.path) continue;
    if (!routes[i].slow) {
      Answer(tag, c, Run(routes[i]), req.head);
      return;
    }
    c.phase = Phase::kWaiting;
    c.head_only = req.head;
    c.deadline = now + options.write_timeout;
    // Nothing to read now; the write of the answer sees a hang-up.
    Watch(tag, c.fd, 0, EPOLL_CTL_MOD);
    SlowState& s = slow_state[i];
    if (!s.running) {
      s.running = true;
      s.served.push_back(tag);
      utils::MutexLock lock(mu);
      asked.push_back(i);
      cv.NotifyOne();
    } else {
      s.next.push_back(tag);
    }
    return;
  }
  Answer(tag, c, Fixed(404), req.head);
}

void HttpServer::Impl::Answer(uint64_t tag, Conn& c, const HttpAnswer& a, bool head_only) {
  c.head_only = head_only;
  Send(tag, c, a.status, a.type, std::make_shared<const std::string>(a.body));
}

void HttpServer::Impl::Send(uint64_t tag, Conn& c, int status, const std::string& type,
                            std::shared_ptr<const std::string> body) {
  c.phase = Phase::kWriting;
  c.deadline = Clock::now() + options.write_timeout;
  c.head = Head(status, type, body->size());
  if (!c.head_only) c.body = std::move(body);
  c.sent = 0;
  Watch(tag, c.fd, EPOLLOUT, EPOLL_CTL_MOD);
  Writable(tag, c);
}

void HttpServer::Impl::Writable(uint64_t tag, Conn& c) {
  if (c.phase != Phase::kWriting) return;
  const size_t body_size = c.body ? c.body->size() : 0;
  while (c.sent < c.head.size() + body_size) {
    iovec v[2];
    int n = 0;
    if (c.sent < c.head.size()) {
      v[n++] = {c.head.data() + c.sent, c.head.size() - c.sent};
      if (body_size > 0) v[n++] = {const_cast<char*>(c.body->data()), body_size};
    } else {
      const size_t at = c.sent - c.head.size();
      v[n++] = {const_cast<char*>(c.body->data()) + at, body_size - at};
    }
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(n);
    const ssize_t w = ::sendmsg(c.fd, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) Close(tag);
      return;
    }
    c.sent += static_cast<size_t>(w);
  }
  // All sent: the end of the answer, then whatever the client still sends
  // is read away for a moment before the close.
  c.head.clear();
  c.body.reset();
  (void)::shutdown(c.fd, SHUT_WR);
  c.phase = Phase::kDraining;
  c.deadline = Clock::now() + std::chrono::seconds(1);
  Watch(tag, c.fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
  Readable(tag, c, Clock::now());
}

void HttpServer::Impl::Sweep(Clock::time_point now) {
  std::vector<uint64_t> late;
  for (auto& [tag, c] : conns) {
    if (c.deadline <= now) late.push_back(tag);
  }
  for (uint64_t tag : late) {
    Conn& c = conns[tag];
    if (c.phase == Phase::kReading) {
      // The head did not come in time: the fixed answer, once, if the
      // socket takes it at once; then the close.
      const HttpAnswer f = Fixed(408);
      const std::string a = Head(f.status, f.type, f.body.size()) + f.body;
      (void)::send(c.fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    Close(tag);
  }
}

void HttpServer::Impl::TakeSlowAnswers() {
  std::vector<std::pair<size_t, HttpAnswer>> answers;
  {
    utils::MutexLock lock(mu);
    answers.swap(done);
  }
  for (auto& [route, a] : answers) {
    SlowState& s = slow_state[route];
    // One body for every connection it serves.
    auto body = std::make_shared<const std::string>(std::move(a.body));
    std::vector<uint64_t> served;
    served.swap(s.served);
    for (uint64_t tag : served) {
      auto it = conns.find(tag);
      if (it == conns.end() || it->second.phase != Phase::kWaiting) continue;
      Send(tag, it->second, a.status, a.type, body);
    }
    s.running = false;
    if (!s.next.empty()) {
      s.served.swap(s.next);
      s.running = true;
      utils::MutexLock lock(mu);
      asked.push_back(route);
      cv.NotifyOne();
    }
  }
}

void HttpServer::Impl::Loop() {
  epoll_event events[256];
  auto last_sweep = Clock::now();
  while (!stop_loop.load(std::memory_order_acquire)) {
    const int n = epoll_wait(epoll, events, 256, 100);
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kListener) {
        Accept(now);
        continue;
      }
      if (tag == kWake) {
        uint64_t v = 0;
        (void)::read(wake, &v, sizeof v);
        TakeSlowAnswers();
        continue;
      }
      auto it = conns.find(tag);
      if (it == conns.end()) continue;  // closed earlier in this round
      Conn& c = it->second;
      const uint32_t e = events[i].events;
      if (c.phase == Phase::kWaiting) {
        // Watched for nothing, so only an error or a hang-up comes: the
        // answer would go nowhere.
        Close(tag);
      } else if (c.phase == Phase::kWriting && (e & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        Writable(tag, c);
      } else if (e & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
        Readable(tag, c, now);
      }
    }
    if (!accepting && now >= accept_again) {
      accepting = true;
      Watch(kListener, listener, EPOLLIN, EPOLL_CTL_ADD);
    }
    if (now - last_sweep >= std::chrono::milliseconds(100)) {
      Sweep(now);
      last_sweep = now;
    }
  }
  while (!conns.empty()) Close(conns.begin()->first);
}

void HttpServer::Impl::SlowLoop() {
  utils::MutexLock lock(mu);
  for (;;) {
    cv.Wait(mu, [this]() REQUIRES(mu) { return stop || !asked.empty(); });
    if (stop) return;
    const size_t route = asked.front();
    asked.pop_front();
    lock.Unlock();
    HttpAnswer a = Run(routes[route]);
    lock.Lock();
    done.emplace_back(route, std::move(a));
    const uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
  }
}

utils::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const std::string& listening,
                                                             std::vector<HttpRoute> routes,
                                                             const HttpOptions& options) {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  if (!ParseListening(listening, &addr, &addr_len)) {
    return utils::Status::InvalidArgument(utils::Sprintf("not an address to listen on: %s", listening));
  }
  // The listener's own writes never raise SIGPIPE (MSG_NOSIGNAL); it is
  // still ignored from here on, as the service has always done with an
  // endpoint, so that no write to a closed peer ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->impl_ = std::make_unique<Impl>();
  Impl& m = *s->impl_;
  m.options = options;
  m.routes = std::move(routes);
  m.slow_state.resize(m.routes.size());
  rlimit files{};
  size_t limit = options.max_connections;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    limit = std::min<size_t>(limit, std::max<size_t>(16, files.rlim_cur / 2));
  }
  m.max_connections = std::max<size_t>(1, limit);

  m.listener = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m.listener < 0) return Errno("socket", errno);
  const int one = 1;
  (void)setsockopt(m.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(m.listener, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    const int e = errno;
    ::close(m.listener);
    m.listener = -1;
    return Errno("cannot bind to " + listening, e);
  }
  if (::listen(m.listener, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(m.listener);
    m.listener = -1;
    return Errno("listen", e);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (getsockname(m.listener, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    s->port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  m.epoll = epoll_create1(EPOLL_CLOEXEC);
  m.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.epoll < 0 || m.wake < 0) {
    const int e = errno;
    if (m.epoll >= 0) ::close(m.epoll);
    if (m.wake >= 0) ::close(m.wake);
    ::close(m.listener);
    m.epoll = m.wake = m.listener = -1;
    return Errno("epoll", e);
  }
  m.Watch(kListener, m.listener, EPOLLIN, EPOLL_CTL_ADD);
  m.Watch(kWake, m.wake, EPOLLIN, EPOLL_CTL_ADD);
  m.loop = std::thread([&m] { m.Loop(); });
  m.slow = std::thread([&m] { m.SlowLoop(); });
  return s;
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  if (!impl_ || impl_->stopped) return;
  Impl& m = *impl_;
  m.stopped = true;
  {
    utils::MutexLock lock(m.mu);
    m.stop = true;
    m.cv.NotifyAll();
  }
  if (m.slow.joinable()) m.slow.join();
  m.stop_loop.store(true, std::memory_order_release);
  const uint64_t one = 1;
  if (m.wake >= 0) (void)::write(m.wake, &one, sizeof one);
  if (m.loop.joinable()) m.loop.join();
  if (m.listener >= 0) ::close(m.listener);
  if (m.epoll >= 0) ::close(m.epoll);
  if (m.wake >= 0) ::close(m.wake);
  m.listener = m.epoll = m.wake = -1;
}

}  // namespace metrics
