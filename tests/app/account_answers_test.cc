// The account service's answers asked for off the worker: one fetch per user
// however many messages wait for it, the wait ready once the answer is in, a
// failure handed out once (the next run asks again), and one line when
// messages have waited longer than the limit, one when none does any more.

#include "app/account_answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace app {
namespace {

using namespace std::chrono_literals;

template <class F>
bool Eventually(F f) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    if (f()) return true;
  }
  return f();
}

// A fetch that holds its calls until released, and fails the users it is
// told to fail (once each).
struct FakeService {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::map<uint64_t, int> asked;
  std::map<uint64_t, int> fail;  // failures still to give

  AccountAnswer Fetch(uint64_t user) {
    std::unique_lock<std::mutex> l(mu);
    ++asked[user];
    cv.wait(l, [&] { return open; });
    AccountAnswer a;
    if (fail[user] > 0) {
      --fail[user];
      a.failure = utils::Status::Unavailable("account service 10.0.0.5:9100: UserInfoNoLoginData: refused");
      return a;
    }
    a.user.ID = user;
    a.efforts = hulvoclient::Int64Map{{1, static_cast<int64_t>(user) * 10}};
    return a;
  }
  void Hold() {
    std::lock_guard<std::mutex> l(mu);
    open = false;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> l(mu);
      open = true;
    }
    cv.notify_all();
  }
  int Asked(uint64_t user) {
    std::lock_guard<std::mutex> l(mu);
    return asked[user];
  }
};

// Counts the wake-ups of the waits it subscribed to.
struct Woken {
  std::atomic<int> n{0};
  void On(const std::shared_ptr<kafka::Wait>& w) {
    w->OnReady([this] { ++n; });
  }
};

std::shared_ptr<kafka::Wait> WaitOf(std::variant<AccountAnswer, std::shared_ptr<kafka::Wait>> v) {
  auto* w = std::get_if<std::shared_ptr<kafka::Wait>>(&v);
  return w ? *w : nullptr;
}

TEST(AccountAnswersTest, OneFetchPerUserAndAFailureHandedOutOnce) {
  FakeService svc;
  svc.fail[8] = 1;
  AccountAnswers answers([&](uint64_t u) { return svc.Fetch(u); }, [] { return std::string("10.0.0.5:9100"); },
                         AccountAnswers::Options{});
  svc.Hold();
  // Three messages of user 7 (a login and two game exits, say) and one of user 8.
  Woken woken;
  for (int i = 0; i < 3; ++i) {
    auto w = WaitOf(answers.Take(7));
    ASSERT_NE(w, nullptr);
    woken.On(w);
  }
  auto w8 = WaitOf(answers.Take(8));
  ASSERT_NE(w8, nullptr);
  woken.On(w8);
  ASSERT_TRUE(Eventually([&] { return svc.Asked(7) == 1 && svc.Asked(8) == 1; }));
  EXPECT_EQ(woken.n, 0);
  svc.Release();
  ASSERT_TRUE(Eventually([&] { return woken.n == 4; }));

  // Every message of user 7 finds the one answer.
  for (int i = 0; i < 3; ++i) {
    auto v = answers.Take(7);
    ASSERT_TRUE(std::holds_alternative<AccountAnswer>(v));
    const AccountAnswer& a = std::get<AccountAnswer>(v);
    EXPECT_TRUE(a.failure.ok()) << a.failure.message();
    EXPECT_EQ(a.user.ID, 7u);
    ASSERT_TRUE(a.efforts.has_value());
    EXPECT_EQ(a.efforts->at(1), 70);
  }
  EXPECT_EQ(svc.Asked(7), 1);

  // User 8's failure goes to the first message that takes it, kind and text
  // kept; the next run asks again and gets the answer.
  auto failed = answers.Take(8);
  ASSERT_TRUE(std::holds_alternative<AccountAnswer>(failed));
  EXPECT_EQ(std::get<AccountAnswer>(failed).failure.code(), utils::Code::kUnavailable);
  EXPECT_NE(std::get<AccountAnswer>(failed).failure.message().find("10.0.0.5:9100"), std::string::npos);
  auto again = WaitOf(answers.Take(8));
  ASSERT_NE(again, nullptr);
  woken.On(again);
  ASSERT_TRUE(Eventually([&] { return woken.n == 5; }));
  auto v = answers.Take(8);
  ASSERT_TRUE(std::holds_alternative<AccountAnswer>(v));
  EXPECT_TRUE(std::get<AccountAnswer>(v).failure.ok());
  EXPECT_EQ(svc.Asked(8), 2);
}

TEST(AccountAnswersTest, OneLineWhenMessagesWaitedLongAndOneWhenNoneDoes) {
  FakeService svc;
  AccountAnswers::Options o;
  o.long_wait = 200ms;
  o.tick = 10ms;
  testing::internal::CaptureStderr();
  std::string log;
  {
    AccountAnswers answers([&](uint64_t u) { return svc.Fetch(u); }, [] { return std::string("10.0.0.5:9100"); }, o);
    svc.Hold();
    Woken woken;
    for (uint64_t user : {1, 2, 3}) woken.On(WaitOf(answers.Take(user)));
    ASSERT_TRUE(Eventually([&] { return answers.WaitingLongerThan(200ms) == 3; }));
    std::this_thread::sleep_for(100ms);  // ticks after the limit: still one line
    svc.Release();
    ASSERT_TRUE(Eventually([&] { return woken.n == 3; }));
    for (uint64_t user : {1, 2, 3}) EXPECT_TRUE(std::holds_alternative<AccountAnswer>(answers.Take(user)));
    EXPECT_EQ(answers.WaitingLongerThan(0ms), 0u);
    std::this_thread::sleep_for(100ms);
  }
  log = testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("account service 10.0.0.5:9100: messages of 3 users have waited for it longer than"), 1u) << log;
  EXPECT_EQ(count("WARN"), 1u) << log;
  EXPECT_EQ(count("account service 10.0.0.5:9100: no message waits for it longer than"), 1u) << log;
}

}  // namespace
}  // namespace app
