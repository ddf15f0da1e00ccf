/*
 * Builds a network of three namespaces with ip, nft and VDE commands, moves the calling thread
 * into the service's one, and breaks or slows the links on request. Create checks the tools,
 * sweeps the labs of dead processes, starts the janitor and then runs Build, whose last steps
 * enter the service's namespace and probe each path. Commands that end go through Run,
 * long-running ones through StartBackground; both report failure as a text, empty on success. The
 * process id in prefix_ ties namespaces, directory and owner together, so that the sweep, the
 * janitor and the destructor can find what to remove by name.
 */
#include "lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace netfault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PidOf reads back the names that Create starts with this prefix, so a change to the naming has to
// keep the process id right behind it.
constexpr char kPrefix[] = "pcnf-";
// The faults load their rules under this one table name, which is how Heal can take them away
// without knowing which fault is on.
constexpr char kTable[] = "pcnf_fault";
// The interface of a peer's namespace that leads to the service.
constexpr char kPeerSide[] = "svc0";

// Looks in the system directories before PATH, so the sbin tools are found even when PATH lacks
// them. The result is a full path, which Run and StartBackground need because they do not search;
// an empty text means not found.
std::string FindProgram(const std::string& name) {
  std::vector<std::string> dirs = {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/local/bin"};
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

const std::string& Ip() {
  static const std::string path = FindProgram("ip");
  return path;
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// A file that cannot be opened gives an empty text, the same as an empty file; LabOwnerAlive
// relies on this for a process that is gone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The names of the network namespaces that `ip netns` knows.
std::vector<std::string> Namespaces() {
  std::string out;
  // A failed listing counts as no namespaces, so a sweep or removal then finds nothing to do.
  if (!Run({Ip(), "netns", "list"}, &out).empty()) return {};
  std::vector<std::string> names;
  std::stringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    // A line may carry an id after the name, as in "pcnf-12-svc (id: 0)"; cutting at the space
    // leaves "pcnf-12-svc". Without a space the whole line is the name.
    std::string name = line.substr(0, line.find(' '));
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// Removes a namespace of a lab with everything in it: its processes (but
// `spare`, the test process, which lives in the service's namespace), links
// and tables.
void RemoveNamespace(const std::string& ns, pid_t spare) {
  std::string out;
  // Deleting a namespace takes away its name, but the kernel keeps it while a process is still
  // inside. The processes are therefore killed first, and links and rules are removed one by one,
  // since the spared test process may go on living there.
  if (Run({Ip(), "netns", "pids", ns}, &out).empty()) {
    std::stringstream ss(out);
    long pid = 0;
    while (ss >> pid) {
      if (pid > 1 && pid != spare && pid != getpid()) kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  if (Run({Ip(), "-n", ns, "-o", "link", "show"}, &out).empty()) {
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
      // "3: db0@if2: <BROADCAST,...": the name ends at '@' or ':'.
      size_t at = line.find(": ");
      if (at == std::string::npos) continue;
      std::string name = line.substr(at + 2);
      name = name.substr(0, name.find_first_of("@:"));
      if (name.empty() || name == "lo") continue;
      (void)Run({Ip(), "-n", ns, "link", "del", name});  // a veth's peer goes with it
    }
  }
  static const std::string nft = FindProgram("nft");
  if (!nft.empty()) (void)Run({Ip(), "netns", "exec", ns, nft, "flush", "ruleset"});
  (void)Run({Ip(), "netns", "del", ns});
}

// Removes every namespace and the directory of the lab with this prefix.
void RemoveLab(const std::string& prefix, pid_t spare) {
  for (const auto& ns : Namespaces()) {
    // The dash keeps labs apart whose ids begin alike: "pcnf-12-" matches "pcnf-12-svc" but not
    // "pcnf-123-svc".
    if (ns.rfind(prefix + "-", 0) == 0) RemoveNamespace(ns, spare);
  }
  std::error_code ec;
  fs::remove_all("/tmp/" + prefix, ec);
}

// The lab's process id in a name "pcnf-<pid>..."; 0 when there is none.
pid_t PidOf(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0) return 0;
  // Skips the 5 characters of "pcnf-"; atol then stops at the first character that is no digit, so
  // "pcnf-4242-svc" gives 4242 and "pcnf-x" gives 0.
  return static_cast<pid_t>(std::atol(name.c_str() + sizeof(kPrefix) - 1));
}

}  // namespace

// Whether `pid` is a process that may still own its lab: alive, and one of
// the programs that build labs (a process of another program under a reused
// id owns none). Programs other than this one count: a benchmark and the
// tests may build labs side by side, and a sweep by one must not remove the
// other's.
bool LabOwnerAlive(pid_t pid) {
  // A process that has ended has no comm file, so the text is empty and its lab is free to be
  // swept.
  const std::string comm = Trimmed(ReadFile("/proc/" + std::to_string(pid) + "/comm"));
  if (comm.empty()) return false;
  for (const char* program : kLabPrograms) {
    if (comm == program) return true;
  }
  // Comparing with this process's own name covers a lab-building program that is missing from
  // kLabPrograms.
  return comm == Trimmed(ReadFile("/proc/self/comm"));
}

namespace {

// What labs of processes that are gone left behind.
void SweepStale() {
  for (const auto& ns : Namespaces()) {
    pid_t pid = PidOf(ns);
    // The first namespace of a dead owner removes its whole lab. The list was taken beforehand, so
    // the lab's other names come up again and RemoveLab finds nothing left.
    if (pid > 0 && pid != getpid() && !LabOwnerAlive(pid)) RemoveLab(std::string(kPrefix) + std::to_string(pid), 0);
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec)) {
    std::string name = e.path().filename().string();
    pid_t pid = PidOf(name);
    // This pass catches directories whose namespaces are already gone. The name has to be exactly
    // the prefix and the id, so "/tmp/pcnf-42x" is left alone although PidOf reads 42 from it.
    if (pid > 0 && pid != getpid() && name == kPrefix + std::to_string(pid) && !LabOwnerAlive(pid)) {
      fs::remove_all(e.path(), ec);
    }
  }
}

// Waits until a TCP connection to address:1 is refused, which shows that the
// path to the address works (the port is closed, so the peer answers with a
// reset); true when it was.
bool Refused(const char* address) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1);
    inet_pton(AF_INET, address, &a.sin_addr);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = rc == 0 ? 0 : errno;
    // A non-blocking connect reports its outcome later: once the socket turns writable, SO_ERROR
    // holds it. If poll runs out after a second, err stays EINPROGRESS and the loop tries again
    // with a new socket, until 10 seconds are over.
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) == 1) {
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    close(fd);
    if (err == ECONNREFUSED) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

std::string Run(const std::vector<std::string>& argv, std::string* out, std::chrono::milliseconds timeout) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output and error share one pipe, so the text keeps them in the order written. Input
  // comes from /dev/null, so a program that reads it gets end of file instead of waiting.
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // An empty program path, which is what FindProgram gives for a missing tool, becomes "No such
  // file or directory" here without starting anything.
  int rc = argv.empty() || argv[0].empty() ? ENOENT
                                           : posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its copy of the write end, or read would never see the end of the
  // output.
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return Joined(argv) + ": " + std::strerror(rc);
  }
  std::string text;
  auto end = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    // The time left is worked out anew each round, so the timeout bounds the whole reading and not
    // each wait. When poll runs out, the loop comes back here and ends as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{p[0], POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = read(p[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  close(p[0]);
  // Has to come before waitpid, which would otherwise wait for a program that is still running.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The output is handed over on failure too, but a program that could not be started leaves *out
  // untouched.
  if (out != nullptr) *out = text;
  if (timed_out) return Joined(argv) + ": no end within " + std::to_string(timeout.count()) + " ms";
  // A program ended by a signal has no exit status and is reported as -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Joined(argv) + ": exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ": " +
           Trimmed(text);
  }
  return "";
}

