#pragma once

// The database server a pool talks to, as the service's lines name it, and
// whether it answers.
//
// A server that stops answering makes every statement of every worker fail
// alike; the log gets one Warn line when the first of them fails (which
// database, its address, why in words) and one Info line when a request is
// answered again (how long it was away), however many failures lie between:
//
//   database db (10.0.0.7:3306) stopped answering: timed out after 30 s waiting for the server's answer
//   database db (10.0.0.7:3306) answers again after 47 s
//
// Only failures that mean the server did not answer or could not be reached
// count (see Unanswered); an error the server sent (a duplicate key, a
// refused login) is an answer. A failure of a request that began before the
// last recovery belongs to the episode that ended and starts no new one.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "utils/mutex.h"

namespace db {

using PeerClock = std::chrono::steady_clock;

// The clock of request times: CLOCK_MONOTONIC at its coarse tick (a few ms),
// read at every statement; the times it gives are compared in seconds.
PeerClock::time_point CoarseNow();

// Whether a MariaDB error number means the server did not answer or could not
// be reached (connect failures, a connection lost or timed out, a server
// shutting down), as opposed to an answer it sent.
bool Unanswered(unsigned err);

// The time-outs in seconds a failure is judged by.
struct PeerTimeouts {
  unsigned connect = 0;
  unsigned read = 0;
  unsigned write = 0;
};

// Why a request failed with `err` and the driver's `message`, in words: the
// time-out that struck ("timed out after 30 s waiting for the server's
// answer"), or the system's error as text ("Connection refused") instead of
// the driver's bare number. `took` is how long the request waited; `connecting`
// whether it was a connect.
struct Unanswer {
  std::string why;
  // A time-out: the server has been silent since the request was sent, not
  // only since it failed.
  bool timed_out = false;
};
Unanswer UnansweredReason(unsigned err, std::string_view message, PeerClock::duration took, bool connecting,
                          const PeerTimeouts& timeouts);

class Peer {
 public:
  // `name` as the configuration calls the database ("db", "maindb"; empty:
  // "db"), `host` and `port` its address.
  Peer(std::string name, std::string_view host, unsigned port);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // "database db (10.0.0.7:3306)"
  const std::string& label() const { return label_; }

  // A request got the server's answer. One relaxed load while the server is
  // up.
  void Answered() {
    if (down_.load(std::memory_order_relaxed)) Recovered();
  }
  // A request sent at `began` got no answer, for `reason` (UnansweredReason),
  // found at `failed`. The episode counts from `began` when the request timed
  // out, else from `failed`.
  void Failed(PeerClock::time_point began, PeerClock::time_point failed, const Unanswer& reason);
  bool down() const { return down_.load(std::memory_order_relaxed); }

  // A lock wait of `statement` timed out after `seconds`. One Warn line with
  // the statement (its first kShownStatement bytes), then at most one a
  // minute, telling how many more timed out since the last.
  void LockWaitTimedOut(std::string_view statement, unsigned seconds);

  static constexpr size_t kShownStatement = 300;
  static constexpr PeerClock::duration kLockLinesEvery = std::chrono::seconds(60);

 private:
  void Recovered();

  const std::string label_;
  std::atomic<bool> down_{false};
  utils::Mutex mu_;
  PeerClock::time_point down_since_ GUARDED_BY(mu_){};    // the first unanswered request of the episode
  PeerClock::time_point recovered_at_ GUARDED_BY(mu_){};  // the end of the last episode
  PeerClock::time_point lock_line_at_ GUARDED_BY(mu_){};  // the last lock-wait line
  bool lock_line_logged_ GUARDED_BY(mu_) = false;
  int lock_waits_unlogged_ GUARDED_BY(mu_) = 0;
};

}  // namespace db
