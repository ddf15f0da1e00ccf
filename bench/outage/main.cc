// The account service stopped (SIGSTOP: its port still accepts, nothing
// answers) under a steady stream of which half comes from new users:
//
//   bench_account_outage [seconds-before] [seconds-stopped] [messages-per-second]
//                                                    (defaults: 10, 30, 200)
//
// One consumer-group member with 16 workers (the production default) runs
// the real router and handlers against a private MariaDB, the mock Kafka
// cluster and the account-service stand-in. The stream alternates a game exit
// of an existing user (which needs no account service) and a login of a new
// user (which does). Printed:
//   - the existing users' game exits applied per second before the stop and
//     while it lasts, and their ratio;
//   - the time from the stop to the client's Warn line (the service taken as
//     not answering);
//   - the time from the service's return to its Info line (answering again)
//     and to the first new user's row written after it;
//   - the time from the return until every message is committed, and the
//     game exits lost or applied twice (counted from the rows).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/router.h"
#include "db/database.h"
#include "db/pool.h"
#include "hulvoclient/instance.h"
#include "kafka/consumer.h"
#include "mock_cluster.h"
#include "sync_env.h"
#include "utils/format.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPartitions = 4;
constexpr uint64_t kExisting = 500000;
constexpr int kExistingUsers = 200;
constexpr uint64_t kFirstNew = 10000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t Scalar(const std::string& sql) {
  auto row = db::Obj()->SelectOne(sql);
  return row.ok() ? row->GetInt64("n") : -1;
}

int64_t ExitsApplied() {
  return Scalar(utils::Sprintf("SELECT COALESCE(SUM(rounds), 0) AS n FROM promotion.users WHERE id >= %d", kExisting));
}
int64_t NewRows() {
  return Scalar(utils::Sprintf("SELECT COUNT(*) AS n FROM promotion.users WHERE id >= %d AND id < %d", kFirstNew,
                               kExisting));
}

}  // namespace

