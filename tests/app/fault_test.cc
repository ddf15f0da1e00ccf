// The core under the faults of a production day, end to end through the
// consumer-group runner, the router and the real handlers, with a private
// MariaDB, the account-service stand-in and the mock Kafka cluster: the
// database restarted or frozen mid-stream, the account service down while
// new users arrive. Every test counts per message: the rows must hold the
// sum of what was produced, no more and no less.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <iostream>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/applied.h"
#include "app/batch.h"
#include "app/router.h"
#include "db/database.h"
#include "kafka/consumer.h"
#include "mock_cluster.h"
#include "sync_env.h"
#include "utils/format.h"

namespace {

using namespace std::chrono_literals;
using testkafka::Eventually;

constexpr int kPartitions = 4;
constexpr int64_t kNoOffset = -1001;

// What a stream produced, per topic and partition (the next offset), and the
// sums its increments must leave in the rows. Every game exit names a game of
// its own, so the user's tally of rounds per game (oftengames) tells for each
// message whether it was applied, and how often.
struct Produced {
  std::map<std::string, std::vector<int64_t>> ends;
  int64_t rounds = 0;
  int64_t onlinetime = 0;
  int64_t ad = 0;
  std::map<uint64_t, std::map<std::string, int64_t>> games;  // user -> game id -> rounds of its one exit
  int64_t next_game = 1;
};

// Game exits applied never, once and more than once.
struct Applied {
  int lost = 0;
  int once = 0;
  int more = 0;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    env_ = coretest::Env::Get(&why);
    if (env_ == nullptr) GTEST_SKIP() << why;
    env_->Reset();
    // Each test's topics start again at offset 0.
    env_->Exec({"DELETE FROM promotion.consumer_applied"});
    for (const char* t : {"login", "enterexit", "promotion"}) cluster_.CreateTopic(t, kPartitions);
  }
  void TearDown() override {
    if (env_ == nullptr) return;
    env_->db().Thaw();
    env_->stub().Thaw();
    EXPECT_TRUE(env_->stub().StartListening().ok()) << "the next test would find the service away";
    app::applied::SetEnabled(false);
  }

  // Rows for users [first, first + n) that already exist, as the game and
  // promotion messages of the stream expect.
  void SeedUsers(uint64_t first, int n) {
    std::string sql =
        "INSERT INTO promotion.users (id, lastgametime, lastlogintime) VALUES ";
    for (int i = 0; i < n; ++i) {
      if (i) sql += ",";
      sql += utils::Sprintf("(%d, '2024-05-01 00:00:00', '2024-05-01 00:00:00')", first + i);
    }
    env_->Exec({sql});
  }

  // Sends one message keyed by user id to the user's partition.
  void Send(testkafka::Producer& p, Produced& out, const std::string& topic, uint64_t user,
            const std::string& value) {
    auto part = static_cast<int32_t>(user % kPartitions);
    p.Send(topic, part, value, std::to_string(user));
    auto& ends = out.ends[topic];
    if (ends.empty()) ends.assign(kPartitions, 0);
    ++ends[part];
  }

  // A game exit of an existing user on the day of its last game, and a
  // promotion increment: neither needs the account service.
  void SendIncrements(testkafka::Producer& p, Produced& out, uint64_t first, int users, int count,
                      std::chrono::microseconds pace) {
    for (int i = 0; i < count; ++i) {
      uint64_t user = first + static_cast<uint64_t>(i % users);
      if (i % 3 == 2) {
        int ad = 1 + i % 4;
        Send(p, out, "promotion", user, utils::Sprintf(R"({"id":%d,"__action__":"update","@+ad":%d})", user, ad));
        out.ad += ad;
      } else {
        int rounds = 1 + i % 3;
        int ts = 10 + i % 7;
        int64_t game = out.next_game++;
        Send(p, out, "enterexit", user,
             utils::Sprintf(R"({"userid":"%d","rounds":"%d","exittime":"2024-05-01 12:00:00",)"
                            R"("regdate":"2021-01-01","gameid":"%d","ts":"%d"})",
                            user, rounds, game, ts));
        out.games[user][std::to_string(game)] = rounds;
        out.rounds += rounds;
        out.onlinetime += ts;
      }
      if (pace.count() > 0) std::this_thread::sleep_for(pace);
    }
  }

