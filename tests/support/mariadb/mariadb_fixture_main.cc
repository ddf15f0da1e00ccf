// mariadb-fixture [database...]: starts a private MariaDB server, creates the
// named databases, prints where it listens and runs until SIGTERM or SIGINT.
//
//   host=127.0.0.1
//   port=40123
//   user=pc_test
//   pass=...
//   socket=/tmp/pc-mariadb-.../mysqld.sock
//   ready

#include <signal.h>

#include <cstdio>

#include "mariadb_server.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto srv = testdb::MariaDB::Start();
  if (!srv.ok()) {
    std::fprintf(stderr, "mariadb-fixture: %s\n", srv.status().message().c_str());
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    utils::Status st = (*srv)->CreateDatabase(argv[i]);
    if (!st.ok()) {
      std::fprintf(stderr, "mariadb-fixture: %s\n", st.message().c_str());
      return 1;
    }
  }
  std::printf("host=%s\nport=%d\nuser=%s\npass=%s\nsocket=%s\nready\n", (*srv)->host().c_str(),
              (*srv)->port(), (*srv)->user().c_str(), (*srv)->pass().c_str(),
              (*srv)->socket().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*srv)->Stop();
  return 0;
}