int main(int argc, char** argv) {
  const double before_s = argc > 1 ? std::atof(argv[1]) : 10;
  const double stopped_s = argc > 2 ? std::atof(argv[2]) : 30;
  const double rate = argc > 3 ? std::atof(argv[3]) : 200;

  std::string why;
  coretest::Env* env = coretest::Env::Get(&why);
  if (env == nullptr) {
    std::fprintf(stderr, "peers cannot start: %s\n", why.c_str());
    return 2;
  }
  env->Reset();
  {
    std::string sql = "INSERT INTO promotion.users (id, lastgametime, lastlogintime) VALUES ";
    for (int i = 0; i < kExistingUsers; ++i) {
      if (i) sql += ",";
      sql += utils::Sprintf("(%d, '2024-05-01 00:00:00', '2024-05-01 00:00:00')", kExisting + i);
    }
    env->Exec({sql});
  }
  auto inst = hulvoclient::DefaultInstance();
  // Every new user has a profile: one canned answer (the row takes the id
  // of the message).
  const std::string profile = R"({"id":1,"gender":1,"city":9,"source":"bulk","appid":3,"channelid":20})";
  if (!env->stub().SetReply("UserInfoNoLoginData", utils::Sprintf("s%d\"%s\"", profile.size(), profile)).ok()) {
    std::fprintf(stderr, "the stand-in refused the canned profile\n");
    return 2;
  }

  testkafka::MockCluster cluster;
  for (const char* t : {"login", "enterexit"}) cluster.CreateTopic(t, kPartitions);
  auto ctx = kafka::NewContext();
  kafka::Config c;
  c.Brokers = {cluster.Bootstrap()};
  c.GroupID = "bench-account-outage";
  c.Topic = {"login", "enterexit"};
  kafka::Options o;
  o.connect_timeout = 5s;
  o.stop_timeout = 10s;
  app::Router router("", app::ServiceRoutes());
  auto consumer = kafka::RunNewConsumer(ctx, c, router.AsHandler(), 16, o);
  if (!consumer.ok()) {
    std::fprintf(stderr, "consumer: %s\n", consumer.status().message().c_str());
    return 2;
  }

  // The stream, paced; the producer's ends per topic and partition.
  std::map<std::string, std::vector<int64_t>> ends{{"login", std::vector<int64_t>(kPartitions)},
                                                   {"enterexit", std::vector<int64_t>(kPartitions)}};
  std::atomic<bool> producing{true};
  std::atomic<int64_t> exits_sent{0};
  std::mutex ends_mu;
  std::thread feed([&] {
    testkafka::Producer producer(cluster.Bootstrap());
    const auto gap = std::chrono::duration<double>(1.0 / rate);
    auto next = Clock::now();
    uint64_t new_user = kFirstNew;
    for (int64_t i = 0; producing; ++i) {
      std::string topic, value;
      uint64_t user;
      if (i % 2 == 0) {
        user = kExisting + static_cast<uint64_t>(i / 2 % kExistingUsers);
        topic = "enterexit";
        value = utils::Sprintf(R"({"userid":"%d","rounds":"1","exittime":"2024-05-01 12:00:00",)"
                               R"("regdate":"2021-01-01","gameid":"%d","ts":"1"})",
                               user, i);
        ++exits_sent;
      } else {
        user = new_user++;
        topic = "login";
        value = utils::Sprintf(R"({"userid":"%d","time":"2024-05-02 08:00:00","app_id":"3","channel_id":"20"})",
                               user);
      }
      const int32_t part = static_cast<int32_t>(user % kPartitions);
      producer.Send(topic, part, value, std::to_string(user));
      {
        std::lock_guard<std::mutex> l(ends_mu);
        ++ends[topic][part];
      }
      next += std::chrono::duration_cast<Clock::duration>(gap);
      std::this_thread::sleep_until(next);
    }
  });

  // Applied per second over a phase, from the rows.
  auto measure = [&](double seconds) {
    std::this_thread::sleep_for(1s);  // the phase's start settles
    const int64_t a = ExitsApplied();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds - 1));
    const int64_t b = ExitsApplied();
    return (b - a) / Seconds(Clock::now() - t0);
  };

  // Before: the group joins, then the steady rate.
  while (ExitsApplied() == 0) std::this_thread::sleep_for(100ms);
  const double rate_before = measure(before_s);

  const auto stop_at = Clock::now();
  if (!env->stub().Freeze()) {
    std::fprintf(stderr, "the stand-in did not stop\n");
    return 2;
  }
  double found_after = -1;
  std::thread watch([&] {
    while (inst->Answering() && Seconds(Clock::now() - stop_at) < stopped_s) std::this_thread::sleep_for(1ms);
    if (!inst->Answering()) found_after = Seconds(Clock::now() - stop_at);
  });
  const double rate_during = measure(stopped_s);
  watch.join();
  const int64_t rows_at_return = NewRows();

  const auto back_at = Clock::now();
  env->stub().Thaw();
  double answering_after = -1, first_row_after = -1;
  while (Seconds(Clock::now() - back_at) < 60) {
    if (answering_after < 0 && inst->Answering()) answering_after = Seconds(Clock::now() - back_at);
    if (first_row_after < 0 && NewRows() > rows_at_return) first_row_after = Seconds(Clock::now() - back_at);
    if (answering_after >= 0 && first_row_after >= 0) break;
    std::this_thread::sleep_for(5ms);
  }
  producing = false;
  feed.join();
  double lag0_after = -1;
  while (Seconds(Clock::now() - back_at) < 300) {
    bool all = true;
    {
      std::lock_guard<std::mutex> l(ends_mu);
      for (const auto& [topic, e] : ends) {
        auto got = testkafka::CommittedOffsets(cluster.Bootstrap(), c.GroupID, topic, kPartitions);
        for (int i = 0; i < kPartitions; ++i) all = all && (e[i] == 0 || got[i] >= e[i]);
      }
    }
    if (all) {
      lag0_after = Seconds(Clock::now() - back_at);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ctx->Cancel();
  (*consumer)->WaitStopped(20s);

  const int64_t applied = ExitsApplied();
  const int64_t sent = exits_sent.load();
  std::printf("stream: %.0f msg/s, half of them logins of new users; 16 workers\n", rate);
  std::printf("existing users' game exits applied: %.1f/s before, %.1f/s while the account service was stopped "
              "(ratio %.2f)\n",
              rate_before, rate_during, rate_before > 0 ? rate_during / rate_before : 0.0);
  std::printf("stop -> Warn line (not answering): %.2f s\n", found_after);
  std::printf("return -> Info line (answering again): %.2f s; -> first new user's row: %.2f s; -> every message "
              "committed: %.2f s\n",
              answering_after, first_row_after, lag0_after);
  std::printf("game exits: %ld sent, %ld applied (%s)\n", static_cast<long>(sent), static_cast<long>(applied),
              applied == sent ? "none lost, none twice" : "MISMATCH");
  std::printf("summary account_outage ratio=%.2f found_s=%.2f back_s=%.2f\n",
              rate_before > 0 ? rate_during / rate_before : 0.0, found_after, answering_after);
  return applied == sent ? 0 : 1;
}
