#include "db/conn.h"

#include <mariadb/errmsg.h>
#include <mariadb/mysqld_error.h>
#include <poll.h>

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

bool IsConnectionFailure(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_SERVER_SHUTDOWN ||
         code == ER_CONNECTION_KILLED;
}

}  // namespace

utils::Status MySQLError(MYSQL* m) {
  return utils::Status::Error(
      utils::Sprintf("Error %d (%s): %s", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
}

utils::Result<std::unique_ptr<Conn>> Conn::Dial(const ConnSettings& s) {
  LibraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return utils::Status::Error("mysql_init: out of memory");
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
  // Client flags 0: no CLIENT_FOUND_ROWS (an update reports the rows it
  // changed), no multi-statements.
  if (mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.pass.c_str(),
                         s.dbname.empty() ? nullptr : s.dbname.c_str(), s.port, nullptr,
                         0) == nullptr) {
    utils::Status err = MySQLError(m);
    mysql_close(m);
    return err;
  }
  return std::unique_ptr<Conn>(new Conn(m));
}

Conn::~Conn() { mysql_close(mysql_); }

bool Conn::IdleAlive() const {
  my_socket fd = mysql_get_socket(mysql_);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, 0);
  return n == 0;
}

utils::Status Conn::Error() {
  last_errno_ = mysql_errno(mysql_);
  if (IsConnectionFailure(last_errno_)) broken_ = true;
  return MySQLError(mysql_);
}

utils::Status Conn::Send(std::string_view text) {
  last_errno_ = 0;
  if (mysql_real_query(mysql_, text.data(), text.size()) != 0) return Error();
  return utils::Status::Ok();
}

utils::Status Conn::Ping() {
  last_errno_ = 0;
  if (mysql_ping(mysql_) != 0) return Error();
  return utils::Status::Ok();
}

bool Conn::AppendEscaped(std::string& out, std::string_view text) const {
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
