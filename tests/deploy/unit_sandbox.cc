// Runs a command under the system-call sandbox that a systemd unit file
// declares, for machines where systemd is not the init process (containers,
// CI) and `systemd-run -p ...` cannot be used:
//
//   unit-sandbox UNIT -- COMMAND [ARGS...]   the command, sandboxed
//   unit-sandbox UNIT --probe                what the sandbox refuses
//
// From the unit's [Service] section it applies, as systemd does:
//   SystemCallFilter=      the allow-list (the first line without "~") less
//                          the "~" lines, with groups expanded by
//                          `systemd-analyze syscall-filter` (the same tables
//                          systemd uses); other calls fail with
//                          SystemCallErrorNumber= (EPERM by default here)
//   SystemCallArchitectures=native   only the native ABI (others kill)
//   RestrictAddressFamilies=         socket() of other families fails with
//                                    EAFNOSUPPORT
//   MemoryDenyWriteExecute=yes       no writable and executable mapping,
//                                    no mprotect to executable
//   NoNewPrivileges=, CapabilityBoundingSet= (empty), UMask=
// Each as a filter of its own, as systemd installs them; the kernel takes
// the strictest answer of all. The mount-namespace settings (ProtectSystem=,
// PrivateDevices=, ...) are not applied: they hide paths, not calls.

#include <errno.h>
#include <seccomp.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "unit-sandbox: %s\n", why.c_str());
  std::exit(125);
}

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The [Service] settings of the unit, each key with its lines in order
// (continuation lines joined).
std::multimap<std::string, std::string> ServiceSettings(const std::string& path) {
  std::ifstream in(path);
  if (!in) Die("cannot read " + path);
  std::multimap<std::string, std::string> out;
  std::string section;
  std::string line;
  std::string pending;
  while (std::getline(in, line)) {
    if (!pending.empty()) {
      line = pending + " " + line;
      pending.clear();
    }
    if (!line.empty() && line.back() == '\\') {
      pending = line.substr(0, line.size() - 1);
      continue;
    }
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    const size_t eq = line.find('=');
    if (section != "[Service]" || eq == std::string::npos) continue;
    out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// A group's system calls (recursively) or the call itself.
void Expand(const std::string& name, std::set<std::string>& out, std::set<std::string>& seen) {
  if (name.empty()) return;
  if (name[0] != '@') {
    out.insert(name);
    return;
  }
  if (!seen.insert(name).second) return;
  const std::string cmd = "systemd-analyze syscall-filter " + name + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) Die("cannot run " + cmd);
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  if (pclose(p) != 0) Die("failed: " + cmd);
  std::istringstream in(text);
  bool first = true;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = Words(line);
    if (w.empty() || w[0][0] == '#') continue;
    if (first) {  // the group's own name
      first = false;
      continue;
    }
    Expand(w[0], out, seen);
  }
}

int Family(const std::string& name) {
  static const std::map<std::string, int> known{{"AF_UNIX", AF_UNIX},     {"AF_INET", AF_INET},
                                                {"AF_INET6", AF_INET6},   {"AF_NETLINK", AF_NETLINK},
                                                {"AF_PACKET", AF_PACKET}, {"AF_VSOCK", AF_VSOCK}};
  auto it = known.find(name);
  if (it == known.end()) Die("address family not known here: " + name);
  return it->second;
}

int ErrnoOf(const std::string& name) {
  static const std::map<std::string, int> known{{"EPERM", EPERM}, {"EACCES", EACCES}, {"ENOSYS", ENOSYS}};
  auto it = known.find(name);
  if (it == known.end()) Die("error number not known here: " + name);
  return it->second;
}

void Load(scmp_filter_ctx ctx, const char* what) {
  if (int rc = seccomp_load(ctx); rc != 0) Die(std::string("cannot load the ") + what + " filter: " + std::strerror(-rc));
  seccomp_release(ctx);
}

