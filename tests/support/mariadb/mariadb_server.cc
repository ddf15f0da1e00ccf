/*
 * Runs a private MariaDB server as a child process inside a temporary directory named after the
 * owner's pid. Start builds the data directory, launches the server on a free port, waits until
 * its socket answers and then creates the test user, in that order, because each step uses what
 * the one before left behind. Administration goes over the Unix socket as root with an empty
 * password, while Settings describes the TCP address and the test user. pid_ becomes -1 once the
 * child is reaped, so Terminate and Stop can be repeated. A mutex guards the one server that
 * Shared keeps for the process.
 */
#include "mariadb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mariadb/mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

namespace testdb {

namespace fs = std::filesystem;

namespace {

const char kPrefix[] = "pc-mariadb-";

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? t : "/tmp";
}

// Directories left by processes that died without cleaning up.
void SweepStale(const std::string& root) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // The pid follows the prefix, and sizeof counts the closing zero byte, hence the -1:
    // "pc-mariadb-4711-abc123" is read from its 12th character, and atol stops at the dash with
    // 4711.
    pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + sizeof(kPrefix) - 1));
    // Signal 0 only asks whether the process exists. ESRCH means it is gone; another error, such
    // as EPERM for another user's process, leaves the directory alone. A name without a usable pid
    // gives 0 and is removed.
    if (pid <= 0 || (kill(pid, 0) == -1 && errno == ESRCH)) fs::remove_all(e.path(), ec);
  }
}

std::string FindProgram(const std::string& name) {
  // The fixed directories come before PATH, so a server in an sbin directory is found even when
  // PATH lacks it.
  std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin",
                                   "/usr/libexec"};
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':')) dirs.push_back(d);
  }
  for (const auto& d : dirs) {
    std::string p = d + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Gives two characters per byte, so 12 bytes become 24; the byte 0xaf becomes "af" through its
// high and then its low four bits.
std::string RandomHex(size_t bytes) {
  std::string out;
  std::ifstream in("/dev/urandom", std::ios::binary);
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned char c = static_cast<unsigned char>(in.get());
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Binds to port 0 so that the kernel picks a port, reads it back and closes the socket. Nothing
// reserves the port after that; 0 means that no port was obtained.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Starts the program with its output in log; the child dies with this process.
pid_t SpawnHere(const std::vector<std::string>& argv, const std::string& log) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The child gets SIGKILL when its parent thread ends; the setting survives the execv below.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died between fork and prctl, no signal will come any more; the changed parent
  // pid shows that case.
  if (getppid() != parent) _exit(127);
  setpgid(0, 0);  // a terminal's Ctrl-C reaches the fixture, which stops the server itself
  // Append mode keeps the output of earlier attempts and restarts in the same log.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // execv does not search PATH, so the first element has to be a path to the program. On success
  // it does not return; _exit then ends a failed child without running the exit handlers copied
  // from the parent.
  execv(args[0], args.data());
  _exit(127);
}

// The kernel's "parent died" signal follows the thread that forked, not the
// process: children are forked by one thread that lives as long as the
// process, so a server started from a short-lived test thread stays up.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  struct Forker {
    std::mutex mu;
    std::condition_variable cv;
    const std::vector<std::string>* argv = nullptr;
    const std::string* log = nullptr;
    pid_t result = 0;
    bool pending = false, done = false;
  };
  static Forker* f = [] {
    auto* forker = new Forker();  // lives until exit, with its thread
    std::thread([forker] {
      std::unique_lock<std::mutex> lock(forker->mu);
      for (;;) {
        forker->cv.wait(lock, [forker] { return forker->pending; });
        forker->result = SpawnHere(*forker->argv, *forker->log);
        forker->pending = false;
        forker->done = true;
        forker->cv.notify_all();
      }
    }).detach();
    return forker;
  }();
  // There is one request slot, so callers queue here and the next one cannot overwrite a request
  // still being served.
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> serial(one_at_a_time);
  std::unique_lock<std::mutex> lock(f->mu);
  // Pointers are enough: the caller's strings outlive the request because this function waits for
  // done before it returns.
  f->argv = &argv;
  f->log = &log;
  // done still holds true from the previous request and must be cleared, or the wait below would
  // return at once with the old pid.
  f->done = false;
  f->pending = true;
  f->cv.notify_all();
  // Waiting releases the mutex, which the forking thread needs to take the request.
  f->cv.wait(lock, [] { return f->done; });
  return f->result;
}

std::string Tail(const std::string& path, size_t max = 2000) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max ? s.substr(s.size() - max) : s;
}

bool RunningAsRoot() { return geteuid() == 0; }

}  // namespace

utils::Result<std::unique_ptr<MariaDB>> MariaDB::Start() { return Start(ServerOptions{}); }

