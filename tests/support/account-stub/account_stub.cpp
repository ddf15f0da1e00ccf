#include "account_stub.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace account_stub {
namespace {

const char kStubDir[] = PC_ACCOUNT_STUB_DIR;
constexpr int kStartTimeoutMs = 15000;
constexpr int kCommandTimeoutMs = 10000;

// The regular-file test matters because a directory usually has its execute bit set too and would
// pass access alone.
bool IsExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool NodeOnPath() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string all(path);
  size_t start = 0;
  // The bound is inclusive so that the loop ends by the step past the last entry: "/a:/b" has size
  // 5, start goes 0, 3, 6 and 6 stops it. Empty entries are skipped.
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (!dir.empty() && IsExecutable(dir + "/node")) return true;
    start = end + 1;
  }
  return false;
}

utils::Status Errno(const std::string& what) {
  return utils::Status::Error(what + ": " + std::strerror(errno));
}

// write may take part of the data, so the loop goes on from the offset reached. *st is touched on
// failure alone, so the caller passes in a fresh status.
void WriteAll(int fd, const std::string& data, utils::Status* st) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      *st = Errno("write to account stub");
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// An absent key leaves an empty string, or false for valid.
Prefix ParsePrefix(const nlohmann::json& j) {
  Prefix p;
  p.raw = j.value("raw", "");
  p.appid = j.value("appid", "");
  p.time = j.value("time", "");
  p.sign = j.value("sign", "");
  p.clientinfo = j.value("clientinfo", "");
  p.valid = j.value("valid", false);
  p.reason = j.value("reason", "");
  return p;
}

}  // namespace

std::string UnavailableReason() {
  if (!NodeOnPath()) return "account-service stand-in needs `node` on PATH; it was not found";
  std::string pkg = std::string(kStubDir) + "/node_modules/hprose/package.json";
  if (::access(pkg.c_str(), R_OK) != 0)
    return "account-service stand-in needs npm hprose: run `npm ci` in " + std::string(kStubDir);
  return "";
}

std::string DefaultFixturePath() { return std::string(kStubDir) + "/fixture.json"; }

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps bytes from 0x80 up from becoming negative indexes where char is signed:
  // 0xAF gives 10 and 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Reads digits in pairs: "4a" is 4 * 16 + 10 = 74. An odd last digit is dropped and a character
// that is no hex digit counts as 0.
std::string FromHex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

utils::Result<std::unique_ptr<AccountStub>> AccountStub::Start(const Options& options) {
  std::string why = UnavailableReason();
  if (!why.empty()) return utils::Status::Error(why);
  // A stand-in that died must give the test an error, not kill it on the next
  // write to its stdin.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<AccountStub> stub(new AccountStub());
  std::string fixture = options.fixture_path;
  // A fixture path wins over an inline fixture, and the default file serves when neither is given.
  // The inline one goes through a temporary file because the script takes a path; temp_fixture_
  // has the destructor remove it.
  if (fixture.empty() && options.fixture.is_object()) {
    char name[] = "/tmp/account-stub-fixture-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return Errno("create fixture file");
    utils::Status st;
    WriteAll(fd, options.fixture.dump(), &st);
    ::close(fd);
    if (!st.ok()) return st;
    stub->temp_fixture_ = fixture = name;
  }
  if (fixture.empty()) fixture = DefaultFixturePath();

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Errno("pipe");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return Errno("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

  std::string script = std::string(kStubDir) + "/stub.js";
  std::string delay = std::to_string(options.delay_ms);
  std::string port = std::to_string(options.port);
  // A larger young generation keeps garbage-collection pauses out of the
  // latency figures under load.
  std::vector<std::string> words = options.launcher;
  // With a launcher, its first word is the program run and node becomes an argument. pid_ is then
  // the launcher's process, so signals reach node only if the launcher replaces itself by exec.
  words.insert(words.end(), {"node", "--max-semi-space-size=32", script, "--fixture", fixture, "--host", options.host,
                             "--delay", delay, "--port", port});
  // argv points into the strings of words, so words must stay unchanged until the spawn returns.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not Errno.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return utils::Status::Error(std::string("start node: ") + std::strerror(rc));
  }
  // From here the stub owns the child and both pipe ends, so a failed return below lets the
  // destructor clean them up.
  stub->pid_ = pid;
  stub->to_child_ = in_pipe[1];
  stub->from_child_ = out_pipe[0];

  auto line = stub->ReadLine(kStartTimeoutMs);
  if (!line.ok()) return utils::Status::Error("account stub did not start: " + line.status().message());
  const std::string kReady = "ready rpc=";
  if (line->rfind(kReady, 0) != 0) return utils::Status::Error("account stub said: " + *line);
  // "ready rpc=40123" gives 40123. atoi yields 0 when no digits follow, which the next check turns
  // into an error.
  stub->port_ = std::atoi(line->c_str() + kReady.size());
  if (stub->port_ <= 0) return utils::Status::Error("account stub gave no port: " + *line);
  return stub;
}