  // batch_size above 1: the batch path (it needs the applied-message record).
  kafka::ConsumerPtr StartService(const kafka::ContextPtr& ctx, const std::string& group,
                                  std::map<std::string, std::string> settings = {}, int batch_size = 1) {
    kafka::Config c;
    c.Brokers = {cluster_.Bootstrap()};
    c.GroupID = group;
    c.Topic = {"login", "enterexit", "promotion"};
    kafka::Options o;
    o.connect_timeout = 5s;
    o.stop_timeout = 10s;
    o.settings = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
    for (auto& [k, v] : settings) o.settings[k] = v;
    app::Router router("", app::ServiceRoutes());
    if (batch_size > 1) {
      o.batch_size = batch_size;
      o.batch_handler = app::batch::MakeHandler(router, "", app::ServiceRoutes());
    }
    auto r = kafka::RunNewConsumer(ctx, c, router.AsHandler(), 8, o);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : nullptr;
  }

  // Whether the group has committed every produced message.
  bool AllCommitted(const std::string& group, const Produced& p) {
    for (const auto& [topic, ends] : p.ends) {
      auto got = testkafka::CommittedOffsets(cluster_.Bootstrap(), group, topic, kPartitions);
      for (int i = 0; i < kPartitions; ++i) {
        if (ends[i] == 0) continue;
        if (got[i] == kNoOffset || got[i] < ends[i]) return false;
      }
    }
    return true;
  }

  void Stop(const kafka::ContextPtr& ctx, const kafka::ConsumerPtr& c) {
    ctx->Cancel();
    if (c) {
      EXPECT_TRUE(c->WaitStopped(20s));
    }
  }

  int64_t Sum(const std::string& column, uint64_t first, int n) {
    auto row = db::Obj()->SelectOne(
        utils::Sprintf("SELECT COALESCE(SUM(%s), 0) AS s FROM promotion.users WHERE id >= %d AND id < %d", column,
                       first, first + n));
    EXPECT_TRUE(row.ok()) << row.status().message();
    return row.ok() ? row->GetInt64("s") : -1;
  }

  // Each game exit of the stream counted from the tallies of its user.
  Applied CountGameExits(const Produced& p) {
    Applied a;
    for (const auto& [user, games] : p.games) {
      nlohmann::json tally = nlohmann::json::parse(env_->User(user).Get("oftengames"), nullptr, false);
      for (const auto& [game, rounds] : games) {
        int64_t got = tally.is_object() && tally.contains(game) ? tally[game].get<int64_t>() : 0;
        if (got == 0) {
          ++a.lost;
        } else if (got == rounds) {
          ++a.once;
        } else {
          ++a.more;
        }
      }
    }
    return a;
  }

  void ExpectSums(const Produced& p, uint64_t first, int n) {
    Applied a = CountGameExits(p);
    std::cout << "game exits: " << (a.lost + a.once + a.more) << " produced, " << a.lost << " lost, " << a.once
              << " applied once, " << a.more << " applied more than once" << std::endl;
    EXPECT_EQ(a.lost, 0) << "game exits lost";
    EXPECT_EQ(a.more, 0) << "game exits applied more than once";
    EXPECT_EQ(Sum("rounds", first, n), p.rounds) << "game rounds lost or counted twice";
    EXPECT_EQ(Sum("onlinetime", first, n), p.onlinetime) << "online time lost or counted twice";
    EXPECT_EQ(Sum("ad", first, n), p.ad) << "promotion increments lost or counted twice";
  }

  coretest::Env* env_ = nullptr;
  testkafka::StdoutCapture out_;
  testkafka::MockCluster cluster_;
};

