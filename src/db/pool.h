#pragma once

// The connection pool of one database handle.
//
// Idle connections wait in a lock-free queue of max_idle places; a worker
// takes one (checking without a round trip that the server has not closed it
// meanwhile) or, when none is idle and fewer than max_conn are open, dials a
// new one at once. Only when max_conn connections are all in use does a worker
// wait, on a condition that every returned or closed connection signals, and
// at most the connect time-out: then it fails with Unavailable. A dial to a
// server that is down fails at once (refused) or at the connect time-out (no
// answer), also with Unavailable, so acquiring never hangs.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "db/conn.h"
#include "db/idle_slots.h"
#include "utils/status.h"

namespace db {

class Pool;

// One connection taken from the pool; goes back (or is closed, when broken)
// when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, Conn* conn) : pool_(pool), conn_(conn) {}
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(o.conn_) { o.conn_ = nullptr; }
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  Conn* operator->() const { return conn_; }
  Conn* get() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

  // Closes the connection and dials a new one in its place (same pool slot).
  utils::Status Replace();
  void Release();

 private:
  Pool* pool_ = nullptr;
  Conn* conn_ = nullptr;
};

struct PoolLimits {
  int max_idle = 2;  // at most this many idle connections are kept (at least 1)
  int max_conn = 0;  // at most this many open connections; 0 or less: no bound
};

class Pool {
 public:
  Pool(ConnSettings settings, PoolLimits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  utils::Result<Lease> Acquire();
  // Takes a connection and pings the server with it.
  utils::Status Ping();
  // Closes the idle connections; connections in use close when returned.
  // Later acquisitions fail.
  void Close();

  int OpenCount() const { return open_.load(std::memory_order_relaxed); }
  size_t IdleCount() const { return idle_.SizeApprox(); }
  int max_idle() const { return static_cast<int>(idle_.capacity()); }
  int max_conn() const { return max_conn_; }

 private:
  friend class Lease;
  void Return(Conn* conn);
  void Discard(Conn* conn);
  // Reserves a place for a new connection when the bound allows one.
  bool TryReserve();
  void Unreserve();
  void WakeWaiter();
  void DrainIdle();
  utils::Result<Lease> DialReserved();

  const ConnSettings settings_;
  const int max_conn_;
  const unsigned wait_limit_;  // seconds a worker waits for a connection in use
  IdleSlots<Conn> idle_;
  std::atomic<int> open_{0};
  std::atomic<bool> closed_{false};
  // Slow path only: workers waiting because max_conn connections are in use.
  std::atomic<int> waiters_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace db