bool AccountStub::Freeze() {
  if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
  // The signal is delivered asynchronously: wait until the state says so.
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  // Up to 500 looks 10 ms apart, about 5 s. On a false return after that, the stop signal has
  // still been sent, so Thaw is still needed.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(stat);
    std::string line;
    std::getline(in, line);
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the anchor and the state letter is two places on: in "4242 (node) T 1" they are at 10 and
    // 12.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'T' || line[close + 2] == 't')) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void AccountStub::Thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

AccountStub::~AccountStub() {
  Thaw();  // a stopped process would not see its stdin close
  if (to_child_ >= 0) ::close(to_child_);  // the stand-in exits when its stdin closes
  if (pid_ > 0) {
    int status = 0;
    bool gone = false;
    // Allows about 2 s (100 tries of 20 ms) for a normal exit before SIGKILL. waitpid also reaps
    // the child, so no zombie is left. The read end of its stdout is closed after that, so late
    // output does not meet a broken pipe.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (from_child_ >= 0) ::close(from_child_);
  if (!temp_fixture_.empty()) ::unlink(temp_fixture_.c_str());
}

// Returns one line without its newline. Bytes read past it stay in pending_ for the next call, and
// a line already buffered is returned even when the time is up. The deadline is fixed at entry, so
// output arriving in pieces does not extend it.
utils::Result<std::string> AccountStub::ReadLine(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return utils::Status::Error("no answer from account stub in time");
    struct pollfd pfd = {from_child_, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return Errno("poll account stub");
    // A time-out or an interrupted poll goes back to the top, where the deadline decides.
    if (n <= 0) continue;
    char buf[65536];
    ssize_t got = ::read(from_child_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Errno("read account stub");
    if (got == 0) return utils::Status::Error("account stub exited");
    pending_.append(buf, static_cast<size_t>(got));
  }
}

utils::Result<nlohmann::json> AccountStub::Command(const nlohmann::json& cmd) {
  // Answers carry nothing that ties them to a command, so they are matched by order alone: the
  // lock must span both the write and the read.
  std::lock_guard<std::mutex> lock(mu_);
  utils::Status st;
  // dump() without an indent escapes newlines inside strings, so a command stays on one line.
  WriteAll(to_child_, cmd.dump() + "\n", &st);
  if (!st.ok()) return st;
  auto line = ReadLine(kCommandTimeoutMs);
  if (!line.ok()) return line.status();
  // With exceptions off, bad JSON comes back as a discarded value and becomes an error status.
  nlohmann::json answer = nlohmann::json::parse(*line, nullptr, false);
  if (answer.is_discarded()) return utils::Status::Error("account stub answered: " + *line);
  // A missing "ok" counts as failure, and without an "error" text the whole line is the message.
  if (!answer.value("ok", false)) return utils::Status::Error(answer.value("error", *line));
  return answer;
}

utils::Status AccountStub::SetDelay(int ms, const std::string& method) {
  nlohmann::json c = {{"cmd", "delay"}, {"ms", ms}};
  // An empty method is left out of the command, not sent as an empty string.
  if (!method.empty()) c["method"] = method;
  return Command(c).status();
}

utils::Status AccountStub::Fail(const std::string& message, int count, const std::string& method) {
  nlohmann::json c = {{"cmd", "fail"}, {"message", message}, {"count", count}};
  if (!method.empty()) c["method"] = method;
  return Command(c).status();
}

// The value travels as hex because it may hold bytes that are not UTF-8, which a JSON string
// cannot carry.
utils::Status AccountStub::SetReply(const std::string& method, const std::string& value_bytes) {
  return Command({{"cmd", "reply"}, {"method", method}, {"hex", ToHex(value_bytes)}}).status();
}

utils::Status AccountStub::SetErrorReply(const std::string& method, const std::string& message) {
  return Command({{"cmd", "reply"}, {"method", method}, {"error", message}}).status();
}

utils::Result<int> AccountStub::DropConnections() {
  auto r = Command({{"cmd", "drop"}});
  if (!r.ok()) return r.status();
  return r->value("dropped", 0);
}

utils::Status AccountStub::StopListening() { return Command({{"cmd", "unlisten"}}).status(); }
utils::Status AccountStub::StartListening() { return Command({{"cmd", "listen"}}).status(); }
// Also sends the listen command, so a stub that had stopped listening takes connections again. If
// the reset fails, that command is not sent.
utils::Status AccountStub::Reset() {
  utils::Status st = Command({{"cmd", "reset"}}).status();
  if (!st.ok()) return st;
  return StartListening();
}
utils::Status AccountStub::Record(bool on) { return Command({{"cmd", "record"}, {"on", on}}).status(); }
utils::Status AccountStub::ClearCalls() { return Command({{"cmd", "clear"}}).status(); }

utils::Result<std::vector<Call>> AccountStub::Calls() {
  auto r = Command({{"cmd", "log"}});
  if (!r.ok()) return r.status();
  std::vector<Call> calls;
  for (const auto& j : (*r)["calls"]) {
    Call c;
    c.method = j.value("method", "");
    c.args = j.value("args", nlohmann::json::array());
    // A call without a prefix keeps the default-constructed one.
    if (j.contains("prefix")) c.prefix = ParsePrefix(j["prefix"]);
    c.request = FromHex(j.value("request_hex", ""));
    calls.push_back(std::move(c));
  }
  return calls;
}

utils::Result<Stats> AccountStub::GetStats() {
  auto r = Command({{"cmd", "stats"}});
  if (!r.ok()) return r.status();
  Stats s;
  // The type of the default sets the type value() returns; a plain 0 would narrow the counters to
  // int.
  s.accepted = r->value("accepted", int64_t{0});
  s.open = r->value("open", int64_t{0});
  s.calls = r->value("calls", int64_t{0});
  return s;
}

}  // namespace account_stub
