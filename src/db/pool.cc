#include "db/pool.h"

#include <mariadb/mysqld_error.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "utils/format.h"
#include "xlog/xlog.h"

namespace db {

namespace {
const char kClosed[] = "sql: database is closed";

// The clock of idle times: CLOCK_MONOTONIC, steady_clock's own, at its tick
// (4 ms here) rather than to the nanosecond. Idle times are compared with a
// second and more, and a coarse read takes no TSC read: 7 ns against 32 ns
// for steady_clock::now on this kind of machine, and the pool reads it at
// every acquire and release.
std::chrono::steady_clock::time_point IdleNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}
// The connection kept by this thread's HoldConnection, if one lives.
struct Held {
  bool active = false;
  Pool* pool = nullptr;
  Conn* conn = nullptr;
};
thread_local Held held;

}  // namespace

HoldConnection::HoldConnection() : outer_(!held.active) { held.active = true; }

HoldConnection::~HoldConnection() {
  if (!outer_) return;
  GiveBack();
  held.active = false;
}

void HoldConnection::GiveBack() {
  if (held.conn != nullptr) {
    Conn* c = held.conn;
    held.conn = nullptr;
    held.pool->Return(c);
  }
  held.pool = nullptr;
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    conn_ = o.conn_;
    unchecked_ = o.unchecked_;
    o.conn_ = nullptr;
  }
  return *this;
}

void Lease::Release() {
  if (conn_ == nullptr) return;
  Conn* c = conn_;
  conn_ = nullptr;
  if (c->broken()) {
    c->ReportUnanswered();
    pool_->Discard(c);
  } else if (held.active && held.conn == nullptr) {
    held.pool = pool_;
    held.conn = c;
  } else {
    pool_->Return(c);
  }
}

utils::Status Lease::Replace() {
  if (conn_ != nullptr) {
    delete conn_;  // the slot stays reserved for the new connection
    conn_ = nullptr;
  }
  auto fresh = Conn::Dial(pool_->settings_, &pool_->peer_);
  if (!fresh.ok()) {
    pool_->Unreserve();
    return fresh.status();
  }
  conn_ = std::move(fresh).value().release();
  unchecked_ = false;
  return utils::Status::Ok();
}

Pool::Pool(ConnSettings settings, PoolLimits limits)
    : settings_(std::move(settings)),
      peer_(settings_.name, settings_.host, settings_.port),
      max_conn_(limits.max_conn > 0 ? limits.max_conn : 0),
      max_idle_(std::max(1, max_conn_ > 0 ? std::min(limits.max_idle, max_conn_) : limits.max_idle)),
      trim_after_(std::max(std::chrono::milliseconds(0), limits.idle_trim_after)),
      wait_limit_(settings_.connect_timeout > 0 ? settings_.connect_timeout : kDefaultConnectTimeout),
      // Every connection the bound allows may wait idle for a moment; without
      // a bound, a fixed number of places (a connection returned when all are
      // taken is closed).
      idle_(static_cast<size_t>(max_conn_ > 0 ? max_conn_ : std::max(max_idle_, kUnboundedPlaces))) {}

Pool::~Pool() {
  Close();
  DrainIdle();
}

bool Pool::TryReserve() {
  if (max_conn_ == 0) {
    open_.fetch_add(1, std::memory_order_seq_cst);
    return true;
  }
  int n = open_.load(std::memory_order_relaxed);
  while (n < max_conn_) {
    if (open_.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst)) return true;
  }
  return false;
}

void Pool::Unreserve() {
  open_.fetch_sub(1, std::memory_order_seq_cst);
  WakeWaiter();
}

void Pool::WakeWaiter() {
  // Pairs with the fence in Acquire: either the waiter sees what was just
  // returned or freed, or this sees the waiter and wakes it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_relaxed) > 0) {
    { utils::MutexLock lock(mu_); }
    cv_.NotifyOne();
  }
}

