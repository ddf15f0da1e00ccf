#pragma once

// A private MariaDB server for tests and the local stack.
//
// Start() makes a data directory in a fresh temporary directory
// (mariadb-install-db), starts mariadbd on a free 127.0.0.1 port with its own
// socket, and creates a user with a random password. The server is a child
// of this process and dies with it (also when the process crashes); the
// directory goes when the server is stopped or, after a crash, when the next
// server of any process starts. Several processes may run servers at once.
//
//   testdb::MariaDB* srv = testdb::Shared();   // one per test process
//   ASSERT_NE(srv, nullptr) << testdb::SharedError();
//   ASSERT_TRUE(srv->CreateDatabase("promotion").ok());
//   auto h = db::OpenMySQL(srv->Settings("promotion"));

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "utils/status.h"

namespace testdb {

// Settings beyond the tests' defaults, all kept for Restart(). server_args
// serve programs that need a server sized for their load (the benchmarks):
// each entry is one mariadbd option, e.g. "--innodb-log-file-size=512M"; they
// come after the defaults on the command line, so they override them. The
// address and the launcher serve tests that put the server on a network of
// its own.
struct ServerOptions {
  std::vector<std::string> server_args;
  // The addresses the server listens on, separated by commas as mariadbd
  // takes them; host() gives the first to clients.
  std::string bind_address = "127.0.0.1";
  // A command line put in front of the server's, for a server started
  // somewhere else than this process's network (for example {"/usr/sbin/ip",
  // "netns", "exec", NAME}). It must exec the server in its own place, so that
  // the process started is the server.
  std::vector<std::string> launcher;
};

class MariaDB {
 public:
  static utils::Result<std::unique_ptr<MariaDB>> Start();
  static utils::Result<std::unique_ptr<MariaDB>> Start(ServerOptions options);
  ~MariaDB();
  MariaDB(const MariaDB&) = delete;
  MariaDB& operator=(const MariaDB&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& pass() const { return pass_; }
  const std::string& socket() const { return socket_; }

  // Settings for db::OpenMySQL as the test user, over TCP.
  db::MySQLSettings Settings(std::string dbname = "", int max_idle = 0, int max_conn = 0) const;

  // Runs statements one by one as the server's administrator (root over the
  // local socket), stopping at the first failure.
  utils::Status AdminExec(const std::vector<std::string>& statements) const;
  utils::Status AdminExec(const std::string& statement) const {
    return AdminExec(std::vector<std::string>{statement});
  }
  // Drops the database when it exists and creates it empty.
  utils::Status CreateDatabase(std::string_view name) const;

  // Stops the server (every connection breaks) and starts it again on the
  // same port and data. With crash, the server is killed instead of shut
  // down, as a machine failure would end it.
  utils::Status Restart(bool crash = false);
  // Stops the server and removes its directory.
  void Stop();
  // Suspends the server's process (SIGSTOP) and lets it go on again
  // (SIGCONT): connections stay open and every statement simply waits, as on
  // a stalled host.
  void Freeze();
  void Thaw();

 private:
  MariaDB() = default;
  utils::Status Prepare();
  utils::Status Launch();
  utils::Status WaitReady();
  void Terminate(int sig = 15);

  std::string base_;
  std::string datadir_;
  std::string tmpdir_;
  std::string socket_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string user_ = "pc_test";
  std::string pass_;
  pid_t pid_ = -1;
  std::vector<std::string> extra_args_;
  std::string bind_address_;
  std::vector<std::string> launcher_;
};

// Stops process `pid` with SIGSTOP and waits (up to 5 s) until every one of
// its threads shows as stopped: the signal is delivered asynchronously, and a
// statement the server was about to answer must not go on after the call.
// False when the process did not stop in time.
bool FreezeProcess(pid_t pid);

// The server shared by all tests of this process, started on first use and
// stopped at exit; null when it cannot start (SharedError says why).
MariaDB* Shared();
std::string SharedError();

}  // namespace testdb
