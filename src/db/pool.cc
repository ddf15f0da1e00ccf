#include "db/pool.h"

#include <algorithm>
#include <chrono>

#include "utils/format.h"

namespace db {

namespace {
const char kClosed[] = "sql: database is closed";
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    conn_ = o.conn_;
    o.conn_ = nullptr;
  }
  return *this;
}

void Lease::Release() {
  if (conn_ == nullptr) return;
  Conn* c = conn_;
  conn_ = nullptr;
  if (c->broken()) {
    pool_->Discard(c);
  } else {
    pool_->Return(c);
  }
}

utils::Status Lease::Replace() {
  if (conn_ != nullptr) {
    delete conn_;  // the slot stays reserved for the new connection
    conn_ = nullptr;
  }
  auto fresh = Conn::Dial(pool_->settings_);
  if (!fresh.ok()) {
    pool_->Unreserve();
    return fresh.status();
  }
  conn_ = std::move(fresh).value().release();
  return utils::Status::Ok();
}

Pool::Pool(ConnSettings settings, PoolLimits limits)
    : settings_(std::move(settings)),
      max_conn_(limits.max_conn > 0 ? limits.max_conn : 0),
      wait_limit_(settings_.connect_timeout > 0 ? settings_.connect_timeout : kDefaultConnectTimeout),
      idle_(static_cast<size_t>(std::max(
          1, max_conn_ > 0 ? std::min(limits.max_idle, max_conn_) : limits.max_idle))) {}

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
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_one();
  }
}

utils::Result<Lease> Pool::DialReserved() {
  auto c = Conn::Dial(settings_);
  if (!c.ok()) {
    Unreserve();
    return c.status();
  }
  return Lease(this, std::move(c).value().release());
}

utils::Result<Lease> Pool::Acquire() {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return utils::Status::Unavailable(kClosed);
    // Fast path: an idle connection, or room for a new one.
    while (Conn* c = idle_.Pop()) {
      if (c->IdleAlive()) return Lease(this, c);
      Discard(c);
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
      std::unique_lock<std::mutex> lock(mu_);
      woken = cv_.wait_for(lock, std::chrono::seconds(wait_limit_), [&] {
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
          utils::Sprintf("sql: no free connection within %d s (max_conn %d)", wait_limit_, max_conn_));
    }
    if (got != nullptr) {
      if (got->IdleAlive()) return Lease(this, got);
      Discard(got);
      continue;
    }
    if (reserved) return DialReserved();
    // closed: the loop reports it
  }
}

void Pool::Return(Conn* conn) {
  if (closed_.load(std::memory_order_acquire) || !idle_.Push(conn)) {
    Discard(conn);
    return;
  }
  // Close may have drained the queue between the test and the push.
  if (closed_.load(std::memory_order_seq_cst)) DrainIdle();
  WakeWaiter();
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

void Pool::Close() {
  if (closed_.exchange(true)) return;
  DrainIdle();
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

}  // namespace db
