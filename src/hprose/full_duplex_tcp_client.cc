#include "hprose/full_duplex_tcp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "hprose/errors.h"
#include "utils/thread_name.h"

namespace hprose {

namespace {

// connect(2) bounded by `limit` (none when zero or negative): 0 or the errno
// of the failure, ETIMEDOUT when the peer did not answer in time. The socket
// is blocking again afterwards.
int ConnectWithin(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (limit.count() > 0 && flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc;
  do {
    rc = ::connect(fd, addr, len);
  } while (rc < 0 && errno == EINTR);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        err = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) continue;  // the deadline check above ends it
      socklen_t elen = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      break;
    }
  }
  if (limit.count() > 0 && flags >= 0) ::fcntl(fd, F_SETFL, flags);
  return err;
}

struct Address {
  std::string scheme;  // tcp, tcp4 or tcp6
  std::string host;
  std::string port;
};

std::string SchemeOf(const std::string& uri) {
  size_t p = uri.find("://");
  std::string s = p == std::string::npos ? std::string() : uri.substr(0, p);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool SupportedScheme(const std::string& s) { return s == "tcp" || s == "tcp4" || s == "tcp6"; }

utils::Result<Address> ParseAddress(const std::string& uri) {
  Address a;
  a.scheme = SchemeOf(uri);
  size_t p = uri.find("://");
  if (p == std::string::npos) return utils::Status::InvalidArgument("hprose: malformed address " + uri);
  std::string rest = uri.substr(p + 3);
  size_t slash = rest.find_first_of("/?#");
  if (slash != std::string::npos) rest.resize(slash);
  size_t at = rest.rfind('@');
  if (at != std::string::npos) rest.erase(0, at + 1);
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return utils::Status::InvalidArgument("hprose: malformed address " + uri);
    }
    a.host = rest.substr(1, close - 1);
    a.port = rest.substr(close + 2);
  } else {
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return utils::Status::InvalidArgument("hprose: address without port: " + uri);
    a.host = rest.substr(0, colon);
    a.port = rest.substr(colon + 1);
  }
  if (a.port.empty() || !std::all_of(a.port.begin(), a.port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return utils::Status::InvalidArgument("hprose: address without port: " + uri);
  }
  return a;
}

std::string HostPort(const Address& a) {
  return a.host.find(':') != std::string::npos ? "[" + a.host + "]:" + a.port : a.host + ":" + a.port;
}

}  // namespace

// The callers of replies completed together, woken as a tree: the receive
// thread wakes the first kWakeFanOut, and every caller, once awake, wakes
// the next kWakeFanOut of its own. The receive thread then makes a few
// wake-ups per batch instead of one per reply, and the wake-ups of a large
// batch run on the callers' threads in parallel.
struct FullDuplexTCPClient::WakeTree {
  static constexpr size_t kWakeFanOut = 4;
  std::vector<std::shared_ptr<Slot>> slots;
  // Wakes the callers below `index` (those at (index + 1) * kWakeFanOut and
  // after), or the first ones for the receive thread (kRoot). Below a place
  // are only later places.
  static constexpr size_t kRoot = static_cast<size_t>(-1);
  void WakeBelow(size_t index) const;
};

// One call's reply slot: written at most once, by whoever answers first.
struct FullDuplexTCPClient::Slot {
  utils::Mutex m;
  utils::CondVar cv;
  bool done GUARDED_BY(m) = false;
  // Set by the send loop as it starts writing the request: from then on a
  // broken connection leaves its outcome unknown.
  std::atomic<bool> sent{false};
  utils::Result<Bytes> result GUARDED_BY(m){Bytes()};
  // For a reply completed in a batch: the batch's wake-up tree and this
  // slot's place in it; taken by the caller once awake.
  std::shared_ptr<const WakeTree> tree GUARDED_BY(m);
  size_t place GUARDED_BY(m) = 0;

