// Three processes of the service in one consumer group, with exactly_once on
// and the cooperative strategy, on the mock cluster, a private MariaDB and
// the account-service stand-in: while game exits and promotion increments
// stream in, a third process joins, leaves (SIGTERM), comes back and is
// killed (SIGKILL), and then one of the first two is killed and replaced.
// Every message is counted through the database: each game exit names a game
// of its own, so its user's tally of rounds per game says whether it was
// applied never, once or more than once; the rows' sums must hold exactly
// what was produced.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apollo_server.h"
#include "child_process.h"
#include "db/database.h"
#include "mock_cluster.h"
#include "peer_skip.h"
#include "sync_env.h"
#include "utils/format.h"

namespace {

using namespace std::chrono_literals;
using testkafka::Eventually;
using testproc::ChildProcess;

constexpr int kPartitions = 6;
constexpr uint64_t kFirstUser = 90000;
constexpr int kUsers = 120;
const std::vector<std::string> kTopics{"enterexit", "promotion"};

// What the stream produced: the next offset per topic and partition, the
// sums its increments must leave in the rows, and the rounds of each game
// exit by user and game (every exit names a game of its own).
struct Produced {
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> ends;
  int64_t rounds = 0;
  int64_t onlinetime = 0;
  int64_t ad = 0;
  std::map<uint64_t, std::map<std::string, int64_t>> games;
};

class GroupOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = coretest::Env::Get(&why_);
    if (env_ == nullptr) PC_SKIP_WITHOUT_PEER(why_);
    std::string error;
    ASSERT_TRUE(apollo_.Start(&error)) << error;
    char tmpl[] = "/tmp/pc-group-once-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    stopFeeding();
    members_.clear();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // A fresh start: the seeded users' rows and no record, a cluster of its
  // own (topics from offset 0), nothing produced.
  void fresh() {
    stopFeeding();
    members_.clear();
    env_->Reset();
    env_->Exec({"DELETE FROM promotion.consumer_applied"});
    std::string sql = "INSERT INTO promotion.users (id, lastgametime, lastlogintime) VALUES ";
    for (int i = 0; i < kUsers; ++i) {
      if (i) sql += ",";
      sql += utils::Sprintf("(%d, '2024-05-01 00:00:00', '2024-05-01 00:00:00')", kFirstUser + i);
    }
    env_->Exec({sql});
    cluster_ = std::make_unique<testkafka::MockCluster>();
    for (const auto& t : kTopics) cluster_->CreateTopic(t, kPartitions);
    std::lock_guard<std::mutex> l(produced_.mu);
    produced_.ends.clear();
    produced_.games.clear();
    produced_.rounds = produced_.onlinetime = produced_.ad = 0;
  }

  std::string document(const std::string& group, bool exactly_once) const {
    std::string doc = utils::Sprintf(
        "loglevel: 0\ntopic_prefix: \"\"\nconsumer_count: 1\nworker_count: 4\nexactly_once: %s\n"
        "kafka:\n  brokers: [\"%s\"]\n  groupid: %s\n  topic: [enterexit, promotion]\n"
        "  properties:\n    partition.assignment.strategy: cooperative-sticky\n"
        "    session.timeout.ms: \"6000\"\n    heartbeat.interval.ms: \"500\"\n"
        "hulvo:\n  ip: 127.0.0.1\n  port: %d\n  appid: \"1001\"\n  authkey: secret\n",
        exactly_once ? "true" : "false", cluster_->Bootstrap(), group, env_->stub().port());
    for (const char* key : {"db", "maindb"}) {
      doc += utils::Sprintf("%s:\n  host: 127.0.0.1\n  port: \"%d\"\n  dbname: %s\n  user: %s\n  pass: \"%s\"\n"
                            "  charset: utf8mb4\n  max_idle: 4\n  max_conn: 8\n",
                            key, env_->db().port(), std::string(key) == "db" ? "promotion" : "main",
                            env_->db().user(), env_->db().pass());
    }
    return doc;
  }

  // One process of the service, in a working directory of its own (each
  // keeps its own backup of the configuration).
  ChildProcess& service(const std::string& name) {
    const std::string dir = dir_ + "/" + name;
    std::filesystem::create_directories(dir);
    auto p = std::make_unique<ChildProcess>(
        SERVICE_PATH, std::vector<std::string>{},
        std::vector<std::string>{"tesmar_appid=app", "tesmar_cluster=default", "tesmar_ip=" + apollo_.address(),
                                 "tesmar_namespaces=config.yaml", "tesmar_onenamespacemode=1",
                                 "tesmar_tagname=yaml"},
        dir);
    EXPECT_TRUE(p->started());
    members_.push_back(std::move(p));
    return *members_.back();
  }