void Apply(const std::multimap<std::string, std::string>& unit) {
  auto all = [&unit](const std::string& key) {
    std::vector<std::string> v;
    for (auto [it, end] = unit.equal_range(key); it != end; ++it) v.push_back(it->second);
    return v;
  };
  auto last = [&all](const std::string& key) {
    const auto v = all(key);
    return v.empty() ? std::string() : v.back();
  };

  if (const std::string mask = last("UMask"); !mask.empty()) umask(static_cast<mode_t>(std::stoul(mask, nullptr, 8)));

  // An empty bounding set: as root, the command gets no capability at exec.
  for (const auto& v : all("CapabilityBoundingSet")) {
    if (!Words(v).empty()) Die("only an empty CapabilityBoundingSet= is handled");
    for (int c = 0; c <= CAP_LAST_CAP; ++c) {
      if (prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0 && errno != EINVAL) Die("cannot drop the capability bounding set");
    }
  }

  if (const std::string families = last("RestrictAddressFamilies"); !families.empty()) {
    std::set<int> keep;
    for (const auto& w : Words(families)) keep.insert(Family(w));
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) Die("seccomp_init failed");
    const int refuse = SCMP_SYS(socket);
    // The first argument compared with one value; written out whole, since
    // the two-argument SCMP_A0 leaves the second datum to the compiler.
    auto family_is = [](scmp_compare op, int family) {
      return scmp_arg_cmp{0, op, static_cast<scmp_datum_t>(family), 0};
    };
    for (int f = 0; f < AF_MAX; ++f) {
      if (keep.contains(f)) continue;
      seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), refuse, 1, family_is(SCMP_CMP_EQ, f));
    }
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), refuse, 1, family_is(SCMP_CMP_GE, AF_MAX));
    Load(ctx, "address-family");
  }

  if (last("MemoryDenyWriteExecute") == "yes") {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) Die("seccomp_init failed");
    const auto wx = static_cast<scmp_datum_t>(PROT_WRITE | PROT_EXEC);
    const auto x = static_cast<scmp_datum_t>(PROT_EXEC);
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(mmap), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, wx, wx));
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(mprotect), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, x, x));
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(pkey_mprotect), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, x, x));
    Load(ctx, "write-execute");
  }

  // System calls: the allow-list less the denied ones. Loaded last: once it
  // is, seccomp() itself is refused.
  std::set<std::string> allowed;
  std::set<std::string> denied;
  bool have_allow = false;
  for (const auto& v : all("SystemCallFilter")) {
    std::string list = v;
    const bool deny = !list.empty() && list[0] == '~';
    if (deny) list = list.substr(1);
    std::set<std::string> seen;
    for (const auto& w : Words(list)) Expand(w, deny ? denied : allowed, seen);
    if (!deny) have_allow = true;
  }
  if (last("SystemCallArchitectures") != "native") Die("SystemCallArchitectures=native expected");
  const std::string error_name = last("SystemCallErrorNumber");
  const int error = error_name.empty() ? EPERM : ErrnoOf(error_name);
  if (have_allow) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(static_cast<uint32_t>(error)));
    if (ctx == nullptr) Die("seccomp_init failed");
    for (const auto& name : allowed) {
      if (denied.contains(name)) continue;
      const int nr = seccomp_syscall_resolve_name(name.c_str());
      if (nr == __NR_SCMP_ERROR) continue;  // not a call of this architecture
      if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) != 0) continue;  // a pseudo-call libseccomp cannot place
    }
    // execve of the command itself runs under the filter: it must be allowed.
    if (!allowed.contains("execve") || denied.contains("execve")) Die("the filter does not allow execve");
    Load(ctx, "system-call");
  }
}

// What the sandbox refuses, one line each: "<what>: <errno name or ok>".
[[noreturn]] void Probe() {
  auto said = [](const char* what, int rc) {
    std::printf("%s: %s\n", what, rc >= 0 ? "ok" : strerrorname_np(errno));
  };
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  said("socket AF_INET", fd);
  if (fd >= 0) close(fd);
  fd = socket(AF_NETLINK, SOCK_RAW, 0);
  said("socket AF_NETLINK", fd);
  if (fd >= 0) close(fd);
  // @resources, at the value it has, so a no-op should it pass.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  said("setpriority", errno != 0 ? -1 : setpriority(PRIO_PROCESS, 0, nice));
  said("setuid", setuid(getuid()));  // @privileged; the same id, so a no-op should it pass
  void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  said("mmap write+exec", m == MAP_FAILED ? -1 : 0);
  rlimit r{};
  said("getrlimit", getrlimit(RLIMIT_NOFILE, &r));
  std::fflush(stdout);
  // No exit handlers: under the filter a sanitizer's leak check (ptrace)
  // would fail.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Die("usage: unit-sandbox UNIT -- COMMAND [ARGS...] | unit-sandbox UNIT --probe");
  Apply(ServiceSettings(argv[1]));
  if (std::strcmp(argv[2], "--probe") == 0) Probe();
  if (std::strcmp(argv[2], "--") != 0 || argc < 4) Die("usage: unit-sandbox UNIT -- COMMAND [ARGS...]");
#if defined(__SANITIZE_ADDRESS__)
  // A sanitizer build: LeakSanitizer stops the threads with ptrace, which
  // the unit's filter refuses; the leak checks run in the rest of the suite.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
#endif
  execv(argv[3], argv + 3);
  Die(std::string("cannot run ") + argv[3] + ": " + std::strerror(errno));
}