  // Never waits for the caller, so no loop can be held up by it.
  void Fill(utils::Result<Bytes> r) EXCLUDES(m) {
    {
      utils::MutexLock l(m);
      if (done) return;
      result = std::move(r);
      done = true;
    }
    cv.NotifyOne();
  }

  // As Fill, but the caller is woken through `t` (WakeTree::WakeBelow).
  void FillQuietly(utils::Result<Bytes> r, std::shared_ptr<const WakeTree> t, size_t at) EXCLUDES(m) {
    utils::MutexLock l(m);
    if (done) return;
    result = std::move(r);
    done = true;
    tree = std::move(t);
    place = at;
  }

  // The caller's part once its result is in: the result, and where in its
  // batch's tree it is, to wake the callers below it once the slot's lock is
  // given back.
  struct Taken {
    utils::Result<Bytes> result;
    std::shared_ptr<const WakeTree> tree;
    size_t place = 0;
    void PassWakeOn() const {
      if (tree) tree->WakeBelow(place);
    }
  };
  Taken Take() REQUIRES(m) { return Taken{std::move(result), std::move(tree), place}; }
};

void FullDuplexTCPClient::WakeTree::WakeBelow(size_t index) const {
  const size_t first = index == kRoot ? 0 : (index + 1) * kWakeFanOut;
  for (size_t k = first; k < first + kWakeFanOut && k < slots.size(); ++k) {
    // Every result of the batch was set under its slot's lock before the
    // first wake-up, so a caller either sees it or is already waiting.
    slots[k]->cv.NotifyOne();
  }
}

// A request waiting for the send loop, as its whole frame, with the slot of
// its caller.
struct FullDuplexTCPClient::Outgoing {
  std::string frame;
  std::shared_ptr<Slot> slot;
};

namespace {
// Frames written by one sendmsg at most, and replies completed together.
#ifdef IOV_MAX
constexpr size_t kMaxFramesPerWrite = IOV_MAX;
#else
constexpr size_t kMaxFramesPerWrite = 1024;
#endif
constexpr size_t kMaxRepliesPerBatch = 256;
}  // namespace

// A time as a steady clock count of nanoseconds, for atomics.
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "4.2 s"
std::string SecondsText(int64_t ms) {
  return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) + " s";
}

// One TCP connection with its send queue and its two threads.
struct FullDuplexTCPClient::Conn {
  int fd;
  std::string peer;
  // When the receive loop last read a frame (SteadyNanos).
  std::atomic<int64_t> last_rx{SteadyNanos()};
  // The heartbeat's settings, as they were at Init.
  std::chrono::milliseconds heartbeat{0};
  std::chrono::milliseconds probe_timeout{0};
  utils::Mutex qmu;
  utils::CondVar qcv;
  std::vector<Outgoing> queue GUARDED_BY(qmu);
  bool stopped GUARDED_BY(qmu) = false;
  bool dead = false;  // guarded by the client's mu_: already closed
  std::thread send_thread;
  std::thread recv_thread;

  Conn(int f, std::string p) : fd(f), peer(std::move(p)) {}
  // Both threads are joined before the last reference goes, so the
  // descriptor is never closed under a thread that still uses it (and never
  // reused by a later socket while one does).
  ~Conn() { ::close(fd); }

  void Push(Outgoing o) EXCLUDES(qmu) {
    bool wake;
    {
      utils::MutexLock l(qmu);
      if (stopped) return;  // already answered by the close
      // The send loop takes the whole queue at once and waits only when it
      // found the queue empty, so only the first request of a batch wakes it.
      wake = queue.empty();
      queue.push_back(std::move(o));
    }
    if (wake) qcv.NotifyOne();
  }

  // Wakes both threads: the send loop through the queue, the receive loop
  // through the shut-down socket.
  void Stop() EXCLUDES(qmu) {
    {
      utils::MutexLock l(qmu);
      if (stopped) return;
      stopped = true;
      queue.clear();
    }
    qcv.NotifyAll();
    ::shutdown(fd, SHUT_RDWR);
  }
};

