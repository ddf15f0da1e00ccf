// The consume path alone: the service's consumer-group runner and router fed
// messages of a topic that no handler takes (each message is received, routed
// on the runner's loop thread, found unrouted and passed over there), so
// nothing but Kafka, the runner and the router is measured.
//
//   bench_consume_path -b BROKERS -t TOPIC -n MESSAGES [--members N] [--workers N]
//   bench_consume_path --lines
//
// The topic must already hold MESSAGES messages. Prints one line:
//   consume-path messages=N seconds=S msgs_per_sec=R
// timed from the first message routed (the first fetch's answer) to the last,
// over all N messages: joining the group comes before the first fetch and is
// not counted. One member by default: a second one joining makes the group
// rebalance mid-stream (the cluster may hold that for half a minute) after
// the first has fetched ahead, so neither span would be the consume path's.
//
// --lines reads standard input (for example kcat's output, one line per
// message) and prints the same span for it:
//   lines=N seconds=S per_sec=R
// from the first line's arrival to the last.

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
  std::fprintf(stderr,
               "usage: bench_consume_path -b BROKERS -t TOPIC -n MESSAGES [--members N] [--workers N]\n"
               "       bench_consume_path --lines\n");
  return 2;
}

// The span of the lines on standard input, from the first's arrival to the
// last's (read in large blocks: the reading costs next to nothing).
int TimeLines() {
  static char buf[1 << 16];
  long long lines = 0;
  Clock::time_point first{}, last{};
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) {
    const auto at = Clock::now();
    long long in_block = 0;
    for (size_t i = 0; i < n; ++i) in_block += buf[i] == '\n';
    if (in_block == 0) continue;
    if (lines == 0) first = at;
    lines += in_block;
    last = at;
  }
  const double seconds = std::chrono::duration<double>(last - first).count();
  if (lines < 2 || seconds <= 0) {
    std::fprintf(stderr, "bench_consume_path: %lld lines on standard input, no span to time\n", lines);
    return 1;
  }
  std::printf("lines=%lld seconds=%.3f per_sec=%.0f\n", lines, seconds, static_cast<double>(lines) / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--lines") return TimeLines();
  std::string brokers, topic;
  long long want = 0;
  int members = 1, workers = 16;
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
  auto now_ns = [] { return Clock::now().time_since_epoch().count(); };
  // As the service runs it: the runner asks the router's predicate for each
  // message on its loop thread and passes the unrouted ones over there; the
  // count is taken where the decision is made.
  kafka::Options options;
  options.routes = [&, routes = router.AsRoutes()](std::string_view t) {
    int64_t expected = 0;
    first_ns.compare_exchange_strong(expected, now_ns());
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
  // The first message's time stands for the first fetch's answer; the span
  // holds every message after it.
  const double seconds = static_cast<double>(last_ns.load() - first_ns.load()) / 1e9;
  std::printf("consume-path messages=%lld seconds=%.3f msgs_per_sec=%.0f\n", want, seconds,
              static_cast<double>(want) / seconds);
  return 0;
}
