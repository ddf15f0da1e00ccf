// The account-service calls of a worker against the stand-in: the database
// connection the worker's hold keeps goes back to its pool before the calls,
// so a worker waiting on the service keeps no connection from the others.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/account_answers.h"
#include "db/database.h"
#include "db/pool.h"
#include "sync_env.h"

namespace app {
namespace {

using namespace std::chrono_literals;

template <class F>
bool Eventually(F f) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    if (f()) return true;
  }
  return f();
}

TEST(FetchAccountAnswerTest, TheHeldConnectionGoesBackBeforeTheCall) {
  CORE_ENV_OR_SKIP(env);
  db::Database& d = *db::Obj();
  ASSERT_TRUE(d.SelectOne("SELECT 1").ok());  // at least one connection in the places
  const size_t idle = d.DB->IdleCount();
  ASSERT_GE(idle, 1u);
  auto stats = env->stub().GetStats();
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  const int64_t calls_before = stats->calls;
  // The profile is answered late, so that the call is seen under way.
  ASSERT_TRUE(env->stub().SetDelay(2000, "UserInfoNoLoginData").ok());

  std::atomic<bool> held{false};
  std::atomic<size_t> idle_while_held{0};
  AccountAnswer answer;
  std::thread worker([&] {
    db::HoldConnection hold;
    EXPECT_TRUE(d.SelectOne("SELECT 1").ok());
    idle_while_held = d.DB->IdleCount();
    held = true;
    answer = FetchAccountAnswer(1001);
  });
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  EXPECT_EQ(idle_while_held.load(), idle - 1) << "the hold keeps the connection out of the places";
  // Once the stand-in has the call, the connection is back in the places.
  EXPECT_TRUE(Eventually([&] {
    auto s = env->stub().GetStats();
    return s.ok() && s->calls > calls_before;
  }));
  EXPECT_EQ(d.DB->IdleCount(), idle);
  worker.join();
  EXPECT_TRUE(env->stub().SetDelay(0, "UserInfoNoLoginData").ok());
  EXPECT_TRUE(answer.failure.ok()) << answer.failure.message();
  EXPECT_EQ(answer.user.ID, 1001u);
  EXPECT_EQ(d.DB->IdleCount(), idle);
}

}  // namespace
}  // namespace app