std::unique_ptr<Lab> Lab::Create(std::string* why) {
  auto fail = [why](const std::string& reason) -> std::unique_ptr<Lab> {
    if (why != nullptr) *why = "network namespaces: " + reason;
    return nullptr;
  };
  if (geteuid() != 0) return fail("the network-fault tests need root (ip netns, nft)");
  for (const char* tool : {"ip", "nft", "vde_switch", "wirefilter"}) {
    if (FindProgram(tool).empty()) return fail(std::string(tool) + " not found (packages iproute2, nftables, vde2)");
  }
  // Runs once the checks have passed and before this lab makes anything, so leftovers of dead
  // processes cannot get in its way.
  SweepStale();
  std::unique_ptr<Lab> lab(new Lab());
  lab->prefix_ = kPrefix + std::to_string(getpid());
  // Comes before Build for two reasons: a kill halfway through building still gets cleaned up, and
  // the janitor is forked before setns, so it stays outside the lab's namespaces.
  lab->StartJanitor();
  std::string error = lab->Build();
  if (!error.empty()) return fail(error);  // the destructor removes what was made
  return lab;
}

void Lab::StartJanitor() {
  // Nothing is ever written to this pipe. The test holds the write end and the janitor reads: end
  // of file means the test has closed it or died, however it died.
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  // Taken before the forks, because getpid in the grandchild would give the janitor's own id.
  const pid_t test = getpid();
  const std::string prefix = prefix_;
  pid_t middle = fork();
  if (middle == 0) {
    // A grandchild in a session of its own: neither a kill of the test's
    // process group nor one of its process tree reaches it.
    setsid();
    if (fork() != 0) _exit(0);
    int devnull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(devnull, fd);
    // This also closes the janitor's own copy of the write end; with that open, its read would
    // never end.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != p[0]) close(fd);
    }
    char b;
    for (;;) {
      ssize_t n = read(p[0], &b, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    // The test process is gone or has removed its lab itself.
    RemoveLab(prefix, test);
    _exit(0);
  }
  close(p[0]);
  if (middle > 0) {
    // The middle process exits at once, so this wait is short and leaves no zombie, while the
    // janitor lives on without being a child of the test.
    waitpid(middle, nullptr, 0);
    janitor_fd_ = p[1];
  } else {
    close(p[1]);
  }
}

std::string Lab::Build() {
  svc_ns_ = prefix_ + "-svc";
  db_ns_ = prefix_ + "-db";
  acct_ns_ = prefix_ + "-acct";
  dir_ = "/tmp/" + prefix_;
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return "mkdir " + dir_ + ": " + ec.message();

  const std::string& ip = Ip();
  // Each link is a /30 with two usable addresses: .1 and .2 for the database, .5 and .6 for the
  // account service, .9 and .10 for the path through the wirefilter. As the ranges do not overlap,
  // the destination address alone picks the interface and no routes need adding. Order matters:
  // namespaces first, then links, addresses and bringing them up.
  const std::vector<std::vector<std::string>> steps = {
      {ip, "netns", "add", svc_ns_},
      {ip, "netns", "add", db_ns_},
      {ip, "netns", "add", acct_ns_},
      {ip, "-n", svc_ns_, "link", "set", "lo", "up"},
      {ip, "-n", db_ns_, "link", "set", "lo", "up"},
      {ip, "-n", acct_ns_, "link", "set", "lo", "up"},
      // The veth pairs are made inside the namespaces: no interface of the
      // lab ever shows in the host's.
      {ip, "-n", svc_ns_, "link", "add", "db0", "type", "veth", "peer", "name", kPeerSide, "netns", db_ns_},
      {ip, "-n", svc_ns_, "link", "add", "acct0", "type", "veth", "peer", "name", kPeerSide, "netns", acct_ns_},
      {ip, "-n", svc_ns_, "addr", "add", "198.18.0.1/30", "dev", "db0"},
      {ip, "-n", db_ns_, "addr", "add", "198.18.0.2/30", "dev", kPeerSide},
      {ip, "-n", svc_ns_, "addr", "add", "198.18.0.5/30", "dev", "acct0"},
      {ip, "-n", acct_ns_, "addr", "add", "198.18.0.6/30", "dev", kPeerSide},
      {ip, "-n", svc_ns_, "link", "set", "db0", "up"},
      {ip, "-n", db_ns_, "link", "set", kPeerSide, "up"},
      {ip, "-n", svc_ns_, "link", "set", "acct0", "up"},
      {ip, "-n", acct_ns_, "link", "set", kPeerSide, "up"},
      // The path through the wirefilter: a tap in each namespace, each on a
      // VDE switch of its own.
      {ip, "-n", svc_ns_, "tuntap", "add", "dev", "dbtap", "mode", "tap"},
      {ip, "-n", db_ns_, "tuntap", "add", "dev", "svctap", "mode", "tap"},
      {ip, "-n", svc_ns_, "addr", "add", "198.18.0.9/30", "dev", "dbtap"},
      {ip, "-n", db_ns_, "addr", "add", "198.18.0.10/30", "dev", "svctap"},
      {ip, "-n", svc_ns_, "link", "set", "dbtap", "up"},
      {ip, "-n", db_ns_, "link", "set", "svctap", "up"},
  };
  for (const auto& step : steps) {
    if (std::string e = Run(step); !e.empty()) return e;
  }
  const std::string vde_switch = FindProgram("vde_switch");
  const std::string wirefilter = FindProgram("wirefilter");
  if (std::string e = StartBackground("switch-svc", {ip, "netns", "exec", svc_ns_, vde_switch, "-s", dir_ + "/svc",
                                                     "-t", "dbtap"});
      !e.empty()) {
    return e;
  }
  if (std::string e =
          StartBackground("switch-db", {ip, "netns", "exec", db_ns_, vde_switch, "-s", dir_ + "/db", "-t", "svctap"});
      !e.empty()) {
    return e;
  }
  // Looks up to 100 times, 50 ms apart, about 5 seconds, for a socket that a background program
  // makes once it is ready. The wirefilter is started after both switches have theirs, as it
  // connects to them.
  auto wait_for = [](const std::string& path) {
    for (int i = 0; i < 100; ++i) {
      struct stat st;
      if (stat(path.c_str(), &st) == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  if (!wait_for(dir_ + "/svc/ctl") || !wait_for(dir_ + "/db/ctl")) {
    return "the VDE switches did not start: " + ReadFile(dir_ + "/switch-svc.log") + ReadFile(dir_ + "/switch-db.log");
  }
  if (std::string e = StartBackground("wirefilter", {ip, "netns", "exec", svc_ns_, wirefilter, "-v",
                                                     dir_ + "/svc:" + dir_ + "/db", "-M", dir_ + "/wirefilter.mgmt"});
      !e.empty()) {
    return e;
  }
  if (!wait_for(dir_ + "/wirefilter.mgmt")) return "the wirefilter did not start: " + ReadFile(dir_ + "/wirefilter.log");

  int fd = open(("/run/netns/" + svc_ns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open /run/netns/" + svc_ns_ + ": " + std::strerror(errno);
  // Moves just the calling thread; threads and children made later inherit the namespace. The
  // probes below have to follow it, since the peers' addresses can be reached from inside the lab
  // alone.
  int rc = setns(fd, CLONE_NEWNET);
  // Saved before close, which may overwrite errno.
  int err = errno;
  close(fd);
  if (rc != 0) return "setns " + svc_ns_ + ": " + std::strerror(err);
  for (const char* address : {kDatabaseAddress, kDatabaseVdeAddress, kAccountAddress}) {
    if (!Refused(address)) return std::string("no answer from ") + address + " in its namespace";
  }
  return "";
}

std::string Lab::StartBackground(const std::string& name, const std::vector<std::string>& argv) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const std::string log = dir_ + "/" + name + ".log";
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Dies with the test, also when the test is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died before prctl took effect, no signal would come; a changed parent id shows
    // that case.
    if (getppid() != parent) _exit(127);
    // The program's input is a pipe that stays silent, so it waits there until the destructor
    // closes the other end. The child's copy of that end closes on exec, or the program would keep
    // its own input open.
    dup2(p[0], 0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(args[0], args.data());
    // The parent does not learn of a failed exec here; Build notices when the program's socket
    // fails to appear.
    _exit(127);
  }
  close(p[0]);
  if (pid < 0) {
    close(p[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  background_.push_back({pid, p[1], name});
  return "";
}

Lab::~Lab() {
  for (auto& b : background_) {
    close(b.stdin_fd);
    kill(b.pid, SIGTERM);
    int status = 0;
    bool gone = false;
    // Up to 100 checks 20 ms apart give each program about 2 seconds to end by itself before
    // SIGKILL; either way it is reaped.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = waitpid(b.pid, &status, WNOHANG) == b.pid;
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    if (!gone) {
      kill(b.pid, SIGKILL);
      waitpid(b.pid, &status, 0);
    }
  }
  // This process sits in the service's namespace and would be among those killed there, so its own
  // id is passed as the one to spare.
  RemoveLab(prefix_, getpid());
  // Closed last, so that if the test is killed during the removal the janitor still finishes it.
  // After a full removal the janitor wakes, finds nothing and exits.
  if (janitor_fd_ >= 0) close(janitor_fd_);
}

std::vector<std::string> Lab::Launcher(Peer peer) const { return {Ip(), "netns", "exec", NamespaceOf(peer)}; }

// Loading a table that already exists adds rules to its chains and does not replace them, so call
// Heal before putting another fault on the same peer.
std::string Lab::Nft(Peer peer, const std::string& ruleset) {
  const std::string file = dir_ + "/" + (peer == Peer::kDatabase ? "db" : "acct") + ".nft";
  {
    // The inner block closes the stream, so the rules are in the file before nft reads it.
    std::ofstream out(file);
    out << ruleset;
    if (!out) return "write " + file;
  }
  static const std::string nft = FindProgram("nft");
  return Run({Ip(), "netns", "exec", NamespaceOf(peer), nft, "-f", file});
}

// The rules name the veth interface and the policy accepts the rest, so the peer's loopback and
// the database's path through the wirefilter keep working.
std::string Lab::BlackHole(Peer peer) {
  return Nft(peer, std::string("table inet ") + kTable + " {\n" +
                       "  chain in { type filter hook input priority -10; policy accept; iifname \"" + kPeerSide +
                       "\" drop; }\n" +
                       "  chain out { type filter hook output priority -10; policy accept; oifname \"" + kPeerSide +
                       "\" drop; }\n}\n");
}

std::string Lab::DropShare(Peer peer, int percent) {
  // numgen draws 0 to 99 for each packet: with 30, the draws 0 to 29 drop it. Both directions draw
  // separately, so a request and its answer both get through in about 0.7 * 0.7 = 49 % of cases.
  const std::string share = "numgen random mod 100 < " + std::to_string(percent) + " drop";
  return Nft(peer, std::string("table inet ") + kTable + " {\n" +
                       "  chain in { type filter hook input priority -10; policy accept; iifname \"" + kPeerSide +
                       "\" " + share + "; }\n" +
                       "  chain out { type filter hook output priority -10; policy accept; oifname \"" + kPeerSide +
                       "\" " + share + "; }\n}\n");
}

// Deleting the table takes both chains with it. With no fault loaded there is no table, and nft's
// error comes back as the text.
std::string Lab::Heal(Peer peer) {
  static const std::string nft = FindProgram("nft");
  return Run({Ip(), "netns", "exec", NamespaceOf(peer), nft, "delete", "table", "inet", kTable});
}

std::string Lab::SetDelay(const std::string& delay) {
  const std::string path = dir_ + "/wirefilter.mgmt";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    close(fd);
    return "connect " + path + ": " + std::strerror(err);
  }
  // The wirefilter greets with a banner that ends in its prompt ("$ "), and
  // answers a command with a line "NNNN text" (1000 for success, 1000 plus an
  // error number otherwise) followed by the prompt again.
  std::string text;
  auto read_until = [&](const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + 5s;
    // Asks done() before reading, so a condition that already holds returns at once; otherwise it
    // reads for at most 5 seconds in waits of 100 ms.
    while (!done() && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[1024];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return done();
  };
  // Tests the end of all text gathered so far, so a prompt split over two reads is still seen.
  auto prompt = [&] { return text.size() >= 2 && text.compare(text.size() - 2, 2, "$ ") == 0; };
  std::string error = "no answer from the wirefilter: " + text;
  if (read_until(prompt)) {
    // The greeting's prompt has to go, or the next read_until would take it for the end of the
    // answer and return before the answer came.
    text.clear();
    const std::string command = "delay " + delay + "\n";
    if (write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size()) && read_until(prompt)) {
      std::string line = text.substr(0, text.find('\n'));
      error = line.rfind("1000 ", 0) == 0 ? "" : "wirefilter: delay " + delay + ": " + line;
    }
  }
  close(fd);
  return error;
}

}  // namespace netfault
