#pragma once

// Runs the account-service stand-in (stub.js, an Hprose full-duplex TCP server
// on npm hprose) as a child process for a test: starts it with a fixture,
// learns its port, sends it control commands over its stdin and stops it when
// the object goes away.
//
// Typical use:
//   if (auto why = account_stub::UnavailableReason(); !why.empty()) PC_SKIP_WITHOUT_PEER(why);
//   auto stub = account_stub::AccountStub::Start({});
//   ASSERT_TRUE(stub.ok()) << stub.status().message();
//   (*stub)->port() ...

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "peer_skip.h"  // PC_SKIP_WITHOUT_PEER for tests that need the stand-in
#include "utils/status.h"

namespace account_stub {

// Why the stand-in cannot run on this machine (no `node` on PATH, or its
// node_modules not installed), or empty text when it can.
std::string UnavailableReason();

// The fixture that ships beside the stand-in (users 123456, 4294967296, 77, 78).
std::string DefaultFixturePath();

// The authentication prefix as the stand-in parsed and checked it.
struct Prefix {
  std::string raw;         // everything before the zero byte
  std::string appid;
  std::string time;
  std::string sign;
  std::string clientinfo;  // "|app|channel|region" or empty
  bool valid = false;
  std::string reason;      // why not valid
};

// One call the stand-in received.
struct Call {
  std::string method;
  nlohmann::json args;     // as npm decoded them
  Prefix prefix;
  std::string request;     // the Hprose request bytes behind the prefix
};

struct Stats {
  int64_t accepted = 0;    // connections accepted since start
  int64_t open = 0;        // connections open now
  int64_t calls = 0;       // calls received since start
};

class AccountStub {
 public:
  struct Options {
    // Fixture file; empty: `fixture` when it is an object, else DefaultFixturePath().
    std::string fixture_path;
    nlohmann::json fixture;  // written to a temporary file when given
    int delay_ms = 0;        // reply delay of every call
    int port = 0;            // 0: any free port
    std::string host = "127.0.0.1";  // the address it listens on
    // A command line put in front of the stand-in's, for a stand-in started
    // somewhere else than this process's network (for example
    // {"/usr/sbin/ip", "netns", "exec", NAME}); it must exec the stand-in in
    // its own place.
    std::vector<std::string> launcher;
  };

  static utils::Result<std::unique_ptr<AccountStub>> Start(const Options& options);
  ~AccountStub();
  AccountStub(const AccountStub&) = delete;
  AccountStub& operator=(const AccountStub&) = delete;

  int port() const { return port_; }

  // Sends one command object and returns the stand-in's answer; an answer
  // with "ok": false comes back as an error.
  utils::Result<nlohmann::json> Command(const nlohmann::json& cmd);

  // Reply delay for every method, or for one method when `method` is given.
  utils::Status SetDelay(int ms, const std::string& method = "");
  // Answers the next `count` calls (-1: all, 0: none again) with the error
  // `message`, for every method or only `method`.
  utils::Status Fail(const std::string& message, int count, const std::string& method = "");
  // Answers `method` with these Hprose value bytes (no "R" and no "z").
  utils::Status SetReply(const std::string& method, const std::string& value_bytes);
  utils::Status SetErrorReply(const std::string& method, const std::string& message);
  // Closes every client connection; gives how many were open.
  utils::Result<int> DropConnections();
  // Stops accepting (connects are refused) / accepts again on the same port.
  utils::Status StopListening();
  utils::Status StartListening();
  // Suspends the stand-in's process (SIGSTOP; true once it shows as
  // stopped) and lets it go on again (SIGCONT): its port and connections stay
  // open and the system still accepts connections for it, but nothing is
  // answered, as on a stalled host. No command may be sent while it is frozen.
  bool Freeze();
  void Thaw();
  // Back to the state after start: no delays, no failures, the canned
  // replies, an empty call log, accepting connections.
  utils::Status Reset();
  // Whether calls are kept for Calls() (on by default; off for load runs).
  utils::Status Record(bool on);
  utils::Result<std::vector<Call>> Calls();
  utils::Status ClearCalls();
  utils::Result<Stats> GetStats();

 private:
  AccountStub() = default;
  utils::Result<std::string> ReadLine(int timeout_ms);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::string temp_fixture_;
  std::string pending_;  // bytes read past the last line
  std::mutex mu_;        // one command at a time
};

// Lower-case hex of bytes, and back (the stand-in's command encoding).
std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);

}  // namespace account_stub
