// Messages of one user handled at the same time: every round and every day
// reset is kept, and the columns of two messages of a new user both reach the
// row.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/topic_handler_enterexit.h"
#include "app/topic_handler_login.h"
#include "sync_env.h"

namespace app {
namespace {

using coretest::Env;
using coretest::Message;

// Runs f(i) for i in [0, n) on `threads` threads at once.
template <class F>
void RunTogether(int threads, int n, F f) {
  std::atomic<int> next{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      ++ready;
      while (ready.load() < threads) std::this_thread::yield();
      for (int i = next++; i < n; i = next++) f(i);
    });
  }
  for (auto& th : pool) th.join();
}

TEST(UserLockLostUpdateTest, ConcurrentTalliesKeepEveryRound) {
  CORE_ENV_OR_SKIP(env);
  env->Exec({"INSERT INTO promotion.users (id, lastgametime) VALUES (2001, '2021-03-03 00:00:00')"});
  constexpr int kMessages = 120;
  std::atomic<int> failed{0};
  RunTogether(16, kMessages, [&](int i) {
    std::string v = "{\"userid\":\"2001\",\"gameid\":\"" + std::to_string(i % 3 + 1) +
                    "\",\"rounds\":\"1\",\"ts\":\"2\",\"exittime\":\"2021-03-03 10:00:00\",\"regdate\":\"2021-03-03\"}";
    auto r = topicHandlerEnterExit(Message("enterexit", v));
    if (!r.commit || !r.error.ok()) ++failed;
  });
  EXPECT_EQ(failed.load(), 0);
  db::OneRow row = env->User(2001);
  EXPECT_EQ(row.Get("oftengames"), R"({"1":40,"2":40,"3":40})");
  EXPECT_EQ(row.Get("reg_playgame"), R"({"1":40,"2":40,"3":40})");
  EXPECT_EQ(row.GetInt("rounds"), kMessages);
  EXPECT_EQ(row.GetInt("rounds_today"), kMessages);
  EXPECT_EQ(row.GetInt("reg_gametime"), 2 * kMessages);
}

TEST(UserLockLostUpdateTest, NewDayResetsOnlyAtTheFirstLogin) {
  CORE_ENV_OR_SKIP(env);
  // Every update of the row adds 1 to ad_today after the statement's own
  // assignments: a reset leaves 1, any other login adds 1. With exactly one
  // reset, at the first login of the day, n logins leave n.
  env->Exec({"INSERT INTO promotion.users (id, lastlogintime, ad_today) VALUES (2001, '2021-03-01 10:00:00', 100)",
             "CREATE TRIGGER promotion.users_count_updates BEFORE UPDATE ON promotion.users FOR EACH ROW "
             "SET NEW.ad_today = NEW.ad_today + 1"});
  constexpr int kLogins = 48;
  std::atomic<int> failed{0};
  RunTogether(16, kLogins, [&](int i) {
    char time[32];
    std::snprintf(time, sizeof time, "2021-03-02 08:%02d:%02d", i / 60, i % 60);
    std::string v = std::string("{\"userid\":\"2001\",\"time\":\"") + time + "\",\"app_id\":\"302\",\"channel_id\":\"2002\"}";
    auto r = topicHandlerLogin(Message("login", v));
    if (!r.commit || !r.error.ok()) ++failed;
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(env->User(2001).GetInt("ad_today"), kLogins);
}

TEST(UserLockLostUpdateTest, TwoMessagesOfANewUserBothReachTheRow) {
  CORE_ENV_OR_SKIP(env);
  constexpr uint64_t kFirst = 2100;
  constexpr int kUsers = 40;
  std::atomic<int> failed{0};
  RunTogether(16, 2 * kUsers, [&](int i) {
    uint64_t user = kFirst + i / 2;
    kafka::HandlerResult r;
    if (i % 2 == 0) {
      r = topicHandlerLogin(Message("login", "{\"userid\":\"" + std::to_string(user) +
                                                 "\",\"time\":\"2021-03-02 08:00:00\",\"app_id\":\"302\",\"channel_id\":\"2002\"}"));
    } else {
      r = topicHandlerEnterExit(Message("enterexit", "{\"userid\":\"" + std::to_string(user) +
                                                         "\",\"gameid\":\"5\",\"rounds\":\"3\",\"ts\":\"9\",\"exittime\":\"2021-03-02 09:00:00\"}"));
    }
    if (!r.commit || !r.error.ok()) ++failed;
  });
  EXPECT_EQ(failed.load(), 0);
  for (int k = 0; k < kUsers; ++k) {
    db::OneRow row = env->User(kFirst + k);
    EXPECT_EQ(row.Get("lastlogintime"), "2021-03-02 08:00:00") << kFirst + k;
    EXPECT_EQ(row.GetInt("appid"), 302) << kFirst + k;
    EXPECT_EQ(row.GetInt("rounds"), 3) << kFirst + k;
    EXPECT_EQ(row.Get("oftengames"), R"({"5":3})") << kFirst + k;
  }
}

}  // namespace
}  // namespace app