FullDuplexTCPClient::FullDuplexTCPClient() {
  SetTransport([this](const Bytes& request, const Context& ctx) { return SendAndReceive(request, ctx); });
}

FullDuplexTCPClient::~FullDuplexTCPClient() {
  utils::MutexLock il(init_mu_);
  std::shared_ptr<Conn> conn;
  {
    utils::MutexLock l(mu_);
    conn = conn_;
    if (conn) CloseLocked(conn, utils::Status::Unavailable(kClientClosedError));
    conn_.reset();
  }
  if (conn) JoinConn(conn);
}

utils::Status FullDuplexTCPClient::SetURIList(const std::vector<std::string>& uris) {
  if (uris.empty()) return utils::Status::InvalidArgument("uriList must contain at least one uri");
  std::string scheme = SchemeOf(uris[0]);
  if (!SupportedScheme(scheme)) {
    return utils::Status::InvalidArgument("This client desn't support " + scheme + " scheme.");
  }
  for (size_t i = 1; i < uris.size(); ++i) {
    if (SchemeOf(uris[i]) != scheme) return utils::Status::InvalidArgument("Not support multiple protocol");
  }
  return Client::SetURIList(uris);
}

Bytes FullDuplexTCPClient::Probe() const { return ProbeBody ? ProbeBody() : Bytes("z"); }

utils::Result<int> FullDuplexTCPClient::CreateTCPConn(std::chrono::milliseconds connect_timeout) {
  auto addr = ParseAddress(URI());
  if (!addr.ok()) return addr.status();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = addr->scheme == "tcp4" ? AF_INET : addr->scheme == "tcp6" ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(addr->host.c_str(), addr->port.c_str(), &hints, &res);
  if (gai != 0) {
    std::string text = gai == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(gai);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    // A name that does not resolve now may resolve once the resolver answers.
    return utils::Status::Unavailable("dial " + addr->scheme + ": lookup " + addr->host + ": " + text);
  }
  int fd = -1;
  std::string error = "dial " + addr->scheme + " " + HostPort(*addr) + ": no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = "dial " + addr->scheme + " " + HostPort(*addr) + ": socket: " + ErrnoText(errno);
      continue;
    }
    int err = ConnectWithin(fd, ai->ai_addr, ai->ai_addrlen, connect_timeout);
    if (err == 0) break;
    error = "dial " + addr->scheme + " " + HostPort(*addr) + ": connect: " + ErrnoText(err);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  // Refused, unreachable, timed out: nothing was sent, the peer may come back.
  if (fd < 0) return utils::Status::Unavailable(error);

  auto set = [fd](int level, int name, const void* v, socklen_t n, const char* what) -> utils::Status {
    if (::setsockopt(fd, level, name, v, n) == 0) return {};
    return utils::Status::Internal(std::string("setsockopt ") + what + ": " + ErrnoText(errno));
  };
  linger lg{};
  lg.l_onoff = Linger >= 0 ? 1 : 0;
  lg.l_linger = Linger >= 0 ? Linger : 0;
  int nodelay = NoDelay ? 1 : 0;
  int keepalive = KeepAlive ? 1 : 0;
  int period = static_cast<int>(KeepAlivePeriod.count());
  utils::Status s = set(SOL_SOCKET, SO_LINGER, &lg, sizeof lg, "linger");
  if (s.ok()) s = set(IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay, "nodelay");
  if (s.ok()) s = set(SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof keepalive, "keepalive");
  if (s.ok() && period > 0) {
    s = set(IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period, "keepalive period");
    if (s.ok()) s = set(IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period, "keepalive period");
  }
  if (s.ok() && UserTimeout.count() > 0) {
    unsigned int ms = static_cast<unsigned int>(std::min<int64_t>(UserTimeout.count(), UINT_MAX));
    s = set(IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms, "user timeout");
  }
  if (s.ok() && ReadBuffer > 0) s = set(SOL_SOCKET, SO_RCVBUF, &ReadBuffer, sizeof ReadBuffer, "read buffer");
  if (s.ok() && WriteBuffer > 0) s = set(SOL_SOCKET, SO_SNDBUF, &WriteBuffer, sizeof WriteBuffer, "write buffer");
  if (!s.ok()) {
    ::close(fd);
    return s;
  }
  return fd;
}

