#pragma once

// The network of the network-fault tests. The database and the account
// service stand-in each get a Linux network namespace of their own; this test
// process, with the mock Kafka cluster, the configuration centre and the
// service it starts, moves into a third. Veth pairs join the service's
// namespace to each peer's, and a second path to the database runs through
// two VDE switches and a wirefilter between them, which delays packets (the
// kernels this runs on have no netem). Faults are nftables rules in the
// peer's namespace on its link: every packet dropped (a black hole: nothing
// is refused, no reset comes) or a random share of them.
//
// Addresses come from 198.18.0.0/15, the range set aside for testing network
// devices, and exist only inside these namespaces: no route leads out of them.
//
// Every namespace and directory is named "pcnf-<pid>-...". The lab removes
// its links, tables, namespaces and VDE processes when it is destroyed; a
// janitor process that outlives the test does the same when the test is
// killed, and each new lab first removes what a lab whose process is gone
// left behind.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace netfault {

enum class Peer { kDatabase, kAccount };

// The peers' addresses as the service sees them.
inline constexpr char kDatabaseAddress[] = "198.18.0.2";       // over the veth pair
inline constexpr char kDatabaseVdeAddress[] = "198.18.0.10";   // through the wirefilter
inline constexpr char kAccountAddress[] = "198.18.0.6";
// What a database server in the lab listens on (mariadbd's --bind-address).
inline constexpr char kDatabaseBind[] = "198.18.0.2,198.18.0.10";

class Lab {
 public:
  // Builds the namespaces and links and moves the calling thread, which must
  // be the process's only thread (new threads and children inherit its
  // namespace), into the service's namespace. Null with the reason in *why
  // when this machine cannot (not root, a tool missing, no namespaces).
  static std::unique_ptr<Lab> Create(std::string* why);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // The command line that runs a program in the peer's namespace.
  std::vector<std::string> Launcher(Peer peer) const;

  // Faults on the peer's veth link, in both directions, until Heal. Each
  // returns an empty text or what went wrong.
  std::string BlackHole(Peer peer);
  std::string DropShare(Peer peer, int percent);
  std::string Heal(Peer peer);
  // The wirefilter's delay on the VDE path to the database, each way, in
  // its own syntax: "50+10" is 50 ms plus or minus 10, uniformly; "0" none.
  // The channel stays first in, first out: a packet never overtakes one sent
  // before it.
  std::string SetDelay(const std::string& delay);

 private:
  struct Background {
    pid_t pid = -1;
    int stdin_fd = -1;  // the program runs until this closes (vde_switch exits on end of input)
    std::string name;
  };

  Lab() = default;
  std::string Build();
  std::string StartBackground(const std::string& name, const std::vector<std::string>& argv);
  std::string Nft(Peer peer, const std::string& ruleset);
  const std::string& NamespaceOf(Peer peer) const { return peer == Peer::kDatabase ? db_ns_ : acct_ns_; }
  void StartJanitor();

  std::string prefix_;  // "pcnf-<pid>"
  std::string svc_ns_, db_ns_, acct_ns_;
  std::string dir_;     // /tmp/pcnf-<pid>: VDE sockets, rule files, logs
  std::vector<Background> background_;
  int janitor_fd_ = -1;
};

// The programs that build labs, by their process names (at most 15
// characters, as the kernel keeps them).
inline constexpr const char* kLabPrograms[] = {"netfault_test", "bench_netfault"};

// Whether `pid` is a live process of a program that builds labs (or of this
// one), so that its lab, if it has one, may still be in use: a new lab
// removes only those of processes for which this is false.
bool LabOwnerAlive(pid_t pid);

// Runs a program to its end (at most `timeout`, then it is killed); gives its
// output (standard output and error) in *out when given, and an empty text or
// why it failed.
std::string Run(const std::vector<std::string>& argv, std::string* out = nullptr,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace netfault
