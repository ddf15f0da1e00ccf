#include "db/conn.h"

#include <mariadb/errmsg.h>
#include <mariadb/mysqld_error.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "utils/format.h"

namespace db {

namespace {

// mysql_library_init is not thread-safe; mysql_init calls it when needed, so
// the first call is serialised here.
void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The bytes that send a text to the driver's escaping: those
// mysql_real_escape_string changes (NUL, newline, carriage return, backslash,
// both quotes and ^Z when the backslash escapes, the server's default; only
// the apostrophe, doubled, under NO_BACKSLASH_ESCAPES), and every byte of
// 0x80 and above, which may be part of a multi-byte character. A text of
// none of them comes back from the driver unchanged in either mode.
constexpr std::array<bool, 256> EscapedBytes() {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\0\n\r\\'\"\x1a", 7)) t[c] = true;
  for (unsigned c = 0x80; c < 256; ++c) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kEscaped = EscapedBytes();

bool NeedsNoEscaping(std::string_view text) {
  bool plain = true;
  for (char c : text) plain &= !kEscaped[static_cast<unsigned char>(c)];  // no branch per byte
  return plain;
}

bool IsConnectionFailure(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_SERVER_SHUTDOWN ||
         code == ER_CONNECTION_KILLED;
}

bool StartsWithWord(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  if (s.size() == word.size()) return true;
  char next = s[word.size()];
  return !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') ||
           next == '_');
}

}  // namespace

utils::Code ErrorKind(unsigned err, std::string_view sqlstate, Stage stage) {
  using utils::Code;
  switch (err) {
    // The server could not be reached, would not take the connection, or the
    // statement could not be written: nothing ran, and it may go again once
    // the server answers.
    case CR_CONNECTION_ERROR:           // 2002 can't connect
    case CR_CONN_HOST_ERROR:            // 2003 can't connect to the host (refused, unreachable)
    case CR_IPSOCK_ERROR:               // 2004 no socket
    case CR_UNKNOWN_HOST:               // 2005 the name does not resolve (now)
    case CR_SERVER_GONE_ERROR:          // 2006 gone before the statement was written
    case ER_CON_COUNT_ERROR:            // 1040 too many connections
    case ER_TOO_MANY_USER_CONNECTIONS:  // 1203
    // The server ends the connection: a statement it was running is rolled
    // back with it.
    case ER_SERVER_SHUTDOWN:    // 1053 shutdown in progress
    case ER_CONNECTION_KILLED:  // 1927
      return Code::kUnavailable;
    // Lost while waiting for the answer (a read time-out included): after a
    // statement that may change something nobody knows whether it ran;
    // before one (connecting) or after a read, nothing changed.
    case CR_SERVER_LOST:           // 2013
    case CR_SERVER_LOST_EXTENDED:  // 2055
      return stage == Stage::kWrite ? Code::kUnknownOutcome : Code::kUnavailable;
    // The server rolled the statement back to resolve a conflict.
    case ER_LOCK_WAIT_TIMEOUT:  // 1205
    case ER_LOCK_DEADLOCK:      // 1213
      return Code::kAborted;
    // The statement itself is wrong: it fails the same way every time.
    case ER_BAD_FIELD_ERROR:                  // 1054 unknown column
    case ER_PARSE_ERROR:                      // 1064
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:  // 1366 incorrect value
    case ER_TRUNCATED_WRONG_VALUE:            // 1292
    case ER_DATA_TOO_LONG:                    // 1406
    case ER_BAD_NULL_ERROR:                   // 1048
    case ER_WARN_DATA_OUT_OF_RANGE:           // 1264
    case ER_NO_DEFAULT_FOR_FIELD:             // 1364
    case ER_DUP_ENTRY:                        // 1062
    case ER_NO_SUCH_TABLE:                    // 1146
    case ER_BAD_DB_ERROR:                     // 1049
    case ER_NET_PACKET_TOO_LARGE:             // 1153 larger than the server takes
    case CR_NET_PACKET_TOO_LARGE:             // 2020 larger than the client sends
      return Code::kInvalidArgument;
    // This process used the connection wrongly, ran out of memory, or could
    // not read the server's answer.
    case CR_OUT_OF_MEMORY:         // 2008
    case CR_COMMANDS_OUT_OF_SYNC:  // 2014
    case CR_MALFORMED_PACKET:      // 2027
      return Code::kInternal;
    default:
      break;
  }
  if (err < CR_MIN_ERROR && sqlstate.size() == 5) {
    // Other server errors by their SQLSTATE class: cardinality (21), data
    // (22), integrity (23) and syntax or access (42) errors belong to the
    // statement; class 40 is a transaction the server rolled back.
    std::string_view cls = sqlstate.substr(0, 2);
    if (cls == "21" || cls == "22" || cls == "23" || cls == "42") return Code::kInvalidArgument;
    if (cls == "40") return Code::kAborted;
  }
  return Code::kUnknown;
}

bool ReadsOnly(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(') {
      ++i;
    } else if (sql.substr(i, 2) == "/*") {
      size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else {
      break;
    }
  }
  sql.remove_prefix(i);
  return StartsWithWord(sql, "SELECT") || StartsWithWord(sql, "SHOW");
}

utils::Status MySQLError(MYSQL* m, Stage stage) {
  return utils::Status::WithCode(
      ErrorKind(mysql_errno(m), mysql_sqlstate(m), stage),
      utils::Sprintf("Error %d (%s): %s", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
}

PeerTimeouts EffectiveTimeouts(const ConnSettings& s) {
  PeerTimeouts t;
  t.connect = s.connect_timeout > 0 ? s.connect_timeout : kDefaultConnectTimeout;
  t.read = s.read_timeout > 0 ? s.read_timeout : kDefaultReadTimeout;
  t.write = s.write_timeout > 0 ? s.write_timeout : kDefaultWriteTimeout;
  return t;
}

unsigned EffectiveLockWaitTimeout(const ConnSettings& s) {
  return s.lock_wait_timeout > 0 ? std::min(s.lock_wait_timeout, kMaxLockWaitTimeout) : kDefaultLockWaitTimeout;
}

bool SetSocketTimeouts(int fd, unsigned read_timeout, unsigned write_timeout) {
  // Unacknowledged data (a statement written to a server that stopped
  // answering) ends the connection after the write time-out; the kernel
  // then fails the driver's wait at once.
  const unsigned user_ms = std::min(write_timeout, 2000000u) * 1000;
  // An idle connection is probed from half the read time-out on, every
  // sixth of it: with TCP_USER_TIMEOUT set the kernel gives up once the
  // last answer is older than that, so a silent server is found in about
  // the larger of the two time-outs, and the pool closes the connection
  // before a statement is written to it (which would leave a write's
  // outcome unknown).
  const int on = 1;
  const int idle = static_cast<int>(std::max(1u, std::min(read_timeout, 60000u) / 2));
  const int interval = static_cast<int>(std::max(1u, std::min(read_timeout, 60000u) / 6));
  const int count = 3;
  bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
  ok &= setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0;
  ok &= setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
  ok &= setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
  ok &= setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_ms, sizeof user_ms) == 0;
  return ok;
}

utils::Result<std::unique_ptr<Conn>> Conn::Dial(const ConnSettings& s, Peer* peer) {
  LibraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return utils::Status::Internal("mysql_init: out of memory");
  // TCP even for "localhost" (which would otherwise mean the local socket);
  // no automatic reconnect, which could send a statement twice; no LOCAL
  // INFILE, which would let a server read the client's files.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool off = 0;
  unsigned local_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (!s.charset.empty()) mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, s.charset.c_str());
  // Time-outs, so that a server that stopped answering (frozen, or its host
  // gone without a reset) ends each wait as a failure: connect bounds the
  // connection and the greeting, so the pool's callers fail fast while the
  // server is down; read and write bound each wait of a statement, so a
  // stalled statement frees its worker. The driver reads without blocking
  // and then waits in poll() whether or not these are set, so the read
  // time-out costs only that poll's timer, and a socket-level SO_RCVTIMEO
  // could not stand in for it: the driver bounds its waits itself or not at
  // all.
  const PeerTimeouts t = EffectiveTimeouts(s);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &t.connect);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t.read);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t.write);
  // Lock waits bounded per session: row locks (InnoDB) and table metadata
  // locks alike, so that a statement behind a lock that a stalled or dead
  // session still holds fails as Aborted (1205) and goes again later instead
  // of holding its worker until the read time-out (an unknown outcome).
  const unsigned lock_wait = EffectiveLockWaitTimeout(s);
  const std::string init = utils::Sprintf("SET SESSION innodb_lock_wait_timeout=%d, lock_wait_timeout=%d",
                                          lock_wait, lock_wait);
  mysql_optionsv(m, MYSQL_INIT_COMMAND, init.c_str());
  // Client flags 0: no CLIENT_FOUND_ROWS (an update reports the rows it
  // changed), no multi-statements.
  const auto began = CoarseNow();
  if (mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.pass.c_str(),
                         s.dbname.empty() ? nullptr : s.dbname.c_str(), s.port, nullptr,
                         0) == nullptr) {
    utils::Status err = MySQLError(m, Stage::kConnect);
    const unsigned e = mysql_errno(m);
    if (peer != nullptr) {
      if (Unanswered(e)) {
        const auto failed = CoarseNow();
        const Unanswer why = UnansweredReason(e, mysql_error(m), failed - began, true, t);
        err = err.WithMessage(utils::Sprintf("%s [%s: %s]", err.message(), peer->label(), why.why));
        peer->Failed(began, failed, why);
      } else if (e < CR_MIN_ERROR) {
        peer->Answered();  // refused by the server, but answered
      }
    }
    mysql_close(m);
    return err;
  }
  // Without the options the connection still works, as it did before they
  // existed; a silent server is then found by the statement time-outs only.
  SetSocketTimeouts(mysql_get_socket(m), t.read, t.write);
  std::unique_ptr<Conn> c(new Conn(m));
  c->peer_ = peer;
  c->timeouts_ = t;
  c->lock_wait_timeout_ = lock_wait;
  if (peer != nullptr) peer->Answered();
  return c;
}

