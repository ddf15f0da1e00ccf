#include "app/account_answers.h"

#include <exception>

#include "db/pool.h"
#include "hprose/errors.h"
#include "hprose/value.h"
#include "hulvoclient/instance.h"
#include "utils/format.h"
#include "utils/thread_name.h"
#include "xlog/xlog.h"

namespace app {

namespace {

// The data id of the online time in the account service's game data.
constexpr int64_t kOnlineTimeDataID = 11;

// The failure of a remote call as it was raised, its text naming the
// service and the method: a failed call carries its kind; anything else
// raised is a failure of no particular kind.
utils::Status CallFailure(const char* method, const std::exception& e) {
  utils::Status st = utils::Status::Error(e.what());
  if (const auto* rpc = dynamic_cast<const hprose::RpcError*>(&e); rpc != nullptr && !rpc->status().ok()) {
    st = rpc->status();
  }
  return st.WithMessage(utils::Sprintf("account service %s: %s: %s", AccountServiceAddress(), method, st.message()));
}

int64_t Seconds(AccountAnswers::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::string AccountServiceAddress() {
  auto inst = hulvoclient::DefaultInstance();
  if (!inst) return "";
  const auto& o = inst->GetOption();
  return utils::Sprintf("%s:%d", o->IP, o->Port);
}

AccountAnswer FetchAccountAnswer(uint64_t userID) {
  // No database connection is kept idle while the service answers: with
  // max_conn below the workers, workers waiting on an unanswering service
  // would keep the others from the database.
  db::HoldConnection::GiveBack();
  AccountAnswer a;
  try {
    a.user = hulvoclient::Client()->UserInfoNoLoginData(hprose::Value(userID));
  } catch (const std::exception& e) {
    a.failure = CallFailure("UserInfoNoLoginData", e);
    return a;
  }
  if (a.user.ID == 0) return a;  // no such user: nothing more to ask
  try {
    a.efforts = hulvoclient::Client()->GetEffortEx(hprose::Value(userID), {kOnlineTimeDataID}, false);
  } catch (const std::exception& e) {
    a.failure = CallFailure("GetEffortEx", e);
    a.user = hulvoclient::User();
  }
  return a;
}

// The wait of the messages of one user: ready once, when the answers came.
struct AccountAnswers::Pending : kafka::Wait {
  utils::Mutex m;
  bool done GUARDED_BY(m) = false;
  std::vector<std::function<void()>> waiting GUARDED_BY(m);

  void OnReady(std::function<void()> ready) override {
    {
      utils::MutexLock l(m);
      if (!done) {
        waiting.push_back(std::move(ready));
        return;
      }
    }
    ready();
  }
  void Ready() {
    std::vector<std::function<void()>> wake;
    {
      utils::MutexLock l(m);
      done = true;
      wake.swap(waiting);
    }
    for (auto& f : wake) f();
  }
};

AccountAnswers::AccountAnswers(Fetch fetch, std::function<std::string()> peer, Options options)
    : fetch_(std::move(fetch)), peer_(std::move(peer)), options_(options) {
  const int n = std::max(1, options_.threads);
  threads_.reserve(static_cast<size_t>(n) + 1);
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      utils::NameThisThread("account-ask");
      Ask();
    });
  }
  threads_.emplace_back([this] {
    utils::NameThisThread("account-watch");
    Watch();
  });
}

AccountAnswers::~AccountAnswers() {
  {
    utils::MutexLock l(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  cv_watch_.NotifyAll();
  for (auto& t : threads_) t.join();
}

std::variant<AccountAnswer, std::shared_ptr<kafka::Wait>> AccountAnswers::Take(uint64_t userID) {
  utils::MutexLock l(mu_);
  const auto now = Clock::now();
  auto [it, made] = entries_.try_emplace(userID);
  Entry& e = it->second;
  if (made) e.since = now;
  e.touched = now;
  switch (e.state) {
    case Entry::kAnswered: {
      AccountAnswer a = e.answer;
      // Kept while messages that waited for it have still to take it.
      if (--e.waiters <= 0) entries_.erase(it);
      return a;
    }
    case Entry::kFailed: {
      // Handed out once: the message's next run asks again.
      e.state = Entry::kIdle;
      if (!e.since) e.since = now;
      AccountAnswer failed = std::move(e.answer);
      e.answer = AccountAnswer();
      return failed;
    }
    case Entry::kAsking:
      ++e.waiters;
      return std::shared_ptr<kafka::Wait>(e.pending);
    case Entry::kIdle:
      break;
  }
  if (!e.since) e.since = now;
  e.state = Entry::kAsking;
  e.waiters = 1;
  e.pending = std::make_shared<Pending>();
  asked_.push_back(userID);
  cv_.NotifyOne();
  return std::shared_ptr<kafka::Wait>(e.pending);
}

size_t AccountAnswers::WaitingLongerThan(std::chrono::milliseconds d) {
  utils::MutexLock l(mu_);
  const auto now = Clock::now();
  size_t n = 0;
  for (const auto& [id, e] : entries_) {
    if (e.since && now - *e.since >= d) ++n;
  }
  return n;
}

void AccountAnswers::Ask() {
  utils::MutexLock l(mu_);
  for (;;) {
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return stop_ || !asked_.empty(); });
    if (stop_) return;
    const uint64_t userID = asked_.front();
    asked_.pop_front();
    l.Unlock();
    AccountAnswer a = fetch_(userID);
    l.Lock();
    // An entry that is asked for stays until its answer is in.
    Entry& e = entries_[userID];
    std::shared_ptr<Pending> pending = std::move(e.pending);
    last_failure_ = a.failure;
    e.state = a.failure.ok() ? Entry::kAnswered : Entry::kFailed;
    e.answer = std::move(a);
    e.answered = Clock::now();
    l.Unlock();
    if (pending) pending->Ready();
    l.Lock();
  }
}

void AccountAnswers::Watch() {
  utils::MutexLock l(mu_);
  while (!stop_) {
    cv_watch_.WaitFor(mu_, options_.tick, [this]() REQUIRES(mu_) { return stop_; });
    if (stop_) return;
    const auto now = Clock::now();
    size_t waiting = 0;
    Clock::duration longest{};
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = it->second;
      const bool gone = (e.state == Entry::kAnswered && now - e.answered >= options_.kept) ||
                        (e.state != Entry::kAsking && e.state != Entry::kAnswered &&
                         now - e.touched >= options_.forgotten);
      if (gone) {
        it = entries_.erase(it);
        continue;
      }
      if (e.since && now - *e.since >= options_.long_wait) {
        ++waiting;
        longest = std::max(longest, now - *e.since);
      }
      ++it;
    }
    // The lines are written without the lock, which the handlers take.
    if (waiting > 0 && !told_) {
      told_ = true;
      const std::string why = last_failure_.ok() ? std::string("none, answers are slow") : last_failure_.message();
      l.Unlock();
      xlog::Warnf("account service %s: messages of %d users have waited for it longer than %d s, the longest %d s; "
                  "last failure: %s",
                  peer_(), waiting, Seconds(options_.long_wait), Seconds(longest), why);
      l.Lock();
    } else if (waiting == 0 && told_) {
      told_ = false;
      l.Unlock();
      xlog::Infof("account service %s: no message waits for it longer than %d s any more", peer_(),
                  Seconds(options_.long_wait));
      l.Lock();
    }
  }
}

AccountAnswers& accountAnswers() {
  static auto* answers = new AccountAnswers(FetchAccountAnswer, AccountServiceAddress, AccountAnswers::Options{});
  return *answers;
}

}  // namespace app
