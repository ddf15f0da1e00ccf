// The dead-letter topic end to end through the runner, the service's router
// and its real handlers, with a private MariaDB, the account-service
// stand-in and the mock Kafka cluster: messages the handlers give up on (a
// login that is not JSON, a game exit that is not JSON, a login of a user
// the account service does not know) land on the dead-letter topic once
// each, while the good messages beside them are applied once each and the
// stream is committed to its end.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/router.h"
#include "kafka/consumer.h"
#include "mock_cluster.h"
#include "sync_env.h"
#include "topic_reader.h"
#include "utils/format.h"

namespace {

using namespace std::chrono_literals;
using testkafka::Eventually;

constexpr int kPartitions = 2;
constexpr uint64_t kFirst = 81000;
constexpr int kUsers = 20;

struct Bad {
  std::string topic;
  int32_t partition;
  int64_t offset;
  std::string key, value;
};

TEST(DeadLetterServiceTest, MessagesTheHandlersGiveUpOnLandOnTheDeadLetterTopic) {
  CORE_ENV_OR_SKIP(env);
  testkafka::StdoutCapture out;
  testkafka::MockCluster cluster;
  for (const char* t : {"login", "enterexit", "dead"}) cluster.CreateTopic(t, std::string(t) == "dead" ? 1 : kPartitions);
  std::string seed = "INSERT INTO promotion.users (id, lastgametime, lastlogintime) VALUES ";
  for (int i = 0; i < kUsers; ++i) {
    if (i) seed += ",";
    seed += utils::Sprintf("(%d, '2024-05-01 00:00:00', '2024-05-01 00:00:00')", kFirst + i);
  }
  env->Exec({seed});

  testkafka::Producer producer(cluster.Bootstrap());
  std::map<std::string, std::vector<int64_t>> ends{{"login", {0, 0}}, {"enterexit", {0, 0}}};
  auto send = [&](const std::string& topic, uint64_t user, const std::string& value) {
    auto part = static_cast<int32_t>(user % kPartitions);
    producer.Send(topic, part, value, std::to_string(user));
    return std::pair<int32_t, int64_t>{part, ends[topic][part]++};
  };
  // Every game exit names a game of its own: the user's tally per game tells
  // whether it was applied, and how often.
  std::map<uint64_t, std::map<std::string, int64_t>> games;
  std::vector<Bad> bad;
  int game = 1;
  for (int i = 0; i < 3 * kUsers; ++i) {
    const uint64_t user = kFirst + static_cast<uint64_t>(i % kUsers);
    const int r = 1 + i % 3;
    send("enterexit", user,
         utils::Sprintf(R"({"userid":"%d","rounds":"%d","exittime":"2024-05-01 12:00:00",)"
                        R"("regdate":"2021-01-01","gameid":"%d","ts":"5"})",
                        user, r, game));
    games[user][std::to_string(game++)] = r;
    if (i % 7 == 3) {
      send("login", user, utils::Sprintf(R"({"userid":"%d","time":"2024-05-01 10:00:00"})", user));
    }
    auto badOne = [&](const std::string& topic, uint64_t u, const std::string& value) {
      auto [p, off] = send(topic, u, value);
      bad.push_back(Bad{topic, p, off, std::to_string(u), value});
    };
    if (i == 10) badOne("login", user, R"({"userid":"81010","time":)");
    if (i == 25) badOne("enterexit", user, "not json at all");
    if (i == 40) badOne("login", 9999, R"({"userid":"9999","time":"2024-05-01 10:00:00"})");
  }

  kafka::Config c;
  c.Brokers = {cluster.Bootstrap()};
  c.GroupID = "dl-service";
  c.Topic = {"login", "enterexit"};
  c.DeadLetterTopic = "dead";
  kafka::Options o;
  o.connect_timeout = 5s;
  o.stop_timeout = 10s;
  o.settings = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
  app::Router router("", app::ServiceRoutes());
  o.routes = router.AsRoutes();
  auto ctx = kafka::NewContext();
  auto consumer = kafka::RunNewConsumer(ctx, c, router.AsHandler(), 4, o);
  ASSERT_TRUE(consumer.ok()) << consumer.status().message();

  auto allCommitted = [&] {
    for (const auto& [topic, e] : ends) {
      auto got = testkafka::CommittedOffsets(cluster.Bootstrap(), "dl-service", topic, kPartitions);
      for (int p = 0; p < kPartitions; ++p) {
        if (e[p] > 0 && got[p] < e[p]) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(Eventually(allCommitted, 30s)) << "the stream was not committed to its end";
  ctx->Cancel();
  EXPECT_TRUE((*consumer)->WaitStopped(20s));

  // Game exits applied never, once, more than once.
  int lost = 0, once = 0, more = 0;
  for (const auto& [user, g] : games) {
    nlohmann::json tally = nlohmann::json::parse(env->User(user).Get("oftengames"), nullptr, false);
    for (const auto& [id, r] : g) {
      int64_t got = tally.is_object() && tally.contains(id) ? tally[id].get<int64_t>() : 0;
      (got == 0 ? lost : got == r ? once : more) += 1;
    }
  }
  std::cout << "game exits: " << lost << " lost, " << once << " applied once, " << more << " applied more than once"
            << std::endl;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(more, 0);
  EXPECT_TRUE(env->User(9999).empty()) << "the unknown user got a row";

  // The three messages given up on, each once, as they were sent.
  auto dl = testkafka::ReadTopic(cluster.Bootstrap(), "dead", 1);
  int dlLost = 0, dlOnce = 0, dlMore = 0;
  for (const Bad& b : bad) {
    int n = 0;
    for (const auto& r : dl) {
      if (r.Header("dlt.topic") != b.topic || r.Header("dlt.partition") != std::to_string(b.partition) ||
          r.Header("dlt.offset") != std::to_string(b.offset)) {
        continue;
      }
      ++n;
      EXPECT_EQ(r.key, b.key);
      EXPECT_EQ(r.value, b.value);
      EXPECT_FALSE(r.Header("dlt.error").empty());
      EXPECT_FALSE(r.Header("dlt.error_kind").empty());
      EXPECT_FALSE(r.Header("dlt.time").empty());
    }
    (n == 0 ? dlLost : n == 1 ? dlOnce : dlMore) += 1;
  }
  std::cout << "dead-lettered: " << dlLost << " lost, " << dlOnce << " once, " << dlMore << " more than once"
            << std::endl;
  EXPECT_EQ(dlLost, 0);
  EXPECT_EQ(dlMore, 0);
  EXPECT_EQ(dl.size(), bad.size()) << "a message that was applied landed on the dead-letter topic";
}

}  // namespace