// The faults again with the batch path: the parameter is the batch size (1,
// message by message).
class BatchFaultTest : public FaultTest, public ::testing::WithParamInterface<int> {
 protected:
  std::string Group(const std::string& name) const { return name + "-" + std::to_string(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(BatchSizes, BatchFaultTest, ::testing::Values(1, 64),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return i.param > 1 ? "InBatchesOf" + std::to_string(i.param) : std::string("OneByOne");
                         });

// The database frozen and then shut down and started again on its port while
// increments stream in: every increment lands once. A shutdown may cut a
// statement (or a batch's transaction) whose answer never comes; with the
// applied-message record such a message is tried again and counted once
// whatever became of the first try.
TEST_P(BatchFaultTest, DatabaseFrozenAndRestartedMidStreamLosesNothing) {
  app::applied::SetEnabled(true);
  constexpr uint64_t kFirst = 50000;
  constexpr int kUsers = 150;
  SeedUsers(kFirst, kUsers);
  auto ctx = kafka::NewContext();
  const std::string group = Group("fault-db-restart");
  auto consumer = StartService(ctx, group, {}, GetParam());
  ASSERT_NE(consumer, nullptr);

  testkafka::Producer producer(cluster_.Bootstrap());
  Produced produced;
  std::thread feed([&] { SendIncrements(producer, produced, kFirst, kUsers, 3000, 1500us); });
  std::this_thread::sleep_for(1s);
  env_->db().Freeze();
  std::this_thread::sleep_for(3s);
  env_->db().Thaw();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(env_->db().Restart().ok());
  feed.join();

  EXPECT_TRUE(Eventually([&] { return AllCommitted(group, produced); }, 60s))
      << "the stream was not committed to its end";
  Stop(ctx, consumer);
  ExpectSums(produced, kFirst, kUsers);
}

// A second member joins the group while increments stream in: the first
// gives half of the partitions up mid-stream, with messages queued, running
// and (in batches) in one transaction; the second reads them from the
// committed positions. Every increment lands once.
TEST_P(BatchFaultTest, MemberJoiningMidStreamLosesNothing) {
  app::applied::SetEnabled(true);
  constexpr uint64_t kFirst = 80000;
  constexpr int kUsers = 120;
  SeedUsers(kFirst, kUsers);
  const std::string group = Group("fault-join");
  auto ctx1 = kafka::NewContext();
  auto first = StartService(ctx1, group, {}, GetParam());
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(out_.WaitFor("rebalance OK", 20s));

  testkafka::Producer producer(cluster_.Bootstrap());
  Produced produced;
  // Each send waits for its acknowledgement: the stream takes seconds, and
  // the second member joins early in it. Its second half is sent once the
  // partitions have been shared out, however long the group took, so that
  // the rebalance falls inside the stream on a machine of any speed.
  std::thread feed([&] { SendIncrements(producer, produced, kFirst, kUsers, 600, 0us); });
  std::this_thread::sleep_for(1s);
  auto ctx2 = kafka::NewContext();
  auto second = StartService(ctx2, group, {}, GetParam());
  feed.join();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(Eventually([&] { return out_.Lines("rebalance OK").size() >= 2; }, 60s))
      << "the partitions were not shared out";
  SendIncrements(producer, produced, kFirst, kUsers, 600, 0us);

  EXPECT_TRUE(Eventually([&] { return AllCommitted(group, produced); }, 60s))
      << "the stream was not committed to its end";
  Stop(ctx2, second);
  Stop(ctx1, first);
  ExpectSums(produced, kFirst, kUsers);
}

// The account service down while new users log in, beside a stream of
// existing users' game exits that never needs it: the game exits go on while
// it is down, and every new user has its row once it is back.
TEST_F(FaultTest, AccountServiceOutageDelaysOnlyTheUsersItCompletes) {
  constexpr uint64_t kExisting = 60000;
  constexpr int kUsers = 100;
  SeedUsers(kExisting, kUsers);
  auto ctx = kafka::NewContext();
  auto consumer = StartService(ctx, "fault-account-outage");
  ASSERT_NE(consumer, nullptr);
  testkafka::Producer producer(cluster_.Bootstrap());

  // The stand-in goes away first; then the new users (2000..2199 are known to
  // it) log in, and the existing users play.
  ASSERT_TRUE(env_->stub().StopListening().ok());
  ASSERT_TRUE(env_->stub().DropConnections().ok());
  Produced logins;
  for (uint64_t user = 2000; user < 2200; ++user) {
    Send(producer, logins, "login", user,
         utils::Sprintf(R"({"userid":"%d","time":"2024-05-02 08:00:00","app_id":"3","channel_id":"20"})", user));
  }
  Produced games;
  SendIncrements(producer, games, kExisting, kUsers, 600, 0us);
  EXPECT_TRUE(Eventually([&] { return AllCommitted("fault-account-outage", games); }, 30s))
      << "messages that need no account service waited for it";
  EXPECT_EQ(env_->CountUsers(), kUsers) << "a new user got a row while the account service was down";

  ASSERT_TRUE(env_->stub().StartListening().ok());
  EXPECT_TRUE(Eventually([&] { return AllCommitted("fault-account-outage", logins); }, 60s))
      << "the logins of new users were not all applied after the account service came back";
  Stop(ctx, consumer);

  ExpectSums(games, kExisting, kUsers);
  int missing = 0;
  for (uint64_t user = 2000; user < 2200; ++user) {
    db::OneRow row = env_->User(user);
    if (row.empty() || row.Get("lastlogintime") != "2024-05-02 08:00:00") ++missing;
  }
  EXPECT_EQ(missing, 0) << "new users without the row of their login";
}

// The account service's process stopped (SIGSTOP: its host still accepts
// connections, nothing answers) while new users log in beside existing
// users' game exits: no worker waits for it, so the game exits go on; the
// client finds the silence within seconds and says so naming the service;
// once it runs again every new user's login is applied, none lost, none
// twice.
TEST_F(FaultTest, AccountServiceStoppedHoldsNoWorker) {
  constexpr uint64_t kExisting = 65000;
  constexpr int kUsers = 100;
  SeedUsers(kExisting, kUsers);
  auto ctx = kafka::NewContext();
  auto consumer = StartService(ctx, "fault-account-stopped");
  ASSERT_NE(consumer, nullptr);
  testkafka::Producer producer(cluster_.Bootstrap());
  coretest::StderrCapture err;

  ASSERT_TRUE(env_->stub().Freeze());
  Produced logins;
  for (uint64_t user = 2000; user < 2200; ++user) {
    Send(producer, logins, "login", user,
         utils::Sprintf(R"({"userid":"%d","time":"2024-05-02 08:00:00","app_id":"3","channel_id":"20"})", user));
  }
  Produced games;
  SendIncrements(producer, games, kExisting, kUsers, 600, 0us);
  // Every one of the 8 workers would otherwise wait out a 30 s call time-out
  // per login before it took a game exit.
  const bool went_on = Eventually([&] { return AllCommitted("fault-account-stopped", games); }, 25s);
  EXPECT_TRUE(went_on) << "messages that need no account service waited for it";
  EXPECT_EQ(env_->CountUsers(), kUsers) << "a new user got a row while the account service was stopped";
  const std::string peer = utils::Sprintf("account service 127.0.0.1:%d", env_->stub().port());
  EXPECT_TRUE(Eventually([&] { return err.Text().find(peer + " stopped answering") != std::string::npos; }, 20s))
      << err.Text();

  env_->stub().Thaw();
  EXPECT_TRUE(Eventually([&] { return AllCommitted("fault-account-stopped", logins); }, 60s))
      << "the logins of new users were not all applied after the account service came back";
  EXPECT_TRUE(Eventually([&] { return err.Text().find(peer + " answers again") != std::string::npos; }, 20s))
      << err.Text();
  Stop(ctx, consumer);

  ExpectSums(games, kExisting, kUsers);
  int missing = 0;
  for (uint64_t user = 2000; user < 2200; ++user) {
    db::OneRow row = env_->User(user);
    if (row.empty() || row.Get("lastlogintime") != "2024-05-02 08:00:00") ++missing;
  }
  EXPECT_EQ(missing, 0) << "new users without the row of their login";
}

// The database frozen for longer than the client's maximum poll interval:
// the member stays in the group (no rebalance hands its partitions out again)
// and every message is applied once.
TEST_F(FaultTest, DatabaseFrozenPastThePollIntervalKeepsTheMember) {
  constexpr uint64_t kFirst = 70000;
  constexpr int kUsers = 60;
  SeedUsers(kFirst, kUsers);
  auto ctx = kafka::NewContext();
  auto consumer = StartService(ctx, "fault-db-frozen", {{"max.poll.interval.ms", "6000"}});
  ASSERT_NE(consumer, nullptr);
  ASSERT_TRUE(out_.WaitFor("rebalance OK", 20s));
  const size_t rebalances = out_.Lines("rebalance").size();

  testkafka::Producer producer(cluster_.Bootstrap());
  Produced produced;
  SendIncrements(producer, produced, kFirst, kUsers, 200, 0us);
  env_->db().Freeze();
  SendIncrements(producer, produced, kFirst, kUsers, 200, 0us);
  std::this_thread::sleep_for(9s);
  env_->db().Thaw();

  EXPECT_TRUE(Eventually([&] { return AllCommitted("fault-db-frozen", produced); }, 60s))
      << "the stream was not committed to its end";
  EXPECT_EQ(out_.Lines("rebalance").size(), rebalances) << "the member left the group while it waited";
  Stop(ctx, consumer);
  ExpectSums(produced, kFirst, kUsers);
}

}  // namespace
