#pragma once

// A private MariaDB server holding the store's tables (promotion.users,
// main.apps, users.share and main.tusertableex), with the default handle set
// to it, for the tests of the store's readers and writers.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "mariadb_server.h"
#include "utils/status.h"

namespace app::testing {

class StoreServer {
 public:
  // The server of this test process with the tables created empty; null and
  // the reason when it cannot start.
  static StoreServer* Get(std::string* error);

  testdb::MariaDB* server() const { return srv_; }
  // A handle on the server (the default handle is this one).
  const std::shared_ptr<db::Database>& handle() const { return handle_; }

  // Empties every table.
  utils::Status Clear() const;
  utils::Status Exec(const std::string& sql) const;
  // The first row of a query; an empty row when none.
  db::OneRow Row(const std::string& sql) const;
  // Rows of promotion.users.
  size_t UserCount() const;

 private:
  testdb::MariaDB* srv_ = nullptr;
  std::shared_ptr<db::Database> handle_;
};

// Runs f with standard error sent to a temporary file; gives what was written.
std::string CaptureStderr(const std::function<void()>& f);

// Lines of the service log that contain `part`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& part);

}  // namespace app::testing
