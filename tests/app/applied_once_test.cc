// The applied-message record against a private MariaDB and the
// account-service stand-in: a message handled twice counts once, a failed
// transaction leaves neither the record nor the effect, the start check
// refuses a table that cannot do its work, and the pruner keeps the table
// small.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "app/applied.h"
#include "app/topic_handler_enterexit.h"
#include "app/topic_handler_promotion.h"
#include "db/database.h"
#include "db/tx.h"
#include <cstdlib>

#include "kafka/consumer.h"
#include "mock_cluster.h"
#include "once_produce.h"
#include "sync_env.h"
#include "xlog/xlog.h"

namespace app {
namespace {

using coretest::Env;

kafka::Message At(const std::string& topic, int32_t partition, int64_t offset, const std::string& value) {
  kafka::Message m = coretest::Message(topic, value);
  m.Partition = partition;
  m.Offset = offset;
  return m;
}

std::string ExitMsg(uint64_t user, int64_t rounds, int64_t ts) {
  return "{\"userid\":\"" + std::to_string(user) + "\",\"gameid\":\"7\",\"rounds\":\"" + std::to_string(rounds) +
         "\",\"exittime\":\"2021-03-02 21:00:00\",\"ts\":\"" + std::to_string(ts) +
         "\",\"regdate\":\"2021-01-01\"}";
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

int64_t Records(Env* env) {
  (void)env;
  auto row = db::Obj()->SelectOne("SELECT COUNT(*) AS n FROM promotion.consumer_applied");
  EXPECT_TRUE(row.ok()) << row.status().message();
  return row.ok() ? row->GetInt64("n") : -1;
}

// Exactly-once on for one test, the table empty.
class Once {
 public:
  explicit Once(Env* env, bool on = true) {
    env->Exec({"DELETE FROM promotion.consumer_applied"});
    applied::SetEnabled(on);
  }
  ~Once() { applied::SetEnabled(false); }
};

// Each message goes through its handler twice with the same position: the
// second run changes nothing, gives true and writes one Debug line. The first
// run also covers the synchronisation path (a user without a row).
TEST(AppliedOnceTest, RedeliveredMessageChangesNothingTheSecondTime) {
  CORE_ENV_OR_SKIP(env);
  struct Case {
    const char* name;
    bool existing;  // the user has a row before the message
    kafka::Message msg;
    kafka::HandlerResult (*handler)(const kafka::Message&);
    const char* column;
    int64_t want;
  };
  const Case cases[] = {
      {"enterexit, existing user", true, At("enterexit", 3, 41, ExitMsg(2001, 2, 30)), topicHandlerEnterExit,
       "rounds", 12},
      {"enterexit, synchronised user", false, At("enterexit", 3, 42, ExitMsg(2001, 2, 30)), topicHandlerEnterExit,
       "rounds", 2},
      {"promotion increment", true,
       At("promotion", 0, 7, R"({"id":2001,"__action__":"update","@+ad":5,"source":"x"})"), topicHandlerPromotion,
       "ad", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Once once(env);
    env->Exec({"DELETE FROM promotion.users"});
    if (c.existing) {
      env->Exec({"INSERT INTO promotion.users (id, rounds, ad, lastgametime) "
                 "VALUES (2001, 10, 10, '2021-03-02 20:00:00')"});
    }
    auto first = c.handler(c.msg);
    ASSERT_TRUE(first.commit && first.error.ok()) << first.error.message();
    EXPECT_FALSE(first.duplicate);
    db::OneRow after_first = env->User(2001);
    ASSERT_EQ(after_first.GetInt64(c.column), c.want);
    EXPECT_EQ(Records(env), 1);

    xlog::SetLevel(xlog::kDebug);
    coretest::StderrCapture err;
    auto second = c.handler(c.msg);
    std::string log = err.Text();
    EXPECT_TRUE(second.commit && second.error.ok()) << second.error.message();
    EXPECT_TRUE(second.duplicate);  // counted as a duplicate, not as applied
    db::OneRow after_second = env->User(2001);
    EXPECT_EQ(after_second.GetInt64(c.column), c.want);
    EXPECT_EQ(after_second.Get("onlinetime"), after_first.Get("onlinetime"));
    EXPECT_EQ(after_second.Get("oftengames"), after_first.Get("oftengames"));
    EXPECT_EQ(Records(env), 1);
    EXPECT_EQ(Count(log, "message applied before"), 1) << log;

    // The next offset is another message: it counts.
    kafka::Message next = c.msg;
    next.Offset += 1;
    ASSERT_TRUE(c.handler(next).error.ok());
    EXPECT_GT(env->User(2001).GetInt64(c.column), c.want);
  }
}

// Off: today's statements, so a repeat counts again and no record is written.
TEST(AppliedOnceTest, OffRepeatCountsAgainAndWritesNoRecord) {
  CORE_ENV_OR_SKIP(env);
  Once off(env, false);
  env->Exec({"INSERT INTO promotion.users (id, rounds, ad, lastgametime) VALUES (2001, 10, 10, '2021-03-02')"});
  auto exit_msg = At("enterexit", 0, 1, ExitMsg(2001, 2, 30));
  auto promo = At("promotion", 0, 1, R"({"id":2001,"__action__":"update","@+ad":5})");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(topicHandlerEnterExit(exit_msg).error.ok());
    ASSERT_TRUE(topicHandlerPromotion(promo).error.ok());
  }
  EXPECT_EQ(env->User(2001).GetInt64("rounds"), 14);
  EXPECT_EQ(env->User(2001).GetInt64("ad"), 20);
  EXPECT_EQ(Records(env), 0);
}

// Messages whose repeat is harmless are not recorded even when it is on.
TEST(AppliedOnceTest, SetValuesAndInsertsAreNotRecorded) {
  CORE_ENV_OR_SKIP(env);
  Once once(env);
  env->Exec({"INSERT INTO promotion.users (id) VALUES (2001)"});
  ASSERT_TRUE(topicHandlerPromotion(At("promotion", 0, 1, R"({"id":2001,"__action__":"update","source":"a"})"))
                  .error.ok());
  ASSERT_TRUE(topicHandlerPromotion(At("promotion", 0, 2, R"({"id":2002,"__action__":"insert","ad":3})")).error.ok());
  EXPECT_EQ(env->User(2001).Get("source"), "a");
  EXPECT_EQ(env->CountUsers(), 2);
  EXPECT_EQ(Records(env), 0);
}

// A failure inside the transaction: neither the record nor any part of the
// effect lands, so the message can go again and count once.
TEST(AppliedOnceTest, FailureInsideTheTransactionLeavesNeither) {
  CORE_ENV_OR_SKIP(env);
  Once once(env);
  env->Exec({"INSERT INTO promotion.users (id, rounds, ad, lastgametime) VALUES (2001, 10, 10, '2021-03-02')"});
  // A column the table does not have fails the update after the record.
  auto bad = topicHandlerPromotion(At("promotion", 0, 5, R"({"id":2001,"__action__":"update","@+ad":5,"@+nosuch":1})"));
  EXPECT_TRUE(bad.commit);
  EXPECT_FALSE(bad.error.ok());
  EXPECT_EQ(Records(env), 0);
  EXPECT_EQ(env->User(2001).GetInt64("ad"), 10);

  // A trigger refusing the user's update after the record was written.
  env->Exec({"CREATE TRIGGER promotion.users_count_updates BEFORE UPDATE ON promotion.users FOR EACH ROW "
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'"});
  auto refused = topicHandlerEnterExit(At("enterexit", 0, 6, ExitMsg(2001, 2, 30)));
  EXPECT_FALSE(refused.commit);
  EXPECT_FALSE(refused.error.ok());
  EXPECT_TRUE(refused.repeatable);
  EXPECT_EQ(Records(env), 0);
  env->Exec({"DROP TRIGGER promotion.users_count_updates"});
  ASSERT_TRUE(topicHandlerEnterExit(At("enterexit", 0, 6, ExitMsg(2001, 2, 30))).error.ok());
  EXPECT_EQ(env->User(2001).GetInt64("rounds"), 12);
  EXPECT_EQ(Records(env), 1);

  // A failed synchronisation (a user the account service does not know).
  auto unknown = topicHandlerEnterExit(At("enterexit", 0, 7, ExitMsg(9999, 2, 30)));
  EXPECT_FALSE(unknown.error.ok());
  EXPECT_EQ(Records(env), 1);
  EXPECT_EQ(env->User(9999).size(), 0u);
}

// The server crashes while the transaction holds the record and waits in the
// user's update: after the restart neither is there, and the failure says
// the message may go again.
TEST(AppliedOnceTest, DatabaseKilledBetweenRecordAndEffectLeavesNeither) {
  CORE_ENV_OR_SKIP(env);
  Once once(env);
  env->Exec({"INSERT INTO promotion.users (id, rounds, ad, lastgametime) VALUES (2001, 10, 10, '2021-03-02')",
             "CREATE TRIGGER promotion.users_count_updates BEFORE UPDATE ON promotion.users FOR EACH ROW "
             "SET @slept = SLEEP(3)"});
  kafka::HandlerResult r;
  std::thread handler([&] { r = topicHandlerPromotion(At("promotion", 1, 9, R"({"id":2001,"__action__":"update","@+ad":5})")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_TRUE(env->db().Restart(/*crash=*/true).ok());
  handler.join();
  EXPECT_FALSE(r.error.ok());
  EXPECT_TRUE(kafka::WantsRetry(r)) << utils::CodeName(r.error.code()) << ": " << r.error.message();
  env->Exec({"DROP TRIGGER promotion.users_count_updates"});
  EXPECT_EQ(Records(env), 0);
  EXPECT_EQ(env->User(2001).GetInt64("ad"), 10);
  // The repeat applies it once.
  ASSERT_TRUE(topicHandlerPromotion(At("promotion", 1, 9, R"({"id":2001,"__action__":"update","@+ad":5})")).error.ok());
  EXPECT_EQ(env->User(2001).GetInt64("ad"), 15);
}

// The start check: a table that cannot keep the record stops the service
// with a message naming the schema file.
TEST(AppliedOnceTest, StartCheckRefusesUnusableTable) {
  CORE_ENV_OR_SKIP(env);
  const std::string good =
      "CREATE TABLE promotion.consumer_applied (topic VARCHAR(255) CHARACTER SET ascii NOT NULL, "
      "partition_no INT NOT NULL, offset_no BIGINT NOT NULL, PRIMARY KEY (topic, partition_no, offset_no)) "
      "ENGINE=InnoDB";
  struct Case {
    const char* name;
    std::string create;  // empty: no table
    const char* why;     // part of the message; empty: accepted
  };
  const Case cases[] = {
      {"schema's table", good, ""},
      {"missing", "", "doesn't exist"},
      {"no key", "CREATE TABLE promotion.consumer_applied (topic VARCHAR(255) NOT NULL, partition_no INT NOT NULL, "
                 "offset_no BIGINT NOT NULL) ENGINE=InnoDB",
       "not refused"},
      {"not transactional",
       "CREATE TABLE promotion.consumer_applied (topic VARCHAR(255) CHARACTER SET ascii NOT NULL, "
       "partition_no INT NOT NULL, offset_no BIGINT NOT NULL, PRIMARY KEY (topic, partition_no, offset_no)) "
       "ENGINE=MyISAM",
       "rolled-back record stayed"},
      {"other columns", "CREATE TABLE promotion.consumer_applied (t VARCHAR(255) PRIMARY KEY) ENGINE=InnoDB",
       "Unknown column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env->Exec({"DROP TABLE IF EXISTS promotion.consumer_applied"});
    if (!c.create.empty()) env->Exec({c.create});
    utils::Status st = applied::CheckTable(*db::Obj());
    if (*c.why == '\0') {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_FALSE(st.ok());
      EXPECT_NE(st.message().find(c.why), std::string::npos) << st.message();
      EXPECT_NE(st.message().find("deploy/schema.sql"), std::string::npos) << st.message();
    }
  }
  env->Exec({"DROP TABLE IF EXISTS promotion.consumer_applied", good});
  EXPECT_EQ(Records(env), 0);
}

// Over a long stream with a commit every 100 messages that trails the
// handling by 50, the table holds what lies above the commit: 50 per
// partition after each prune, never the stream.
TEST(AppliedOnceTest, PruningKeepsTheTableBounded) {
  CORE_ENV_OR_SKIP(env);
  Once once(env);
  env->Exec({"INSERT INTO promotion.users (id) VALUES (2001)"});
  applied::Pruner pruner(db::Obj(), {.batch = 30});
  const std::string value = R"({"id":2001,"__action__":"update","@+ad":1})";
  for (int64_t offset = 0; offset < 1500; ++offset) {
    for (int32_t partition = 0; partition < 2; ++partition) {
      ASSERT_TRUE(topicHandlerPromotion(At("promotion", partition, offset, value)).error.ok());
    }
    if (offset % 100 == 99) {
      for (int32_t partition = 0; partition < 2; ++partition) pruner.Committed("promotion", partition, offset - 49);
      ASSERT_TRUE(pruner.Drain(std::chrono::seconds(10)));
      ASSERT_EQ(Records(env), 100) << "at offset " << offset;
    }
  }
  EXPECT_EQ(env->User(2001).GetInt64("ad"), 3000);
  // A position that went back (an older commit reported late) prunes nothing more.
  pruner.Committed("promotion", 0, 10);
  ASSERT_TRUE(pruner.Drain(std::chrono::seconds(10)));
  EXPECT_EQ(Records(env), 100);
  pruner.Stop();
  pruner.Committed("promotion", 0, 2000);  // ignored after the stop
  EXPECT_EQ(Records(env), 100);
}

// A second member joins the group mid-stream and leaves again; the mock
// cluster refuses commits while the group rebalances, so the partitions move
// with positions behind what was handled and those messages come again. With
// the record every increment counts once; without it the repeats count
// (printed, for the figures, when PC_ONCE_FIGURES is set).
TEST(AppliedOnceTest, MemberJoiningAndLeavingMidStreamCountsEachIncrementOnce) {
  CORE_ENV_OR_SKIP(env);
  using namespace std::chrono_literals;
  std::vector<bool> runs{true};
  if (std::getenv("PC_ONCE_FIGURES") != nullptr) runs.insert(runs.begin(), false);
  for (bool on : runs) {
    SCOPED_TRACE(on ? "exactly_once on" : "exactly_once off");
    Once once(env, on);
    env->Exec({"DELETE FROM promotion.users",
               "INSERT INTO promotion.users (id) VALUES (2001), (2002), (2003), (2004)"});
    constexpr int kPartitions = 4;
    constexpr int kMessages = 4000;
    const std::string topic = on ? "rb-on" : "rb-off";
    testkafka::MockCluster cluster;
    cluster.CreateTopic(topic, kPartitions);
    oncetest::ProduceIncrements(cluster.Bootstrap(), topic, kPartitions, kMessages);
    kafka::Config config;
    config.Brokers = {cluster.Bootstrap()};
    config.GroupID = "g-" + topic;
    config.Topic = {topic};
    kafka::Options opts;
    opts.connect_timeout = 2s;
    opts.stop_timeout = 5s;
    opts.settings = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
    applied::Pruner pruner(db::Obj());
    opts.on_committed = [&pruner](const std::string& t, int32_t partition, int64_t committed) {
      pruner.Committed(t, partition, committed);
    };
    std::atomic<int> handled{0};
    auto handler = [&](const kafka::Message& m) {
      ++handled;
      std::this_thread::sleep_for(200us);
      return topicHandlerPromotion(m);
    };
    auto ctx_a = kafka::NewContext();
    auto a = kafka::RunNewConsumer(ctx_a, config, handler, 4, opts);
    ASSERT_TRUE(a.ok()) << a.status().message();
    ASSERT_TRUE(testkafka::Eventually([&] { return handled >= kMessages / 5; }, 30s));
    auto ctx_b = kafka::NewContext();
    auto b = kafka::RunNewConsumer(ctx_b, config, handler, 4, opts);
    ASSERT_TRUE(b.ok()) << b.status().message();
    ASSERT_TRUE(testkafka::Eventually([&] { return handled >= kMessages / 2; }, 30s));
    ctx_b->Cancel();
    EXPECT_TRUE((*b)->WaitStopped(10s));
    auto sum = [&] {
      auto row = db::Obj()->SelectOne("SELECT SUM(ad) AS n FROM promotion.users");
      return row.ok() ? row->GetInt64("n") : -1;
    };
    ASSERT_TRUE(testkafka::Eventually(
        [&] {
          auto c = testkafka::CommittedOffsets(cluster.Bootstrap(), config.GroupID, topic, kPartitions);
          for (int64_t o : c) {
            if (o != kMessages / kPartitions) return false;
          }
          return true;
        },
        60s));
    ctx_a->Cancel();
    EXPECT_TRUE((*a)->WaitStopped(10s));
    const int64_t total = sum();
    std::cout << "rebalance, exactly_once " << (on ? "on" : "off") << ": produced " << kMessages << ", handled "
              << handled.load() << ", counted " << total << ", lost " << std::max<int64_t>(0, kMessages - total)
              << ", doubled " << std::max<int64_t>(0, total - kMessages) << std::endl;
    if (on) {
      EXPECT_EQ(total, kMessages);
      // The pruner kept up with the commits: what is left lies above the
      // last commit it was told of, none of it below the final positions.
      ASSERT_TRUE(pruner.Drain(10s));
      EXPECT_LT(Records(env), kMessages);
    } else {
      EXPECT_GE(total, kMessages);  // nothing lost either way
    }
  }
}

}  // namespace
}  // namespace app