utils::Result<std::unique_ptr<MariaDB>> MariaDB::Start(ServerOptions options) {
  std::unique_ptr<MariaDB> m(new MariaDB());
  m->extra_args_ = std::move(options.server_args);
  m->bind_address_ = options.bind_address;
  m->host_ = options.bind_address.substr(0, options.bind_address.find(','));
  m->launcher_ = std::move(options.launcher);
  utils::Status st = m->Prepare();
  // On this and the later error returns m is destroyed, and its destructor stops the server and
  // removes the directory.
  if (!st.ok()) return st;
  // A port found free may be taken by another process before the server binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    m->port_ = FreePort();
    st = m->Launch();
    if (st.ok()) st = m->WaitReady();
    if (st.ok()) break;
    // Ends a server that started but never became ready, before the next attempt uses the same
    // data directory with a new port.
    m->Terminate();
  }
  if (!st.ok()) return st;
  m->pass_ = RandomHex(12);
  st = m->AdminExec({
      "CREATE USER '" + m->user_ + "'@'%' IDENTIFIED BY '" + m->pass_ + "'",
      "CREATE USER '" + m->user_ + "'@'localhost' IDENTIFIED BY '" + m->pass_ + "'",
      "GRANT ALL PRIVILEGES ON *.* TO '" + m->user_ + "'@'%'",
      "GRANT ALL PRIVILEGES ON *.* TO '" + m->user_ + "'@'localhost'",
  });
  if (!st.ok()) return st;
  return m;
}

utils::Status MariaDB::Prepare() {
  std::string root = TempRoot();
  SweepStale(root);
  std::string tmpl = root + "/" + kPrefix + std::to_string(getpid()) + "-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable, zero-terminated
  // copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    return utils::Status::Error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  // Set before the steps that can still fail, so that Stop knows what to remove.
  base_ = buf.data();
  datadir_ = base_ + "/data";
  // A private temporary directory: servers bootstrapped at the same time by
  // parallel test binaries otherwise trip over each other's files in /tmp.
  tmpdir_ = base_ + "/tmp";
  if (mkdir(tmpdir_.c_str(), 0700) != 0) {
    return utils::Status::Error("mkdir " + tmpdir_ + ": " + std::strerror(errno));
  }
  socket_ = base_ + "/mysqld.sock";
  std::string install = FindProgram("mariadb-install-db");
  if (install.empty()) install = FindProgram("mysql_install_db");
  if (install.empty()) return utils::Status::Error("mariadb-install-db not found");
  // The "normal" root method gives root an empty password, which WaitReady and AdminExec rely on
  // when they log in.
  std::vector<std::string> argv = {install,
                                   "--no-defaults",
                                   "--datadir=" + datadir_,
                                   "--tmpdir=" + tmpdir_,
                                   "--auth-root-authentication-method=normal",
                                   "--skip-test-db",
                                   "--innodb-log-file-size=8M",
                                   "--innodb-buffer-pool-size=32M"};
  // The server refuses to run as root unless told to explicitly.
  if (RunningAsRoot()) argv.push_back("--user=root");
  std::string log = base_ + "/install.log";
  pid_t pid = Spawn(argv, log);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return utils::Status::Error("mariadb-install-db failed: " + Tail(log));
  }
  return utils::Status::Ok();
}

utils::Status MariaDB::Launch() {
  std::string server = FindProgram("mariadbd");
  if (server.empty()) server = FindProgram("mysqld");
  if (server.empty()) return utils::Status::Error("mariadbd not found");
  // pid_ will be that of the first program in this list. A launcher therefore has to replace
  // itself with the server, or signals and waitpid would concern the launcher instead.
  std::vector<std::string> argv = launcher_;
  argv.insert(argv.end(), {server,
                           "--no-defaults",
                           "--datadir=" + datadir_,
                           "--socket=" + socket_,
                           "--tmpdir=" + tmpdir_,
                           "--port=" + std::to_string(port_),
                           "--bind-address=" + bind_address_,
                           "--pid-file=" + base_ + "/mysqld.pid",
                           "--log-error=" + base_ + "/error.log",
                           "--skip-name-resolve",
                           "--innodb-log-file-size=8M",
                           "--innodb-buffer-pool-size=64M",
                           // A test server: no waiting for the disk on every commit.
                           "--innodb-flush-log-at-trx-commit=2",
                           "--sync-binlog=0",
                           "--performance-schema=OFF",
                           "--max-connections=1000",
                           "--character-set-server=utf8mb4",
                           "--collation-server=utf8mb4_general_ci"});
  // Added after the defaults, so a caller's option wins where the server takes the last value
  // given.
  argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
  if (RunningAsRoot()) argv.push_back("--user=root");
  pid_ = Spawn(argv, base_ + "/server.log");
  if (pid_ < 0) return utils::Status::Error(std::string("fork: ") + std::strerror(errno));
  return utils::Status::Ok();
}