utils::Result<Lease> Pool::DialReserved() {
  auto c = Conn::Dial(settings_, &peer_);
  if (!c.ok()) {
    Unreserve();
    return c.status();
  }
  return Lease(this, std::move(c).value().release());
}

bool Pool::Usable(Conn* c, Reuse reuse, std::chrono::steady_clock::time_point now, bool* unchecked) {
  *unchecked = reuse == Reuse::kMayBeClosed && now - c->idle_since() < kCheckAfter;
  if (*unchecked || c->IdleAlive()) return true;
  c->ReportIdleFailure();
  Discard(c);
  return false;
}

void Pool::MaybeTrim(std::chrono::steady_clock::time_point now) {
  const int64_t ticks = now.time_since_epoch().count();
  int64_t due = next_trim_.load(std::memory_order_relaxed);
  if (ticks < due) return;
  // One pass per period, by whoever claims it; the period is short enough
  // that a connection is closed soon after it has been idle trim_after_.
  const auto period = std::min<std::chrono::steady_clock::duration>(trim_after_, std::chrono::seconds(1));
  if (!next_trim_.compare_exchange_strong(due, ticks + period.count(), std::memory_order_relaxed)) return;
  if (idle_.SizeApprox() <= static_cast<size_t>(max_idle_)) return;
  size_t keep = static_cast<size_t>(max_idle_);
  for (size_t i = 0; i < idle_.capacity(); ++i) {
    Conn* c = idle_.TakeAt(i);
    if (c == nullptr) continue;
    if (keep > 0 || now - c->idle_since() < trim_after_) {
      if (keep > 0) --keep;
      if (!idle_.PutBack(i, c)) Discard(c);
      continue;
    }
    Discard(c);
  }
  // As in Return: a connection put back after Close drained the places, and
  // a waiter that looked while its connection was out of its place.
  if (closed_.load(std::memory_order_seq_cst)) DrainIdle();
  WakeWaiter();
}

Conn* Pool::TakeHeld(bool* unchecked) {
  if (held.conn == nullptr || held.pool != this) return nullptr;
  Conn* c = held.conn;
  held.conn = nullptr;
  // Its idle time is not kept (a clock read per statement): checked as for
  // a write, whatever the statement.
  return Usable(c, Reuse::kMustBeOpen, {}, unchecked) ? c : nullptr;
}

utils::Result<Lease> Pool::Acquire(Reuse reuse) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return utils::Status::Unavailable(kClosed);
    bool held_unchecked = false;
    if (Conn* c = TakeHeld(&held_unchecked)) return Lease(this, c, held_unchecked);
    // Fast path: an idle connection, or room for a new one.
    const auto now = IdleNow();
    while (Conn* c = idle_.Pop()) {
      bool unchecked = false;
      if (Usable(c, reuse, now, &unchecked)) {
        MaybeTrim(now);
        return Lease(this, c, unchecked);
      }
    }
    if (TryReserve()) return DialReserved();

    // Every connection is in use: wait until one comes back or closes, but
    // no longer than a connection may take to open. Connections held by
    // statements of a stalled server come back only at their read time-out;
    // the caller hears sooner that the database cannot serve it now.
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Conn* got = nullptr;
    bool reserved = false;
    bool woken = false;
    {
      utils::MutexLock lock(mu_);
      woken = cv_.WaitFor(mu_, std::chrono::seconds(wait_limit_), [&] {
        if (closed_.load(std::memory_order_acquire)) return true;
        got = idle_.Pop();
        if (got != nullptr) return true;
        reserved = TryReserve();
        return reserved;
      });
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    if (!woken) {
      return utils::Status::Unavailable(
          utils::Sprintf("sql: no free connection within %d s (max_conn %d) [%s]", wait_limit_, max_conn_,
                         peer_.label()));
    }
    if (got != nullptr) {
      bool unchecked = false;
      if (Usable(got, reuse, IdleNow(), &unchecked)) return Lease(this, got, unchecked);
      continue;
    }
    if (reserved) return DialReserved();
    // closed: the loop reports it
  }
}

