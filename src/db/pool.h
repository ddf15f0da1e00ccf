#pragma once

// The connection pool of one database handle.
//
// Idle connections wait in a lock-free row of places; a worker takes one or,
// when none is idle and fewer than max_conn are open, dials a new one at
// once. A returned connection stays open for the next worker: max_idle bounds
// only the connections that stay idle for a while (those beyond it are closed
// once idle PoolLimits::idle_trim_after, by a later acquire or release), so a busy pool
// does not close and dial connections by the hundred.
//
// Whether the server has closed an idle connection meanwhile (a restart, its
// idle time-out) is checked without a round trip, by one poll of its socket:
// always for a statement that may change something (a write on a connection
// the server closed is lost in a way that looks like a statement lost while
// running: Error 2013, an unknown outcome), but for a statement that only
// reads only once the connection has been idle kCheckAfter, since such a
// statement may simply go again on a fresh connection. A write is checked
// however briefly the connection was idle: a close the server made since the
// last statement cannot be told, after the write, from one made while the
// write ran, and an unknown outcome is final for a write that may not be
// repeated (an increment). The check is one poll(2), of about nine system
// calls per message. Only when max_conn connections are all in use does a worker
// wait, on a condition that every returned or closed connection signals, and
// at most the connect time-out: then it fails with Unavailable. A dial to a
// server that is down fails at once (refused) or at the connect time-out (no
// answer), also with Unavailable, so acquiring never hangs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "db/conn.h"
#include "db/idle_slots.h"
#include "utils/mutex.h"
#include "utils/status.h"

namespace db {

class Pool;

// One connection taken from the pool; goes back (or is closed, when broken)
// when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, Conn* conn, bool unchecked = false) : pool_(pool), conn_(conn), unchecked_(unchecked) {}
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(o.conn_), unchecked_(o.unchecked_) { o.conn_ = nullptr; }
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  Conn* operator->() const { return conn_; }
  Conn* get() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // A connection reused after a short idle time without checking that the
  // server still has it open (Pool::Acquire with kMayBeClosed).
  bool unchecked() const { return unchecked_; }

  Pool* pool() const { return pool_; }

  // Closes the connection and dials a new one in its place (same pool slot).
  utils::Status Replace();
  void Release();

 private:
  Pool* pool_ = nullptr;
  Conn* conn_ = nullptr;
  bool unchecked_ = false;
};

// While one lives on a thread, the connection that thread's statement gives
// back is kept for its next statement on the same pool instead of going back
// to the pool's places: a handler's read and the write after it then run on
// one connection without two trips through the pool (lines every worker
// shares, a locked exchange and a clock read each way). The next statement
// takes it after the check a write makes on an idle connection from the
// places (Pool::Usable), whatever the statement: its idle time is not kept,
// which would take a clock read per statement. At most one
// connection is kept; when the hold ends it goes back to the places (or is
// closed, as any returned one, when the pool is closed). Meanwhile the pool
// counts it in use, so a hold should last about one message's statements.
// A hold made while one lives on the thread changes nothing.
class HoldConnection {
 public:
  HoldConnection();
  ~HoldConnection();
  // Gives the connection this thread's hold keeps back to its pool now; the
  // hold goes on. For a thread about to wait on something else (a remote
  // call): the pool would count the idle connection in use all that time,
  // and with max_conn below the workers, workers waiting on an unanswering
  // peer would keep the others from the database.
  static void GiveBack();
  HoldConnection(const HoldConnection&) = delete;
  HoldConnection& operator=(const HoldConnection&) = delete;

 private:
  bool outer_;
};

struct PoolLimits {
  int max_idle = 2;  // at most this many connections stay idle for long (at least 1)
  int max_conn = 0;  // at most this many open connections; 0 or less: no bound
  // Idle connections beyond max_idle are closed once idle this long.
  std::chrono::milliseconds idle_trim_after{5000};
};

// What an acquisition needs to know about a reused idle connection.
enum class Reuse {
  kMustBeOpen,   // checked that the server has not closed it
  kMayBeClosed,  // checked only after kCheckAfter idle; the caller sends again on a lost connection
};