  // Whether the process holds partitions now, as its last rebalance line
  // says ("&{TYPE CLAIMED RELEASED CURRENT}", CURRENT last; the runner's
  // lines go to standard output, the service's own to standard error).
  static bool holds(const ChildProcess& p) {
    const std::string text = p.Out();
    const size_t line = text.rfind("kafka consumer rebalance: &{");
    if (line == std::string::npos) return false;
    const size_t end = text.find('\n', line);
    const std::string l = text.substr(line, end == std::string::npos ? std::string::npos : end - line);
    const size_t current = l.rfind("map[");
    return current != std::string::npos && l.compare(current, 5, "map[]") != 0;
  }

  // Game exits and increments of the seeded users, about 200 a second,
  // until stopFeeding.
  void startFeeding() {
    feeding_ = true;
    feeder_ = std::thread([this] {
      testkafka::Producer p(cluster_->Bootstrap());
      for (int i = 0; feeding_; ++i) {
        const uint64_t user = kFirstUser + static_cast<uint64_t>(i % kUsers);
        const auto part = static_cast<int32_t>(user % kPartitions);
        std::lock_guard<std::mutex> l(produced_.mu);
        if (i % 3 == 2) {
          const int ad = 1 + i % 4;
          p.Send("promotion", part, utils::Sprintf(R"({"id":%d,"__action__":"update","@+ad":%d})", user, ad),
                 std::to_string(user));
          produced_.ad += ad;
          bump("promotion", part);
        } else {
          const int rounds = 1 + i % 3;
          const int ts = 10 + i % 7;
          const int64_t game = ++next_game_;
          p.Send("enterexit", part,
                 utils::Sprintf(R"({"userid":"%d","rounds":"%d","exittime":"2024-05-01 12:00:00",)"
                                R"("regdate":"2021-01-01","gameid":"%d","ts":"%d"})",
                                user, rounds, game, ts),
                 std::to_string(user));
          produced_.games[user][std::to_string(game)] = rounds;
          produced_.rounds += rounds;
          produced_.onlinetime += ts;
          bump("enterexit", part);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void stopFeeding() {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
  }
  void bump(const std::string& topic, int32_t part) {
    auto& ends = produced_.ends[topic];
    if (ends.empty()) ends.assign(kPartitions, 0);
    ++ends[part];
  }
  // Whether the group has committed every produced message.
  bool allCommitted(const std::string& group) {
    std::lock_guard<std::mutex> l(produced_.mu);
    for (const auto& [topic, ends] : produced_.ends) {
      auto got = testkafka::CommittedOffsets(cluster_->Bootstrap(), group, topic, kPartitions);
      for (int i = 0; i < kPartitions; ++i) {
        if (ends[i] > 0 && got[i] < ends[i]) return false;
      }
    }
    return true;
  }

  int64_t sum(const std::string& column) {
    auto row = db::Obj()->SelectOne(
        utils::Sprintf("SELECT COALESCE(SUM(%s), 0) AS s FROM promotion.users WHERE id >= %d AND id < %d", column,
                       kFirstUser, kFirstUser + kUsers));
    EXPECT_TRUE(row.ok()) << row.status().message();
    return row.ok() ? row->GetInt64("s") : -1;
  }

  // Each game exit produced, counted from its user's tally: never applied,
  // applied once (its rounds), or more than once.
  struct Applied {
    int lost = 0;
    int once = 0;
    int more = 0;
  };
  Applied countGameExits() {
    std::lock_guard<std::mutex> l(produced_.mu);
    Applied a;
    for (const auto& [user, games] : produced_.games) {
      nlohmann::json tally = nlohmann::json::parse(env_->User(user).Get("oftengames"), nullptr, false);
      for (const auto& [game, rounds] : games) {
        const int64_t got = tally.is_object() && tally.contains(game) && tally[game].is_number_integer()
                                ? tally[game].get<int64_t>()
                                : 0;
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

  std::string why_;
  coretest::Env* env_ = nullptr;
  // What a process wrote, for a failure's message.
  static std::string logs(const ChildProcess& p) { return p.Out() + p.Err(); }

  std::unique_ptr<testkafka::MockCluster> cluster_;
  apollo::Server apollo_;
  std::vector<std::unique_ptr<ChildProcess>> members_;  // every process started, killed at the end
  std::string dir_;
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
  Produced produced_;
  int64_t next_game_ = 0;
};

// The choreography of a rolling restart with a crash in it, the stream
// flowing all the while: A and B run; C joins, leaves, comes back and is
// killed; then A is killed and A2 takes its place. Each kill leaves the
// victim's partitions to wait for its session (6 s) to end, and what it had
// handled since its last commit comes again to the next owner: with
// exactly_once on, that repeat changes nothing. With PC_ONCE_FIGURES set it
// runs with exactly_once off first and prints what the repeats counted.
TEST_F(GroupOnceTest, MembersJoiningLeavingAndKilledApplyEveryMessageOnce) {
  std::vector<bool> runs{true};
  if (std::getenv("PC_ONCE_FIGURES") != nullptr) runs.insert(runs.begin(), false);
  for (bool on : runs) {
    SCOPED_TRACE(on ? "exactly_once on" : "exactly_once off");
    fresh();
    const std::string group = on ? "g-group-once-on" : "g-group-once-off";
    apollo_.SetContent("config.yaml", document(group, on));
    startFeeding();
    auto& a = service("a");
    auto& b = service("b");
    auto progress = [&](int64_t beyond) { return Eventually([&] { return sum("rounds") > beyond; }, 60s); };
    ASSERT_TRUE(Eventually([&] { return holds(a) && holds(b); }, 90s)) << logs(a) << logs(b);
    ASSERT_TRUE(progress(0)) << logs(a) << logs(b);

    // C joins and takes partitions over, then leaves with a stop.
    auto* c = &service("c");
    ASSERT_TRUE(Eventually([&] { return holds(*c); }, 90s)) << logs(*c);
    ASSERT_TRUE(progress(sum("rounds"))) << logs(*c);
    c->Signal(SIGTERM);
    EXPECT_EQ(c->Wait(30s), 0) << logs(*c);

    // C comes back and is killed while it holds partitions.
    c = &service("c");
    ASSERT_TRUE(Eventually([&] { return holds(*c); }, 90s)) << logs(*c);
    ASSERT_TRUE(progress(sum("rounds"))) << logs(*c);
    c->Signal(SIGKILL);
    EXPECT_NE(c->Wait(10s), -1);

    // A is killed too, and A2 joins in its place.
    ASSERT_TRUE(progress(sum("rounds"))) << logs(b);
    a.Signal(SIGKILL);
    EXPECT_NE(a.Wait(10s), -1);
    auto& a2 = service("a2");
    ASSERT_TRUE(Eventually([&] { return holds(a2); }, 90s)) << logs(a2);
    ASSERT_TRUE(progress(sum("rounds"))) << logs(a2) << logs(b);
    stopFeeding();

    EXPECT_TRUE(Eventually([&] { return allCommitted(group); }, 120s))
        << "the stream was not committed to its end\n" << logs(a2) << logs(b);
    a2.Signal(SIGTERM);
    b.Signal(SIGTERM);
    EXPECT_EQ(a2.Wait(30s), 0) << logs(a2);
    EXPECT_EQ(b.Wait(30s), 0) << logs(b);

    const Applied got = countGameExits();
    std::lock_guard<std::mutex> l(produced_.mu);
    int64_t messages = 0;
    for (const auto& [t, ends] : produced_.ends) {
      for (int64_t e : ends) messages += e;
    }
    std::cout << "exactly_once " << (on ? "on" : "off") << ": messages " << messages << ", game exits "
              << (got.lost + got.once + got.more) << ": " << got.lost << " lost, " << got.once << " applied once, "
              << got.more << " applied more than once; promotion increments counted "
              << sum("ad") - produced_.ad << " too many" << std::endl;
    EXPECT_EQ(got.lost, 0) << "game exits lost";
    if (!on) continue;
    EXPECT_EQ(got.more, 0) << "game exits applied more than once";
    EXPECT_EQ(sum("rounds"), produced_.rounds) << "game rounds lost or counted twice";
    EXPECT_EQ(sum("onlinetime"), produced_.onlinetime) << "online time lost or counted twice";
    EXPECT_EQ(sum("ad"), produced_.ad) << "promotion increments lost or counted twice";
  }
}

}  // namespace
