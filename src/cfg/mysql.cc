/*
 * Opens a MySQL pool from a configuration section and holds the main handle for the rest of the
 * process. connMySQL copies the section into driver settings and masks the password in the error
 * of a failed open. setMainDB publishes a raw pointer that MainDB reads without a lock.
 */
#include "cfg/mysql.h"

#include <atomic>
#include <limits>
#include <vector>

#include "cfg/dump.h"
#include "utils/mutex.h"

namespace cfg {

namespace {

// Brings a 64-bit setting into int range: 3000000000 becomes 2147483647 and -5 becomes 0, which
// the settings treat like any value below 1.
int ClampInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < 0) return 0;
  return static_cast<int>(v);
}

// A password must not reach a log line or a termination report, whatever the
// driver puts into its message.
std::string WithoutSecret(std::string message, const std::string& secret) {
  // An empty text is found at every position, so the loop below would never end.
  if (secret.empty()) return message;
  for (size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at)) {
    message.replace(at, secret.size(), kSecretMask);
    // Continues behind the mask, as a password such as "*" would otherwise be found in the mask
    // again and again.
    at += std::string_view(kSecretMask).size();
  }
  return message;
}

std::atomic<db::Database*> g_main_db{nullptr};

}  // namespace

utils::Result<std::shared_ptr<db::Database>> connMySQL(const dbConfig& section, std::string_view name) {
  db::MySQLSettings settings;
  settings.host = section.Host;
  settings.port = section.Port;
  settings.dbname = section.Dbname;
  settings.user = section.User;
  settings.pass = section.Pass;
  settings.charset = section.Charset;
  settings.max_idle = ClampInt(section.MaxIdle);
  settings.max_conn = ClampInt(section.MaxConn);
  settings.connect_timeout = ClampInt(section.ConnectTimeout);
  settings.read_timeout = ClampInt(section.ReadTimeout);
  settings.write_timeout = ClampInt(section.WriteTimeout);
  settings.lock_wait_timeout = ClampInt(section.LockWaitTimeout);
  settings.name = std::string(name);
  utils::Result<std::shared_ptr<db::Database>> handle = db::OpenMySQL(settings);
  if (!handle.ok()) return handle.status().WithMessage(WithoutSecret(handle.status().message(), section.Pass));
  return handle;
}

db::Database* MainDB() { return g_main_db.load(std::memory_order_acquire); }

void setMainDB(std::shared_ptr<db::Database> handle) {
  static utils::Mutex mu;
  // Keeps every handle ever set, so a pointer obtained from MainDB() stays valid after another
  // call.
  static auto* kept = new std::vector<std::shared_ptr<db::Database>>();  // lives until exit
  utils::MutexLock lock(mu);
  // Taken before the move, which leaves handle empty.
  db::Database* raw = handle.get();
  if (handle) kept->push_back(std::move(handle));
  g_main_db.store(raw, std::memory_order_release);
}

}  // namespace cfg
