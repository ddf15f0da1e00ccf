#pragma once

// The account service's answers for user synchronisation, asked for off the
// handler's worker.
//
// A message that needs a user's profile does not call the service on its
// worker: Take starts the calls on a small set of threads of this object's
// own and gives the message a wait (kafka::Wait); the runner parks the
// message's lane and hands the message over again once the answers (or the
// failure) have come, and Take then gives them. One user's answers are asked
// for once at a time, however many messages wait for them. An answer is kept
// for the messages that waited for it (each takes it once), at most a few
// seconds after it came; a message that comes later asks anew. A failure is
// handed out once, to the message that takes it first, so that its next run
// asks again.
//
// The object also tells, in one line for the service, when messages have
// waited for it longer than a minute (over failures and retries), and in
// another when none has any more.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "hulvoclient/api.h"
#include "hulvoclient/user.h"
#include "kafka/handler.h"
#include "utils/mutex.h"
#include "utils/status.h"

namespace app {

// The account service's answers for one user: the profile and, for a user
// who exists, the game data's online time.
struct AccountAnswer {
  // The failure of the call that failed, its kind kept and its text naming
  // the service, the method and the cause; the rest is then empty.
  utils::Status failure;
  hulvoclient::User user;
  std::optional<hulvoclient::Int64Map> efforts;
};

// Calls the account service for `userID`'s answers on this thread. The
// database connection a db::HoldConnection of this thread keeps goes back to
// its pool first (the hold goes on), so none is idle while the service answers.
AccountAnswer FetchAccountAnswer(uint64_t userID);

// "IP:Port" of the process's account service ("" before it is connected).
std::string AccountServiceAddress();

class AccountAnswers {
 public:
  using Clock = std::chrono::steady_clock;
  using Fetch = std::function<AccountAnswer(uint64_t userID)>;
  struct Options {
    int threads = 16;                              // calls under way at once
    std::chrono::milliseconds kept{10000};         // an answer not taken by all its waiters
    std::chrono::milliseconds forgotten{30000};    // a user no message asked for
    std::chrono::milliseconds long_wait{60000};    // a wait worth a line
    std::chrono::milliseconds tick{1000};          // how often the lines are looked at
  };

  // `fetch` makes the calls; `peer` names the service in the lines.
  AccountAnswers(Fetch fetch, std::function<std::string()> peer, Options options);
  // Ends the threads once their calls are done; the waits not ready then
  // are never ready (their lanes run again at the pool's wait limit).
  ~AccountAnswers();
  AccountAnswers(const AccountAnswers&) = delete;
  AccountAnswers& operator=(const AccountAnswers&) = delete;

  // The user's answers once they have come; until then the wait for them
  // (asking for them when nobody is).
  std::variant<AccountAnswer, std::shared_ptr<kafka::Wait>> Take(uint64_t userID) EXCLUDES(mu_);

  // Users whose messages have waited for at least `d` and still wait.
  size_t WaitingLongerThan(std::chrono::milliseconds d) EXCLUDES(mu_);

 private:
  struct Pending;
  struct Entry {
    enum State { kIdle, kAsking, kAnswered, kFailed } state = kIdle;
    std::shared_ptr<Pending> pending;  // kAsking
    AccountAnswer answer;              // kAnswered, kFailed
    int waiters = 0;                   // messages given `pending`, not yet given the answer
    // When the user's first message began to wait (kept over failures);
    // none once one went on with an answer.
    std::optional<Clock::time_point> since;
    Clock::time_point answered;  // kAnswered, kFailed
    Clock::time_point touched;   // the last Take
  };

  void Ask() EXCLUDES(mu_);
  void Watch() EXCLUDES(mu_);

  const Fetch fetch_;
  const std::function<std::string()> peer_;
  const Options options_;

  utils::Mutex mu_;
  utils::CondVar cv_;        // the askers wait here for users
  utils::CondVar cv_watch_;  // the watcher waits here for its tick
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  std::deque<uint64_t> asked_ GUARDED_BY(mu_);
  utils::Status last_failure_ GUARDED_BY(mu_);
  bool told_ GUARDED_BY(mu_) = false;  // the long-wait line is out and its end not yet
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

// The process's answers, over the process's account-service client. Made
// at the first use and never ended (a call under way at the exit is not
// waited for).
AccountAnswers& accountAnswers();

}  // namespace app
