// One consumer-group member of the runner in a process of its own, so that
// tests can kill it, stop it and start it again.
//
//   kafka_member_probe BOOTSTRAP GROUP TOPIC INSTANCE_ID SESSION_MS [STRATEGY [HANDLER_MS [MAX_POLL_MS]]]
//
// INSTANCE_ID "-": a dynamic member. STRATEGY: the assignment strategy
// (default cooperative-sticky); HANDLER_MS: how long each message takes
// (default 0); MAX_POLL_MS: max.poll.interval.ms, which also bounds the wait
// for the answer to a join (default the runner's). Writes "handled P O MS" (MS: the wall clock in milliseconds)
// for every message it finishes on standard output, unbuffered, between the
// runner's own lines (its rebalances among them).
// SIGTERM stops it as the service stops (its positions committed, the group
// left unless the member is static).

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kafka/consumer.h"

namespace {

void Say(const std::string& line) { (void)!write(STDOUT_FILENO, line.data(), line.size()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 9) {
    std::fprintf(stderr, "usage: %s BOOTSTRAP GROUP TOPIC INSTANCE_ID SESSION_MS [STRATEGY [HANDLER_MS [MAX_POLL_MS]]]\n",
                 argv[0]);
    return 2;
  }
  // A test that ends without stopping its probe (a crash, an abort) takes it
  // along: an orphan would go on joining a group whose cluster is gone.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;  // gone already
  const std::string strategy = argc > 6 ? argv[6] : "cooperative-sticky";
  const auto handler_time = std::chrono::milliseconds(argc > 7 ? std::atoi(argv[7]) : 0);
  const std::string heartbeat = std::to_string(std::max(100, std::atoi(argv[5]) / 10));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  kafka::Config c;
  c.Brokers = {argv[1]};
  c.GroupID = argv[2];
  c.Topic = {argv[3]};
  if (std::strcmp(argv[4], "-") != 0) c.InstanceID = argv[4];
  c.Properties = {{"partition.assignment.strategy", strategy}};
  kafka::Options o;
  o.connect_timeout = std::chrono::seconds(5);
  o.stop_timeout = std::chrono::seconds(5);
  o.settings = {{"session.timeout.ms", argv[5]}, {"heartbeat.interval.ms", heartbeat}};
  if (argc > 8) o.settings["max.poll.interval.ms"] = argv[8];
  auto ctx = kafka::NewContext();
  auto r = kafka::RunNewConsumer(ctx, c, [handler_time](const kafka::Message& m) {
    if (handler_time.count() > 0) std::this_thread::sleep_for(handler_time);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    Say("handled " + std::to_string(m.Partition) + " " + std::to_string(m.Offset) + " " + std::to_string(ms) + "\n");
    return kafka::HandlerResult{true, utils::Status::Ok()};
  }, 4, o);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.status().message().c_str());
    return 1;
  }
  int sig = 0;
  while (sigwait(&set, &sig) != 0 || sig != SIGTERM) {
  }
  ctx->Cancel();
  const bool stopped = (*r)->WaitStopped(std::chrono::seconds(10));
  // The member's threads may still be on their way out: end without
  // destructors under them.
  std::fflush(nullptr);
  _exit(stopped ? 0 : 1);
}