Conn::Conn(MYSQL* m) : mysql_(m) {
  MY_CHARSET_INFO cs{};
  mysql_get_character_set_info(mysql_, &cs);
  ascii_verbatim_ = cs.mbminlen == 1;
}

Conn::~Conn() { mysql_close(mysql_); }

bool Conn::IdleAlive() const {
  my_socket fd = mysql_get_socket(mysql_);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, 0);
  return n == 0;
}

utils::Status Conn::Error(std::string_view what) {
  last_errno_ = mysql_errno(mysql_);
  if (IsConnectionFailure(last_errno_)) broken_ = true;
  utils::Status st = MySQLError(mysql_, stage_);
  if (Unanswered(last_errno_)) {
    failed_at_ = CoarseNow();
    unanswered_ = UnansweredReason(last_errno_, mysql_error(mysql_), failed_at_ - sent_at_, false, timeouts_);
    if (peer_ != nullptr) {
      st = st.WithMessage(utils::Sprintf("%s [%s: %s]", st.message(), peer_->label(), unanswered_.why));
    }
  } else if (last_errno_ < CR_MIN_ERROR && peer_ != nullptr) {
    // The server's own error: it answers.
    peer_->Answered();
    if (last_errno_ == ER_LOCK_WAIT_TIMEOUT) peer_->LockWaitTimedOut(what, lock_wait_timeout_);
    // A statement rolled back to be tried again: the retry line names where.
    if (last_errno_ == ER_LOCK_WAIT_TIMEOUT || last_errno_ == ER_LOCK_DEADLOCK) {
      st = st.WithMessage(utils::Sprintf("%s [%s]", st.message(), peer_->label()));
    }
  }
  return st;
}