void Pool::Return(Conn* conn) {
  const auto now = IdleNow();
  conn->SetIdleSince(now);
  if (closed_.load(std::memory_order_acquire) || !idle_.Push(conn)) {
    Discard(conn);
    return;
  }
  // Close may have drained the queue between the test and the push.
  if (closed_.load(std::memory_order_seq_cst)) DrainIdle();
  WakeWaiter();
  MaybeTrim(now);
}

void Pool::Discard(Conn* conn) {
  delete conn;
  Unreserve();
}

void Pool::DrainIdle() {
  while (Conn* c = idle_.Pop()) Discard(c);
}

utils::Status Pool::Ping() {
  auto lease = Acquire();
  if (!lease.ok()) return lease.status();
  return lease->get()->Ping();
}

void Pool::TransactionOpened(unsigned long session) {
  utils::MutexLock l(open_tx_->mu);
  open_tx_->sessions.push_back(session);
}

void Pool::TransactionEnded(unsigned long session) {
  utils::MutexLock l(open_tx_->mu);
  auto& v = open_tx_->sessions;
  auto it = std::find(v.begin(), v.end(), session);
  if (it == v.end()) return;
  *it = v.back();
  v.pop_back();
}

size_t Pool::OpenTransactions() const {
  utils::MutexLock l(open_tx_->mu);
  return open_tx_->sessions.size();
}

int Pool::EndOpenTransactions(std::chrono::steady_clock::time_point deadline) {
  Close();  // no transaction begins from here on
  std::vector<unsigned long> sessions;
  {
    utils::MutexLock l(open_tx_->mu);
    sessions = open_tx_->sessions;
  }
  if (sessions.empty()) return 0;
  // On a thread of its own, which may outlive the wait (a server that does
  // not answer holds it up to its time-outs): it keeps what it uses.
  struct Work {
    utils::Mutex mu;
    utils::CondVar cv;
    int ended GUARDED_BY(mu) = 0;
    bool done GUARDED_BY(mu) = false;
    std::string failure GUARDED_BY(mu);
  };
  auto work = std::make_shared<Work>();
  std::thread([work, settings = settings_, sessions, open = open_tx_] {
    auto conn = Conn::Dial(settings);
    int ended = 0;
    std::string failure;
    if (!conn.ok()) {
      failure = conn.status().message();
    } else {
      for (unsigned long id : sessions) {
        // A transaction that ended meanwhile keeps its session (the
        // connection may serve another statement now): left alone.
        if (!open->Has(id)) continue;
        utils::Status st = (*conn)->Send(utils::Sprintf("KILL CONNECTION %d", id));
        if (st.ok() || (*conn)->last_errno() == ER_NO_SUCH_THREAD /* gone already */) {
          ++ended;
        } else if (failure.empty()) {
          failure = st.message();
        }
      }
    }
    utils::MutexLock l(work->mu);
    work->ended = ended;
    work->failure = std::move(failure);
    work->done = true;
    work->cv.NotifyAll();
  }).detach();
  utils::MutexLock l(work->mu);
  if (!work->cv.WaitUntil(work->mu, deadline, [&]() REQUIRES(work->mu) { return work->done; })) {
    xlog::Errorf("%s: %d transactions still open at stop could not be rolled back in time", peer_.label(),
                 sessions.size());
    return 0;
  }
  if (!work->failure.empty()) {
    xlog::Errorf("%s: rolling back the transactions still open at stop: %s", peer_.label(), work->failure);
  }
  if (work->ended > 0) {
    xlog::Infof("%s: %d transactions still open at stop rolled back (their sessions ended)", peer_.label(),
                work->ended);
  }
  return work->ended;
}

void Pool::Close() {
  if (closed_.exchange(true)) return;
  DrainIdle();
  utils::MutexLock lock(mu_);
  cv_.NotifyAll();
}

}  // namespace db
