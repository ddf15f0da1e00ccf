#include "db/peer.h"

#include <mariadb/errmsg.h>
#include <mariadb/mysqld_error.h>
#include <string.h>
#include <time.h>

#include <cerrno>

#include "utils/format.h"
#include "xlog/xlog.h"

namespace db {

namespace {

// A duration as the lines give it: whole seconds from 10 s, tenths below.
std::string Seconds(PeerClock::duration d) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms >= 10000) return utils::Sprintf("%d s", (ms + 500) / 1000);
  const int64_t tenths = (std::max<int64_t>(ms, 0) + 50) / 100;
  return utils::Sprintf("%d.%d s", tenths / 10, tenths % 10);
}

// The system error number the driver put into its message, as "(110)" at the
// end or "system error: 110"; 0 when there is none.
int SystemError(std::string_view message) {
  auto digits = [](std::string_view s) {
    int n = 0;
    size_t i = 0;
    for (; i < s.size() && i < 5 && s[i] >= '0' && s[i] <= '9'; ++i) n = n * 10 + (s[i] - '0');
    return i > 0 && i < 5 ? n : 0;
  };
  constexpr std::string_view kSystem = "system error: ";
  if (size_t at = message.rfind(kSystem); at != std::string_view::npos) {
    return digits(message.substr(at + kSystem.size()));
  }
  if (!message.empty() && message.back() == ')') {
    size_t open = message.rfind('(');
    if (open != std::string_view::npos) return digits(message.substr(open + 1, message.size() - open - 2));
  }
  return 0;
}

std::string ErrnoText(int e) {
  const char* d = strerrordesc_np(e);
  return d != nullptr ? std::string(d) : utils::Sprintf("system error %d", e);
}

// Whether `took` reached a time-out of `seconds` (the driver's timers and
// the clock's tick leave it a little short at times).
bool Reached(PeerClock::duration took, unsigned seconds) {
  return seconds > 0 && took + std::chrono::milliseconds(300) >= std::chrono::seconds(seconds);
}

}  // namespace

PeerClock::time_point CoarseNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return PeerClock::time_point(std::chrono::duration_cast<PeerClock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

bool Unanswered(unsigned err) {
  switch (err) {
    case CR_CONNECTION_ERROR:      // 2002
    case CR_CONN_HOST_ERROR:       // 2003
    case CR_UNKNOWN_HOST:          // 2005
    case CR_SERVER_GONE_ERROR:     // 2006
    case CR_SERVER_LOST:           // 2013
    case CR_SERVER_LOST_EXTENDED:  // 2055
    case ER_SERVER_SHUTDOWN:       // 1053
      return true;
    default:
      return false;
  }
}

Unanswer UnansweredReason(unsigned err, std::string_view message, PeerClock::duration took, bool connecting,
                          const PeerTimeouts& timeouts) {
  const int sys = SystemError(message);
  switch (err) {
    case CR_UNKNOWN_HOST:
      return {"the host name does not resolve"};
    case ER_SERVER_SHUTDOWN:
      return {"the server is shutting down"};
    case CR_SERVER_GONE_ERROR:
      return {"the server closed the connection"};
    default:
      break;
  }
  if (connecting) {
    if (Reached(took, timeouts.connect)) return {utils::Sprintf("timed out after %d s connecting", timeouts.connect), true};
    if (sys == ETIMEDOUT) return {"cannot connect after " + Seconds(took) + ": " + ErrnoText(sys), true};
    // The driver connects without blocking and reports the errno of its
    // connect() call, not the socket's verdict, for a refusal: "(115)".
    if (sys == EINPROGRESS) return {"cannot connect: refused or unreachable"};
    if (sys != 0) return {"cannot connect: " + ErrnoText(sys)};
    return {"cannot connect after " + Seconds(took)};
  }
  // Lost while a statement waited: the read time-out, or the kernel's
  // verdict (TCP_USER_TIMEOUT, keepalive: "Connection timed out"), or a reset.
  if (sys == ETIMEDOUT) return {"timed out after " + Seconds(took) + " (" + ErrnoText(sys) + ")", true};
  if (Reached(took, timeouts.read)) {
    return {utils::Sprintf("timed out after %d s waiting for the server's answer", timeouts.read), true};
  }
  if (sys != 0) return {"connection lost after " + Seconds(took) + ": " + ErrnoText(sys)};
  return {"connection lost after " + Seconds(took)};
}

Peer::Peer(std::string name, std::string_view host, unsigned port)
    : label_(utils::Sprintf("database %s (%s:%d)", name.empty() ? std::string("db") : name, host, port)) {}

void Peer::Failed(PeerClock::time_point began, PeerClock::time_point failed, const Unanswer& reason) {
  utils::MutexLock l(mu_);
  if (down_.load(std::memory_order_relaxed)) return;
  // Sent before the server answered again: part of the episode that ended.
  if (began < recovered_at_) return;
  down_since_ = reason.timed_out ? began : failed;
  down_.store(true, std::memory_order_relaxed);
  xlog::Warnf("%s stopped answering: %s", label_, reason.why);
}

void Peer::Recovered() {
  utils::MutexLock l(mu_);
  if (!down_.load(std::memory_order_relaxed)) return;
  const auto now = CoarseNow();
  recovered_at_ = now;
  down_.store(false, std::memory_order_relaxed);
  xlog::Infof("%s answers again after %s", label_, Seconds(now - down_since_));
}

void Peer::LockWaitTimedOut(std::string_view statement, unsigned seconds) {
  const auto now = CoarseNow();
  utils::MutexLock l(mu_);
  if (lock_line_logged_ && now - lock_line_at_ < kLockLinesEvery) {
    ++lock_waits_unlogged_;
    return;
  }
  std::string shown(statement.substr(0, kShownStatement));
  if (statement.size() > kShownStatement) shown += utils::Sprintf("... (%d bytes)", statement.size());
  if (shown.empty()) shown = "a statement";
  std::string more;
  if (lock_waits_unlogged_ > 0) more = utils::Sprintf(" (%d more since the last such line)", lock_waits_unlogged_);
  xlog::Warnf("%s: a lock wait timed out after %d s and was rolled back, to be tried again: %s%s", label_, seconds,
              shown, more);
  lock_line_at_ = now;
  lock_line_logged_ = true;
  lock_waits_unlogged_ = 0;
}

}  // namespace db