utils::Status FullDuplexTCPClient::Init() { return Init(ConnectTimeout); }

utils::Status FullDuplexTCPClient::Init(std::chrono::milliseconds connect_timeout) {
  utils::MutexLock il(init_mu_);
  auto fd = CreateTCPConn(connect_timeout);
  if (!fd.ok()) return fd.status();
  auto conn = std::make_shared<Conn>(*fd, HostPort(*ParseAddress(URI())));
  conn->heartbeat = HeartbeatInterval;
  conn->probe_timeout = ProbeTimeout;
  std::shared_ptr<Conn> old;
  {
    utils::MutexLock l(mu_);
    old = conn_;
    // The previous connection ends here: its waiting callers are answered
    // and its threads stopped, so none of them can act on the new one.
    if (old) CloseLocked(old, utils::Status::Unavailable(kClientClosedError));
    max_ = std::max(1, MaxConcurrentRequests);
    responses_ = {};
    responses_.reserve(static_cast<size_t>(std::min(max_, 65536)));
    conn_ = conn;
    closed_.store(false, std::memory_order_release);
    // The threads start while mu_ is held, so a Close racing with Init finds
    // them in place and the destructor always has them to join.
    conn->send_thread = std::thread(&FullDuplexTCPClient::SendLoop, this, conn);
    conn->recv_thread = std::thread(&FullDuplexTCPClient::RecvLoop, this, conn);
  }
  cv_.NotifyAll();
  if (old) JoinConn(old);
  return {};
}

void FullDuplexTCPClient::Close() {
  utils::MutexLock l(mu_);
  if (conn_) {
    CloseLocked(conn_, utils::Status::Unavailable(kClientClosedError));
  } else {
    closed_.store(true, std::memory_order_release);
  }
}

int FullDuplexTCPClient::AdmittedCount() const {
  utils::MutexLock l(mu_);
  return count_;
}

void FullDuplexTCPClient::JoinConn(const std::shared_ptr<Conn>& conn) {
  if (conn->send_thread.joinable()) conn->send_thread.join();
  if (conn->recv_thread.joinable()) conn->recv_thread.join();
}

void FullDuplexTCPClient::CloseConn(const std::shared_ptr<Conn>& conn, const utils::Status& cause) {
  bool broke;
  {
    utils::MutexLock l(mu_);
    broke = CloseLocked(conn, cause);
  }
  if (broke && OnBroken) OnBroken(cause);
}

bool FullDuplexTCPClient::CloseLocked(const std::shared_ptr<Conn>& conn, const utils::Status& cause) {
  if (conn != conn_ || conn->dead) {
    // An earlier connection (or one already closed): only its own socket.
    conn->Stop();
    return false;
  }
  conn->dead = true;
  closed_.store(true, std::memory_order_release);
  // A request still in the queue never left: its caller may send it again.
  // One the send loop had begun to write may have reached the server.
  for (auto& [id, slot] : responses_) {
    slot->Fill(utils::Status::WithCode(
        slot->sent.load(std::memory_order_acquire) ? utils::Code::kUnknownOutcome : utils::Code::kUnavailable,
        cause.message()));
  }
  responses_.clear();
  conn->Stop();
  // Every admitted request was in the table and is answered now.
  count_ = 0;
  cv_.NotifyAll();
  return true;
}

utils::Status FullDuplexTCPClient::Ping(std::chrono::milliseconds timeout) {
  Context ctx("", timeout);
  auto r = SendAndReceive(Probe(), ctx);
  return r.ok() ? utils::Status::Ok() : r.status();
}

