/*
 * Prepares one database server per test process and gives the store tests short ways to fill, read
 * and empty its tables. StoreServer::Get creates schemas, then tables, then opens the handle that
 * it also installs as the default, so the code under test and the helpers work on the same data.
 * Tests share those tables, and Clear removes the rows between them. The two free functions serve
 * log checks: one captures what a call writes to standard error, the other picks lines out of that
 * text.
 */
#include "store_fixture.h"

#include <fcntl.h>

namespace app::testing {

namespace {

// Column types as the store needs them; main.apps keeps its two columns as
// text so that the lookup's treatment of any text can be tested.
const char* const kTables[] = {
    "CREATE TABLE promotion.users ("
    " id BIGINT UNSIGNED NOT NULL PRIMARY KEY,"
    " appid BIGINT UNSIGNED NOT NULL DEFAULT 0, channelid BIGINT UNSIGNED NOT NULL DEFAULT 0,"
    " productid BIGINT NOT NULL DEFAULT 0, platform BIGINT NOT NULL DEFAULT 0,"
    " lastlogintime VARCHAR(32) NOT NULL DEFAULT '',"
    " ad_today BIGINT NOT NULL DEFAULT 0, share_today BIGINT NOT NULL DEFAULT 0,"
    " onlinetime_today BIGINT NOT NULL DEFAULT 0,"
    " reg_appid BIGINT UNSIGNED NOT NULL DEFAULT 0, reg_channelid BIGINT UNSIGNED NOT NULL DEFAULT 0,"
    " reg_productid BIGINT NOT NULL DEFAULT 0, reg_platform BIGINT NOT NULL DEFAULT 0,"
    " source VARCHAR(255) NOT NULL DEFAULT '', regtime VARCHAR(32) NOT NULL DEFAULT '',"
    " devicecode VARCHAR(255) NOT NULL DEFAULT '',"
    " sex TINYINT NOT NULL DEFAULT 0, age BIGINT NOT NULL DEFAULT 0, region BIGINT NOT NULL DEFAULT 0,"
    " logindays BIGINT NOT NULL DEFAULT 0, ad BIGINT NOT NULL DEFAULT 0,"
    " share BIGINT NOT NULL DEFAULT 0, fission BIGINT NOT NULL DEFAULT 0,"
    " onlinetime BIGINT NOT NULL DEFAULT 0, rounds BIGINT NOT NULL DEFAULT 0,"
    " rounds_today BIGINT NOT NULL DEFAULT 0, lastgametime VARCHAR(32) NOT NULL DEFAULT '',"
    " oftengames TEXT NULL, reg_playgame TEXT NULL, reg_gametime BIGINT NOT NULL DEFAULT 0,"
    " level BIGINT NOT NULL DEFAULT 0, note VARCHAR(64) NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE main.apps (app_id BIGINT UNSIGNED NOT NULL, channel_id BIGINT UNSIGNED NOT NULL,"
    " product_id VARCHAR(32) NULL, platform_id VARCHAR(32) NULL, PRIMARY KEY (app_id, channel_id))"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE users.share (userid BIGINT UNSIGNED NOT NULL PRIMARY KEY, data TEXT NOT NULL)"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE main.tusertableex (UserID INT UNSIGNED NOT NULL PRIMARY KEY,"
    " HomePage VARCHAR(255) NOT NULL DEFAULT '') ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
};

}  // namespace

StoreServer* StoreServer::Get(std::string* error) {
  static StoreServer* ready = nullptr;
  static std::string failure;
  // Both outcomes are remembered. A failed set-up is not tried again, since plain CREATE TABLE
  // statements would stumble over tables left by the first attempt; later callers get null and the
  // same reason.
  if (ready != nullptr || !failure.empty()) {
    *error = failure;
    return ready;
  }
  auto fail = [&](const std::string& why) -> StoreServer* {
    failure = why;
    *error = why;
    return nullptr;
  };
  testdb::MariaDB* srv = testdb::Shared();
  if (srv == nullptr) return fail(testdb::SharedError());
  // The schemas come first because the table statements name them, as in promotion.users.
  for (const char* schema : {"promotion", "main", "users"}) {
    utils::Status st = srv->CreateDatabase(schema);
    if (!st.ok()) return fail(st.message());
  }
  for (const char* sql : kTables) {
    utils::Status st = srv->AdminExec(sql);
    if (!st.ok()) return fail(st.message());
  }
  auto h = db::OpenMySQL(srv->Settings("promotion", 4, 32));
  if (!h.ok()) return fail(h.status().message());
  auto* s = new StoreServer();
  s->srv_ = srv;
  s->handle_ = *h;
  db::SetObj(s->handle_);
  // Set last, so an early failure leaves no half-built object behind for later calls. The object
  // is not deleted, which keeps the returned pointer valid until the process ends.
  ready = s;
  return ready;
}

// Stops at the first table that fails and returns that error, so later tables may still hold rows.
utils::Status StoreServer::Clear() const {
  for (const char* t : {"promotion.users", "main.apps", "users.share", "main.tusertableex"}) {
    utils::Status st = Exec(std::string("DELETE FROM ") + t);
    if (!st.ok()) return st;
  }
  return utils::Status::Ok();
}

utils::Status StoreServer::Exec(const std::string& sql) const {
  auto r = handle_->Exec(sql);
  return r.ok() ? utils::Status::Ok() : r.status();
}

// A failed query gives the same empty row as a query without a result; use Exec where the error
// matters.
db::OneRow StoreServer::Row(const std::string& sql) const {
  auto r = handle_->SelectOne(sql);
  return r.ok() ? *r : db::OneRow();
}

size_t StoreServer::UserCount() const {
  return static_cast<size_t>(Row("SELECT COUNT(*) AS n FROM promotion.users").GetInt("n"));
}

std::string CaptureStderr(const std::function<void()>& f) {
  char path[] = "/tmp/pc_app_capture_XXXXXX";
  int fd = mkstemp(path);
  // Without a temporary file f still runs, but its output goes to the usual place and the result
  // is empty.
  if (fd < 0) {
    f();
    return {};
  }
  // Text buffered earlier has to leave now, or it would end up in the capture. The flush after f
  // likewise pushes its output into the file before descriptor 2 is switched back.
  std::fflush(stderr);
  int saved = dup(2);
  dup2(fd, 2);
  f();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  // Descriptor 2 was a duplicate of fd and shared its file position, which now stands at the end;
  // without the rewind the read would find nothing.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

std::vector<std::string> LinesWith(const std::string& log, const std::string& part) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    // A last line without a newline counts too: for "a\nb" the second search finds nothing, nl
    // becomes 3 and "b" is taken. A trailing newline adds no empty line.
    if (nl == std::string::npos) nl = log.size();
    std::string line = log.substr(start, nl - start);
    if (line.find(part) != std::string::npos) out.push_back(line);
    start = nl + 1;
  }
  return out;
}

}  // namespace app::testing