class Pool {
 public:
  Pool(ConnSettings settings, PoolLimits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Idle this long, a connection is checked even for kMayBeClosed.
  static constexpr std::chrono::milliseconds kCheckAfter{1000};
  // Places for idle connections when max_conn does not bound them.
  static constexpr int kUnboundedPlaces = 64;

  utils::Result<Lease> Acquire(Reuse reuse = Reuse::kMustBeOpen);
  // Takes a connection and pings the server with it.
  utils::Status Ping();
  // Closes the idle connections; connections in use close when returned.
  // Later acquisitions fail.
  void Close();

  // The server, as lines name it, and whether it answers.
  Peer& peer() { return peer_; }
  const ConnSettings& settings() const { return settings_; }

  // Transactions open on this pool's connections, by their server session
  // ids (see Tx): counted from their first batch until they end.
  void TransactionOpened(unsigned long session);
  void TransactionEnded(unsigned long session);
  size_t OpenTransactions() const;
  // For the stop of a process whose workers did not all end: closes the pool
  // and ends the server sessions of the transactions still open, from a
  // fresh connection (KILL CONNECTION), so that the server rolls each back
  // at once and its locks go, instead of when it notices that the session
  // is dead (through a proxy, or with the host gone, that may take minutes).
  // Waits until `deadline` at most (the work goes on in the background
  // until the process ends); returns how many sessions were ended by then.
  int EndOpenTransactions(std::chrono::steady_clock::time_point deadline);

  int OpenCount() const { return open_.load(std::memory_order_relaxed); }
  size_t IdleCount() const { return idle_.SizeApprox(); }
  int max_idle() const { return max_idle_; }
  int max_conn() const { return max_conn_; }

  // Open connections now, idle and in use (those being dialled count as in
  // use); read without a lock, so the two may be a moment apart.
  struct Connections {
    int idle = 0;
    int in_use = 0;
  };
  Connections ConnectionCounts() const {
    const int open = OpenCount();
    const int idle = std::min(open, static_cast<int>(IdleCount()));
    return Connections{idle, open - idle};
  }

 private:
  friend class Lease;
  friend class HoldConnection;
  void Return(Conn* conn);
  // A connection a HoldConnection of this thread keeps for this pool, taken
  // from it once checked (closed when the server has closed it); null when
  // none.
  Conn* TakeHeld(bool* unchecked);
  void Discard(Conn* conn);
  // Reserves a place for a new connection when the bound allows one.
  bool TryReserve();
  void Unreserve();
  void WakeWaiter();
  void DrainIdle();
  utils::Result<Lease> DialReserved();
  // Whether a popped idle connection may serve `reuse` (*unchecked: without
  // a check); closes it when the server has closed it.
  bool Usable(Conn* c, Reuse reuse, std::chrono::steady_clock::time_point now, bool* unchecked);
  // Closes idle connections beyond max_idle that have been idle long, at
  // most once per trim period (whoever comes first does it).
  void MaybeTrim(std::chrono::steady_clock::time_point now);

  const ConnSettings settings_;
  Peer peer_;
  const int max_conn_;
  const int max_idle_;
  const std::chrono::steady_clock::duration trim_after_;
  const unsigned wait_limit_;  // seconds a worker waits for a connection in use
  IdleSlots<Conn> idle_;
  std::atomic<int> open_{0};
  std::atomic<int64_t> next_trim_{0};  // steady-clock ticks
  std::atomic<bool> closed_{false};
  // Slow path only: workers waiting because max_conn connections are in use.
  std::atomic<int> waiters_{0};
  utils::Mutex mu_;
  utils::CondVar cv_;
  // Server session ids of open transactions; shared with the thread of
  // EndOpenTransactions, which may outlive the pool.
  struct OpenTx {
    utils::Mutex mu;
    std::vector<unsigned long> sessions GUARDED_BY(mu);
    bool Has(unsigned long id) EXCLUDES(mu) {
      utils::MutexLock l(mu);
      return std::find(sessions.begin(), sessions.end(), id) != sessions.end();
    }
  };
  const std::shared_ptr<OpenTx> open_tx_ = std::make_shared<OpenTx>();
};

}  // namespace db
