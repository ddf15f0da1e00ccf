#pragma once

// One MariaDB Connector/C connection of a pool.

#include <mariadb/mysql.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "db/bind.h"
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
  unsigned connect_timeout = 0;
  unsigned read_timeout = 0;
  unsigned write_timeout = 0;
};

inline constexpr unsigned kDefaultConnectTimeout = 10;
inline constexpr unsigned kDefaultReadTimeout = 30;
inline constexpr unsigned kDefaultWriteTimeout = 30;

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
  // and the server's reason, never the password.
  static utils::Result<std::unique_ptr<Conn>> Dial(const ConnSettings& s);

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
  utils::Status Send(std::string_view text, Stage stage = Stage::kWrite);
  utils::Status Ping();

  // The current error of the connection as a status of its kind (judged by
  // the stage of the last request); marks the connection broken when the
  // failure lies in the connection itself.
  utils::Status Error();

  unsigned last_errno() const { return last_errno_; }
  // A client-side failure (lost or unusable connection): never reuse it.
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  MYSQL* mysql() { return mysql_; }

  // Text that needs no escaping (see ascii_verbatim_) is appended as it is,
  // text of bytes below 0x80 escaped here the way the driver escapes it;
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
  std::chrono::steady_clock::time_point idle_since_{};
};

// "Error <code> (<sqlstate>): <message>", the form of every driver error,
// of the kind ErrorKind gives it at `stage`.
utils::Status MySQLError(MYSQL* m, Stage stage);

}  // namespace db
