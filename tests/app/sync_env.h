// Shared peers of the core's handler tests: a private MariaDB server with the
// service's tables as the default handle, and the account-service stand-in as
// the process-wide account-service client. Started once per test binary.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account_stub.h"
#include "db/one_row.h"
#include "kafka/message.h"
#include "mariadb_server.h"
#include "peer_skip.h"
#include "utils/status.h"

namespace coretest {

// The stand-in's users (UserInfoNoLoginData) and game data (GetEffortEx).
//   1001  valid 18-digit identity number (1990, 17th character 3), gender 2,
//         city 21, source web, app 301 channel 2001, game data {1: 500, 11: 3}
//   1002  no valid identity number, gender 2, game data with entries but
//         without key 1
//   1003  valid 15-digit identity number, no game data entry
//   1004  valid 18-digit number with an even 17th character
//   other ids from 2000 on: a plain profile without game data
// 9999 is unknown to it.
// main.apps holds (301, 2001) -> product 105, platform_id 12 (platform 1),
// (302, 2002) -> 7, 11 (platform 2) and (303, 2003) -> 9, 13 (platform 0).
nlohmann::json StubFixture();

class Env {
 public:
  // Null with the reason in *why when a peer cannot start.
  static Env* Get(std::string* why);

  testdb::MariaDB& db() { return *db_; }
  account_stub::AccountStub& stub() { return *stub_; }

  // Empties the tables the handlers write.
  void Reset();

  // Runs statements as the administrator; fails the test on error.
  void Exec(const std::vector<std::string>& statements);
  // A row of promotion.users as column texts; empty when there is none.
  db::OneRow User(uint64_t id);
  int64_t CountUsers();

 private:
  std::unique_ptr<account_stub::AccountStub> stub_;
  testdb::MariaDB* db_ = nullptr;
};

kafka::Message Message(const std::string& topic, const std::string& value);

// Standard error of this process, captured while the object lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // What was written so far.
  std::string Text() const;

 private:
  int saved_ = -1;
  int fd_ = -1;
  std::string path_;
};

}  // namespace coretest

// Skips the test when the peers cannot run here (fails it in CI, see peer_skip.h).
#define CORE_ENV_OR_SKIP(var)                                    \
  std::string core_env_why_;                                     \
  coretest::Env* var = coretest::Env::Get(&core_env_why_);       \
  if (var == nullptr) PC_SKIP_WITHOUT_PEER(core_env_why_);       \
  var->Reset()
