// The consume path alone: the service's consumer-group runner and router fed
// messages of a topic that no handler takes (each message is received, routed
// on the runner's loop thread, found unrouted and passed over there), so
// nothing but Kafka, the runner and the router is measured.
//
//   bench_consume_path -b BROKERS -t TOPIC -n MESSAGES [--members N] [--workers N]
//
// The topic must already hold MESSAGES messages. Prints one line:
//   consume-path messages=N seconds=S msgs_per_sec=R
// timed from the moment every member has routed a message to the last
// message, N being the messages routed in that time. A member that joins
// after another has started makes the group rebalance, and the cluster may
// hold that for up to half a minute: neither joining nor such a rebalance is
// counted. When one member reads the whole topic before another joins, the
// time runs from the first message (there was no rebalance to leave out).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/router.h"
#include "kafka/consumer.h"
#include "kafka/context.h"

namespace {

using Clock = std::chrono::steady_clock;

int Usage() {
  std::fprintf(stderr, "usage: bench_consume_path -b BROKERS -t TOPIC -n MESSAGES [--members N] [--workers N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string brokers, topic;
  long long want = 0;
  int members = 2, workers = 16;
  for (int i = 1; i < argc; i += 2) {  // each option takes one value
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) return Usage();
    if (a == "-b") brokers = v;
    else if (a == "-t") topic = v;
    else if (a == "-n") want = std::atoll(v);
    else if (a == "--members") members = std::atoi(v);
    else if (a == "--workers") workers = std::atoi(v);
    else return Usage();
  }
  if (brokers.empty() || topic.empty() || want <= 0) return Usage();

  kafka::Config config;
  config.Brokers = {brokers};
  config.GroupID = "bench-consume-path-" + std::to_string(::getpid());
  config.Topic = {topic};

  app::Router router("", app::ServiceRoutes());
  std::atomic<long long> seen{0};
  std::atomic<int64_t> first_ns{0}, last_ns{0};
  // The moment the last member routed its first message, and the count then.
  std::atomic<int> members_seen{0};
  std::atomic<int64_t> all_ns{0};
  std::atomic<long long> seen_at_all{0};
  auto now_ns = [] { return Clock::now().time_since_epoch().count(); };
  // As the service runs it: the runner asks the router's predicate for each
  // message on its loop thread and passes the unrouted ones over there; the
  // count is taken where the decision is made.
  kafka::Options options;
  options.routes = [&, routes = router.AsRoutes()](std::string_view t) {
    int64_t expected = 0;
    first_ns.compare_exchange_strong(expected, now_ns());
    // Each member routes on a loop thread of its own.
    thread_local bool member_seen = false;
    if (!member_seen) {
      member_seen = true;
      if (members_seen.fetch_add(1) + 1 == members) {
        seen_at_all.store(seen.load());
        all_ns.store(now_ns());
      }
    }
    bool r = routes(t);
    if (seen.fetch_add(1) + 1 == want) last_ns.store(now_ns());
    return r;
  };
  kafka::ConsumerHandler handler = router.AsHandler();

  auto ctx = kafka::NewContext();
  utils::Status st = kafka::RunMultiConsumer(ctx, config, handler, members, workers, options);
  if (!st.ok()) {
    std::fprintf(stderr, "bench_consume_path: %s\n", st.message().c_str());
    return 1;
  }
  auto deadline = Clock::now() + std::chrono::minutes(10);
  while (last_ns.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ctx->Cancel();
  ctx->WaitTasks(std::chrono::seconds(15));
  if (last_ns.load() == 0) {
    std::fprintf(stderr, "bench_consume_path: only %lld of %lld messages within 10 minutes\n", seen.load(), want);
    return 1;
  }
  // The members' start when all of them took part before the end.
  const bool all = all_ns.load() != 0 && all_ns.load() < last_ns.load();
  const int64_t from = all ? all_ns.load() : first_ns.load();
  const long long timed = all ? want - seen_at_all.load() : want;
  double seconds = static_cast<double>(last_ns.load() - from) / 1e9;
  std::printf("consume-path messages=%lld seconds=%.3f msgs_per_sec=%.0f\n", timed, seconds,
              static_cast<double>(timed) / seconds);
  return 0;
}
