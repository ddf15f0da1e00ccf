#pragma once

// One MariaDB Connector/C connection of a pool.

#include <mariadb/mysql.h>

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
};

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

  // Sends one statement and reads the server's first answer. On failure the
  // error's code is in last_errno().
  utils::Status Send(std::string_view text);
  utils::Status Ping();

  // The current error of the connection as a status; marks the connection
  // broken when the failure lies in the connection itself.
  utils::Status Error();

  unsigned last_errno() const { return last_errno_; }
  // A client-side failure (lost or unusable connection): never reuse it.
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  MYSQL* mysql() { return mysql_; }

  bool AppendEscaped(std::string& out, std::string_view text) const override;
  bool NoBackslashEscapes() const override;

 private:
  explicit Conn(MYSQL* m) : mysql_(m) {}
  MYSQL* mysql_;
  unsigned last_errno_ = 0;
  bool broken_ = false;
};

// "Error <code> (<sqlstate>): <message>", the form of every driver error.
utils::Status MySQLError(MYSQL* m);

}  // namespace db