void Conn::ReportUnanswered() {
  if (unanswered_.why.empty()) return;
  if (peer_ != nullptr) peer_->Failed(sent_at_, failed_at_, unanswered_);
  unanswered_ = Unanswer{};
}

void Conn::ReportIdleFailure() {
  if (peer_ == nullptr) return;
  my_socket fd = mysql_get_socket(mysql_);
  int err = 0;
  socklen_t len = sizeof err;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return;
  // The kernel gave up on a server that answered neither keepalive probes
  // nor data: the server stopped answering. A close or reset by the server
  // (a restart, its idle time-out) is not that: the next dial tells.
  if (err == ETIMEDOUT || err == EHOSTUNREACH || err == ENETUNREACH) {
    const auto now = CoarseNow();
    const char* text = strerrordesc_np(err);
    peer_->Failed(now, now,
                  Unanswer{utils::Sprintf("an idle connection got no answer to keepalive probes (%s)",
                                          text != nullptr ? text : "system error"),
                           false});
  }
}

utils::Status Conn::Send(std::string_view text, Stage stage, std::string_view what) {
  BeginRequest(stage);
  if (mysql_real_query(mysql_, text.data(), text.size()) != 0) return Error(what.empty() ? text : what);
  Answered();
  return utils::Status::Ok();
}

utils::Status Conn::Ping() {
  BeginRequest(Stage::kConnect);
  if (mysql_ping(mysql_) != 0) return Error();
  Answered();
  return utils::Status::Ok();
}

bool Conn::AppendEscaped(std::string& out, std::string_view text) const {
  if (ascii_verbatim_ && NeedsNoEscaping(text)) {
    out.append(text);
    return true;
  }
  size_t at = out.size();
  out.resize(at + text.size() * 2 + 1);
  unsigned long n = mysql_real_escape_string(mysql_, out.data() + at, text.data(), text.size());
  if (n == static_cast<unsigned long>(-1)) {
    out.resize(at);
    return false;
  }
  out.resize(at + n);
  return true;
}

bool Conn::NoBackslashEscapes() const {
  unsigned int status = 0;
  mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status);
  return (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0;
}

}  // namespace db