utils::Result<Bytes> FullDuplexTCPClient::SendAndReceive(const Bytes& request, const Context& ctx) {
  const uint32_t id = nextid_.fetch_add(1, std::memory_order_relaxed) + 1;
  // The frame is made here, whole, so the send loop only writes.
  Outgoing out;
  if (utils::Status s = AppendFrame(true, id, request, &out.frame); !s.ok()) return s;
  auto slot = std::make_shared<Slot>();
  std::shared_ptr<Conn> conn;
  {
    utils::MutexLock l(mu_);
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return count_ < max_; });
    if (closed_.load(std::memory_order_acquire)) {
      cv_.NotifyOne();  // the place this call did not take
      return utils::Status::Unavailable(kClientClosedError);
    }
    if (!responses_.try_emplace(id, slot).second) {
      // Only after 2^32 requests with one still unanswered.
      cv_.NotifyOne();
      return utils::Status::Internal("hprose: request id " + std::to_string(id) + " is still in use");
    }
    ++count_;
    conn = conn_;
  }
  out.slot = slot;
  conn->Push(std::move(out));

  const auto timeout = ctx.timeout();
  {
    utils::MutexLock sl(slot->m);
    bool filled = true;
    auto done = [&]() REQUIRES(slot->m) { return slot->done; };
    if (timeout.count() > 0) {
      filled = slot->cv.WaitFor(slot->m, timeout, done);
    } else {
      slot->cv.Wait(slot->m, done);
    }
    if (filled) {
      Slot::Taken t = slot->Take();
      sl.Unlock();
      t.PassWakeOn();
      return std::move(t.result);
    }
  }
  {
    utils::MutexLock l(mu_);
    auto it = responses_.find(id);
    if (it != responses_.end() && it->second == slot) {
      responses_.erase(it);
      --count_;
      cv_.NotifyOne();
      // The request may be on its way or already served: the outcome is
      // unknown, whether it was written yet or not (the send loop still
      // writes it).
      return utils::Status::UnknownOutcome(kTimeoutError);
    }
  }
  // The reply or a close took the entry just before the time-out: its answer
  // is on the way (or there already).
  utils::MutexLock sl(slot->m);
  slot->cv.Wait(slot->m, [&]() REQUIRES(slot->m) { return slot->done; });
  Slot::Taken t = slot->Take();
  sl.Unlock();
  t.PassWakeOn();
  return std::move(t.result);
}

void FullDuplexTCPClient::SendLoop(std::shared_ptr<Conn> conn) {
  utils::NameThisThread("rpc-send");
  SocketWriter w(conn->fd, conn->peer);
  std::vector<Outgoing> batch;
  std::vector<iovec> iov;
  iov.reserve(kMaxFramesPerWrite);
  // The heartbeat: the probe in flight, if any, and when it went out.
  const bool beat = conn->heartbeat.count() > 0;
  const int64_t beat_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(conn->heartbeat).count();
  const int64_t probe_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(conn->probe_timeout).count();
  // Looked at four times per the shorter of the two, so a silence is found
  // within a quarter of it after its time.
  const auto tick = std::max(std::chrono::milliseconds(1), std::min(conn->heartbeat, conn->probe_timeout) / 4);
  bool probing = false;
  int64_t probed_at = 0;
  for (;;) {
    {
      utils::MutexLock l(conn->qmu);
      auto pred = [&]() REQUIRES(conn->qmu) { return conn->stopped || !conn->queue.empty(); };
      if (beat) {
        conn->qcv.WaitFor(conn->qmu, tick, pred);
      } else {
        conn->qcv.Wait(conn->qmu, pred);
      }
      if (conn->stopped) return;
      batch.swap(conn->queue);
    }
    if (beat) {
      const int64_t now = SteadyNanos();
      const int64_t last = conn->last_rx.load(std::memory_order_acquire);
      if (probing && last >= probed_at) probing = false;  // the peer spoke since the probe
      if (probing && now - probed_at >= probe_ns) {
        // The requests of this batch were never written: their callers get
        // the close's Unavailable.
        CloseConn(conn, utils::Status::Unavailable("no answer from " + conn->peer + " for " +
                                                   SecondsText((now - last) / 1000000) +
                                                   " (a heartbeat unanswered)"));
        return;
      }
      if (!probing && now - last >= beat_ns) {
        // A request of its own: its answer finds no caller and is dropped.
        Outgoing probe;
        const uint32_t id = nextid_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (AppendFrame(true, id, Probe(), &probe.frame).ok()) {
          batch.push_back(std::move(probe));
          probing = true;
          probed_at = now;
        }
      }
    }
    // Every frame queued so far in as few writes as the socket takes.
    for (size_t at = 0; at < batch.size();) {
      const size_t end = std::min(batch.size(), at + kMaxFramesPerWrite);
      iov.clear();
      for (size_t i = at; i < end; ++i) {
        if (batch[i].slot) batch[i].slot->sent.store(true, std::memory_order_release);
        iov.push_back(iovec{batch[i].frame.data(), batch[i].frame.size()});
      }
      utils::Status s = w.WriteV(iov.data(), iov.size());
      if (!s.ok()) {
        CloseConn(conn, s);
        return;
      }
      at = end;
    }
    batch.clear();
  }
}

