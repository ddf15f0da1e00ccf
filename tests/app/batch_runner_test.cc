// The batch setting end to end: the service's consumption (runConsumers)
// with db.batch_size above 1 and exactly_once, over a mock cluster, a private
// MariaDB and the account-service stand-in. Every message is applied once,
// through batches (the batch path records every folded message, which the
// per-message path does not do for logins), and every offset is committed.

#include <gtest/gtest.h>

#include <thread>

#include "app/applied.h"
#include "app/lifecycle.h"
#include "db/database.h"
#include "db/tx.h"
#include "mock_cluster.h"
#include "sync_env.h"

namespace app {
namespace {

using namespace std::chrono_literals;

int64_t Count(const std::string& sql) {
  auto row = db::Obj()->SelectOne(sql);
  EXPECT_TRUE(row.ok()) << row.status().message();
  return row.ok() ? row->GetInt64("n") : -1;
}

// One member of 4 workers taking batches of up to 64, with the record.
ConsumptionSettings BatchSettings(const testkafka::MockCluster& cluster, const std::string& group,
                                  std::vector<std::string> topics) {
  auto kc = std::make_shared<kafka::Config>();
  kc->Brokers = {cluster.Bootstrap()};
  kc->GroupID = group;
  kc->Topic = std::move(topics);
  ConsumptionSettings s;
  s.Kafka = kc;
  s.ConsumerCount = 1;
  s.WorkerCount = 4;
  s.ExactlyOnce = true;
  s.BatchSize = 64;
  s.BatchLinger = 5ms;
  return s;
}

// Short time-outs and sessions for the mock cluster; no throughput lines.
LifecycleOptions QuickStop() {
  LifecycleOptions o;
  o.kafka.connect_timeout = 1s;
  o.kafka.stop_timeout = 5s;
  o.kafka.settings = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
  o.report_period = 1h;
  return o;
}

TEST(BatchRunner, ServiceWithBatchesAppliesEveryMessageOnceAndCommits) {
  CORE_ENV_OR_SKIP(env);
  env->Exec({"DELETE FROM promotion.consumer_applied"});
  constexpr int kUsers = 20;
  constexpr int kRounds = 8;  // of each kind per user
  std::string rows;
  for (int u = 0; u < kUsers; ++u) {
    rows += (u ? ",(" : "(") + std::to_string(2300 + u) + ", '2021-03-02 08:00:00', '2021-03-02 08:00:00')";
  }
  env->Exec({"INSERT INTO promotion.users (id, lastlogintime, lastgametime) VALUES " + rows});

  testkafka::MockCluster cluster;
  for (const char* t : {"login", "enterexit", "promotion"}) cluster.CreateTopic(t, 3);
  testkafka::Producer p(cluster.Bootstrap());
  int produced = 0;
  for (int k = 0; k < kRounds; ++k) {
    for (int u = 0; u < kUsers; ++u) {
      const std::string id = std::to_string(2300 + u);
      const int32_t part = u % 3;
      p.Send("login", part,
             "{\"userid\":\"" + id + "\",\"time\":\"2021-03-02 09:00:" + std::to_string(10 + k) +
                 "\",\"app_id\":\"301\",\"channel_id\":\"2001\"}",
             id);
      p.Send("enterexit", part,
             "{\"userid\":\"" + id +
                 "\",\"gameid\":\"7\",\"rounds\":\"2\",\"exittime\":\"2021-03-02 10:00:00\",\"ts\":\"3\","
                 "\"regdate\":\"2021-01-01\"}",
             id);
      p.Send("promotion", part, "{\"id\":" + id + ",\"__action__\":\"update\",\"@+ad\":1}", id);
      produced += 3;
    }
  }

  const ConsumptionSettings s = BatchSettings(cluster, "g-batch-runner", {"login", "enterexit", "promotion"});
  const LifecycleOptions o = QuickStop();
  applied::SetEnabled(true);
  auto ctx = kafka::NewContext();
  utils::Status st;
  std::thread t([&] { st = runConsumers(ctx, s, o); });
  auto all_committed = [&] {
    for (const char* topic : {"login", "enterexit", "promotion"}) {
      auto c = testkafka::CommittedOffsets(cluster.Bootstrap(), "g-batch-runner", topic, 3);
      int64_t sum = 0;
      for (int64_t v : c) sum += v > 0 ? v : 0;
      if (sum != kUsers * kRounds) return false;
    }
    return true;
  };
  const std::string applied = "SELECT COUNT(*) AS n FROM promotion.users WHERE rounds=" + std::to_string(2 * kRounds) +
                              " AND onlinetime=" + std::to_string(3 * kRounds) + " AND ad=" +
                              std::to_string(kRounds) + " AND lastlogintime='2021-03-02 09:00:" +
                              std::to_string(10 + kRounds - 1) + "'";
  // The rows first (a cheap query), then the commits.
  const bool done = testkafka::Eventually([&] { return Count(applied) == kUsers; }, 120s);
  const bool committed = done && testkafka::Eventually(all_committed, 60s);
  ctx->Cancel();
  t.join();
  EXPECT_TRUE(ctx->WaitTasks(10s));
  applied::SetEnabled(false);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(done);
  ASSERT_TRUE(committed);
  EXPECT_EQ(Count(applied), kUsers);
  // Every message was recorded, the logins too: they all went through
  // batches (the per-message path records no login).
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM promotion.consumer_applied"), produced);
}

// A user's row that another client of the database holds while its message
// waits: the batches do not read the rows again and again meanwhile (the
// message goes again after the runner's back-off), and once the row is free
// the message is applied once and committed.
TEST(BatchRunner, RowHeldByAnotherClientIsNotPolledInALoop) {
  CORE_ENV_OR_SKIP(env);
  env->Exec({"DELETE FROM promotion.consumer_applied", "DELETE FROM promotion.users WHERE id=2400",
             "INSERT INTO promotion.users (id) VALUES (2400)"});
  auto other = db::OpenMySQL(env->db().Settings(""));
  ASSERT_TRUE(other.ok()) << other.status().message();
  auto holder = db::Tx::Begin(**other);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec({{"SELECT id FROM promotion.users WHERE id=2400 FOR UPDATE", {}}}).ok());