utils::Status MariaDB::WaitReady() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Noticing an early exit saves the rest of the 60 seconds. The call also reaps the child, so
    // pid_ is cleared to keep Terminate from signalling a number the system may give to another
    // process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return utils::Status::Error("mariadbd exited: " + Tail(base_ + "/error.log"));
    }
    MYSQL* m = mysql_init(nullptr);
    unsigned timeout = 2;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // A null host together with a socket path connects over the Unix socket. Success means the
    // server accepts logins, which a mere socket file would not prove.
    bool ok = mysql_real_connect(m, nullptr, "root", "", nullptr, 0, socket_.c_str(), 0) != nullptr;
    mysql_close(m);
    if (ok) return utils::Status::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return utils::Status::Error("mariadbd did not become ready: " + Tail(base_ + "/error.log"));
}

// Sends the signal and polls until the child is reaped, turning to SIGKILL after 30 seconds. A
// frozen server does not act on SIGTERM until it is thawed, so stopping it in that state takes the
// full wait.
void MariaDB::Terminate(int sig) {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

// Port, data directory and users stay the same, so settings handed out earlier remain valid. A
// crash restart uses SIGKILL, which gives the server no chance to shut down, and its recovery has
// to fit into WaitReady's limit.
utils::Status MariaDB::Restart(bool crash) {
  Terminate(crash ? SIGKILL : SIGTERM);
  utils::Status st = Launch();
  if (st.ok()) st = WaitReady();
  return st;
}

// SIGSTOP takes effect asynchronously, so the thread states in /proc are read until each one shows
// stopped. Gives false when the signal cannot be sent or five seconds pass.
bool FreezeProcess(pid_t pid) {
  if (pid <= 0 || kill(pid, SIGSTOP) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (;;) {
    bool all = true;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
      std::ifstream in(t.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // "tid (name) S ...": the state follows the last ')' (a name may hold one).
      size_t close = stat.rfind(')');
      // In "812 (a) b) T 1" the last ')' is followed by a space and then the state, hence close +
      // 2. A thread that ended before its file was read gives '?' and leads to another round.
      char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
      if (state != 'T' && state != 't') {
        all = false;
        break;
      }
    }
    // An error while listing may mean that no thread was looked at, so all alone is not proof.
    if (all && !ec) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void MariaDB::Freeze() { FreezeProcess(pid_); }

void MariaDB::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void MariaDB::Stop() {
  // The server must be gone before its directory is removed, or it could go on writing there.
  Terminate();
  if (!base_.empty()) {
    std::error_code ec;
    fs::remove_all(base_, ec);
    // Makes a second call harmless, such as the destructor's after an explicit Stop.
    base_.clear();
  }
}

MariaDB::~MariaDB() { Stop(); }

db::MySQLSettings MariaDB::Settings(std::string dbname, int max_idle, int max_conn) const {
  db::MySQLSettings s;
  s.host = host_;
  s.port = std::to_string(port_);
  s.dbname = std::move(dbname);
  s.user = user_;
  s.pass = pass_;
  s.charset = "utf8mb4";
  s.max_idle = max_idle;
  s.max_conn = max_conn;
  return s;
}

// Opens its own root connection for each call and stops at the first failing statement; those
// before it stay in effect.
utils::Status MariaDB::AdminExec(const std::vector<std::string>& statements) const {
  MYSQL* m = mysql_init(nullptr);
  if (mysql_real_connect(m, nullptr, "root", "", nullptr, 0, socket_.c_str(), 0) == nullptr) {
    utils::Status st = utils::Status::Error(std::string("admin connect: ") + mysql_error(m));
    mysql_close(m);
    return st;
  }
  utils::Status st;
  for (const auto& s : statements) {
    if (mysql_real_query(m, s.data(), s.size()) != 0) {
      st = utils::Status::Error(s + ": " + mysql_error(m));
      break;
    }
    // A result set has to be fetched before the connection takes the next statement. Statements
    // without one give null here.
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  }
  mysql_close(m);
  return st;
}

utils::Status MariaDB::CreateDatabase(std::string_view name) const {
  std::string n(name);
  // Dropping first means that a reused name starts out empty, whatever an earlier test left in it.
  return AdminExec({"DROP DATABASE IF EXISTS `" + n + "`", "CREATE DATABASE `" + n + "`"});
}

namespace {

std::mutex g_mu;
std::unique_ptr<MariaDB> g_shared;
std::string g_error;
// Set by the first call of Shared, whatever the outcome: a failed start is not repeated, and later
// callers get null at once with the reason in g_error.
bool g_tried = false;

void StopShared() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_shared.reset();
}

}  // namespace

// The lock is held during the whole start, so threads that ask at the same time wait for the one
// server. The pointer stays owned by g_shared and callers must not delete it.
MariaDB* Shared() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_tried) {
    g_tried = true;
    auto r = MariaDB::Start();
    if (r.ok()) {
      g_shared = std::move(r).value();
      // Registered only after a successful start; stops the server and removes its directory at
      // normal process exit.
      std::atexit(StopShared);
    } else {
      g_error = r.status().message();
    }
  }
  return g_shared.get();
}

std::string SharedError() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_error;
}

}  // namespace testdb