void FullDuplexTCPClient::RecvLoop(std::shared_ptr<Conn> conn) {
  utils::NameThisThread("rpc-recv");
  auto reader = std::make_unique<SocketReader>(conn->fd, conn->peer);
  std::vector<Packet> replies;
  std::vector<std::pair<std::shared_ptr<Slot>, Bytes*>> ready;
  replies.reserve(kMaxRepliesPerBatch);
  ready.reserve(kMaxRepliesPerBatch);
  for (;;) {
    // The replies that have arrived, up to a batch: one waits on the socket,
    // the others are already read.
    replies.clear();
    do {
      Packet p;
      utils::Status s = RecvData(*reader, p);
      if (!s.ok()) {
        CloseConn(conn, s);
        return;
      }
      conn->last_rx.store(SteadyNanos(), std::memory_order_release);
      // A short-form reply carries no id, so no caller can be matched to it.
      if (p.full_duplex) replies.push_back(std::move(p));
    } while (replies.size() < kMaxRepliesPerBatch && reader->FrameBuffered());
    // Their callers under one lock, then woken one after the other.
    ready.clear();
    {
      utils::MutexLock l(mu_);
      if (conn != conn_ || conn->dead) continue;
      for (Packet& p : replies) {
        auto it = responses_.find(p.id);
        if (it == responses_.end()) continue;  // its caller timed out: dropped
        ready.emplace_back(std::move(it->second), &p.body);
        responses_.erase(it);
        --count_;
      }
    }
    for (size_t i = 0; i < ready.size(); ++i) cv_.NotifyOne();
    if (ready.size() == 1) {
      ready[0].first->Fill(std::move(*ready[0].second));
      continue;
    }
    // The tree is complete before any caller can see its result, and the
    // results go in from the last place to the first: a caller who finds its
    // own result (woken or not) finds those of the callers below it too, so
    // none of its wake-ups comes too early.
    auto tree = std::make_shared<WakeTree>();
    tree->slots.reserve(ready.size());
    for (auto& r : ready) tree->slots.push_back(r.first);
    for (size_t i = ready.size(); i-- > 0;) tree->slots[i]->FillQuietly(std::move(*ready[i].second), tree, i);
    tree->WakeBelow(WakeTree::kRoot);
  }
}

utils::Result<std::shared_ptr<FullDuplexTCPClient>> NewFullDuplexTCPClient(const std::vector<std::string>& uris) {
  auto client = std::make_shared<FullDuplexTCPClient>();
  utils::Status s = client->SetURIList(uris);
  if (!s.ok()) return s;
  return client;
}

}  // namespace hprose