  testkafka::MockCluster cluster;
  cluster.CreateTopic("promotion", 1);
  {
    testkafka::Producer p(cluster.Bootstrap());
    p.Send("promotion", 0, "{\"id\":2400,\"__action__\":\"update\",\"@+ad\":1}", "2400");
  }
  const ConsumptionSettings s = BatchSettings(cluster, "g-batch-held", {"promotion"});
  const LifecycleOptions o = QuickStop();
  applied::SetEnabled(true);
  auto questions = [&] {
    auto row = db::Obj()->SelectOne("SHOW GLOBAL STATUS LIKE 'Questions'");
    EXPECT_TRUE(row.ok()) << row.status().message();
    return row.ok() ? row->GetInt64("Value") : int64_t{0};
  };
  auto ctx = kafka::NewContext();
  utils::Status st;
  std::thread t([&] { st = runConsumers(ctx, s, o); });
  // The message has reached a batch once the member is in the group and has
  // fetched it; from then on, count the server's statements for a while.
  std::this_thread::sleep_for(3s);
  const int64_t before = questions();
  std::this_thread::sleep_for(2s);
  const int64_t during = questions() - before;
  holder->Rollback();
  const bool applied = testkafka::Eventually(
      [&] { return Count("SELECT COUNT(*) AS n FROM promotion.users WHERE id=2400 AND ad=1") == 1; }, 60s);
  const bool committed = applied && testkafka::Eventually(
      [&] { return testkafka::CommittedOffsets(cluster.Bootstrap(), "g-batch-held", "promotion", 1)[0] == 1; }, 60s);
  ctx->Cancel();
  t.join();
  EXPECT_TRUE(ctx->WaitTasks(10s));
  applied::SetEnabled(false);
  ASSERT_TRUE(st.ok()) << st.message();
  // Handed over again at once, the message had the batches send tens of
  // thousands of statements in these 2 s; after a back-off of 100 ms and
  // more, a few dozen.
  EXPECT_LT(during, 2000) << "statements while the row was held";
  EXPECT_TRUE(applied);
  EXPECT_TRUE(committed);
}

}  // namespace
}  // namespace app
