#pragma once

// One MariaDB Connector/C connection of a pool.

#include <mariadb/mysql.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "db/bind.h"
#include "db/peer.h"
#include "utils/status.h"

namespace db {

struct ConnSettings {
  std::string host;
  unsigned port = 3306;
  std::string dbname;
  std::string user;
  std::string pass;
  std::string charset;
  // Seconds; 0 takes the default. Connect bounds the connection and the
  // server's greeting; read and write bound each wait on the server, so a
  // stalled server ends a statement as a failure instead of holding its
  // caller forever.
  //
  // The socket gets TCP keepalive and TCP_USER_TIMEOUT to match: data the
  // server has not acknowledged within write_timeout ends the connection, and
  // an idle connection whose server stopped answering is found dead in about
  // the larger of read_timeout and write_timeout (and then closed by the pool
  // before any statement is written to it).
  unsigned connect_timeout = 0;
  unsigned read_timeout = 0;
  unsigned write_timeout = 0;
  // Seconds a statement of the session waits for a row or table lock before
  // it fails (1205, Aborted); set on every connection. 0 takes the default.
  unsigned lock_wait_timeout = 0;
  // The database as the configuration names it ("db", "maindb"), for the
  // service's lines.
  std::string name;
};

inline constexpr unsigned kDefaultConnectTimeout = 10;
inline constexpr unsigned kDefaultReadTimeout = 30;
inline constexpr unsigned kDefaultWriteTimeout = 30;
inline constexpr unsigned kDefaultLockWaitTimeout = 10;
// The largest lock wait the server takes for both of its settings.
inline constexpr unsigned kMaxLockWaitTimeout = 31536000;

// The time-outs a connection of these settings uses, defaults applied.
PeerTimeouts EffectiveTimeouts(const ConnSettings& s);
unsigned EffectiveLockWaitTimeout(const ConnSettings& s);

// Sets TCP keepalive and TCP_USER_TIMEOUT on a connected socket for these
// time-outs (seconds): unacknowledged data fails the connection after
// `write_timeout`; an idle one is probed from half of `read_timeout` on,
// every sixth of it, so that a silent server is found in about the larger of
// the two. False when the system refused an option.
bool SetSocketTimeouts(int fd, unsigned read_timeout, unsigned write_timeout);

// How far a request had gone when it failed, which decides what a lost
// connection means.
enum class Stage {
  kConnect,  // connecting or pinging: nothing that changes data was sent
  kRead,     // a statement that only reads was sent
  kWrite,    // a statement that may change something was sent
};

// The kind of a server or driver error `err` (with its SQLSTATE) met at
// `stage`. The one place that decides what each MariaDB error means to the
// caller.
utils::Code ErrorKind(unsigned err, std::string_view sqlstate, Stage stage);

// Whether a statement text only reads (SELECT or SHOW, possibly behind
// blanks, comments or an opening parenthesis): a connection lost while it
// ran changed nothing.
bool ReadsOnly(std::string_view sql);

class Conn : public Escaper {
 public:
  // Connects over TCP and selects the database. The error names the server
  // and the server's reason, never the password. With a `peer` (the pool's,
  // which outlives its connections) the connection tells it whether the
  // server answers: a failed dial at once, a request that got no answer when
  // its connection is given up (TakeUnanswered), every answer as it comes.
  static utils::Result<std::unique_ptr<Conn>> Dial(const ConnSettings& s, Peer* peer = nullptr);

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // For a connection that sat idle: false when the server has closed it or
  // sent something unasked (a shutdown or time-out notice), found without a
  // round trip. A healthy idle connection has nothing to read.
  bool IdleAlive() const;

  // When the connection last went idle, as its pool records it: a connection
  // idle only briefly is reused without the check above when the caller can
  // bear it (see Pool::Acquire), and one idle long beyond the pool's bound
  // is closed.
  void SetIdleSince(std::chrono::steady_clock::time_point t) { idle_since_ = t; }
  std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }

  // Sends one statement and reads the server's first answer. On failure the
  // error's code is in last_errno(). `stage` is kRead for a statement that
  // only reads, else kWrite; later errors of its result (Error()) are judged
  // by it too.
  // `what` is the statement as a line may show it (its form with "?"
  // markers; empty: the text itself).
  utils::Status Send(std::string_view text, Stage stage = Stage::kWrite, std::string_view what = {});
  utils::Status Ping();

  // The current error of the connection as a status of its kind (judged by
  // the stage of the last request); marks the connection broken when the
  // failure lies in the connection itself. A failure that means the server
  // did not answer names the database and says why in words after the
  // driver's text; a lock wait time-out is told to the peer with `what`, the
  // statement that waited.
  utils::Status Error(std::string_view what = {});

  // For statements sent without Send (a transaction's batch): the stage
  // their errors are judged by, and that the server answered one.
  void BeginRequest(Stage stage) {
    stage_ = stage;
    last_errno_ = 0;
    sent_at_ = CoarseNow();
  }
  void Answered() {
    if (peer_ != nullptr) peer_->Answered();
  }

  // Tells the peer of a request on this connection that got no answer, once;
  // called when the broken connection is given up (not when it is replaced
  // to send the request again).
  void ReportUnanswered();
  // For an idle connection found closed (IdleAlive false): tells the peer
  // when the kernel gave up on the server (keepalive or TCP_USER_TIMEOUT).
  void ReportIdleFailure();

  unsigned last_errno() const { return last_errno_; }
  // A client-side failure (lost or unusable connection): never reuse it.
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  MYSQL* mysql() { return mysql_; }

  // Text that needs no escaping (see ascii_verbatim_) is appended as it is;
  // any other goes through the driver's mysql_real_escape_string.
  bool AppendEscaped(std::string& out, std::string_view text) const override;
  bool NoBackslashEscapes() const override;

 private:
  explicit Conn(MYSQL* m);
  MYSQL* mysql_;
  // Whether every byte below 0x80 is a character of its own in the
  // connection's character set, as in every set whose characters may be one
  // byte long (the server takes no other as the client's set): then the
  // driver copies a text of such bytes unchanged unless it holds one of the
  // bytes it escapes. Read once: a connection keeps the character set it was
  // made with (this package never changes it).
  bool ascii_verbatim_ = false;
  unsigned last_errno_ = 0;
  Stage stage_ = Stage::kConnect;
  bool broken_ = false;
  Peer* peer_ = nullptr;
  PeerTimeouts timeouts_{};
  unsigned lock_wait_timeout_ = 0;
  PeerClock::time_point sent_at_{};  // when the last request was sent
  // Why the last request got no answer (empty when it did), and when.
  Unanswer unanswered_;
  PeerClock::time_point failed_at_{};
  std::chrono::steady_clock::time_point idle_since_{};
};

// "Error <code> (<sqlstate>): <message>", the form of every driver error,
// of the kind ErrorKind gives it at `stage`.
utils::Status MySQLError(MYSQL* m, Stage stage);

}  // namespace db
