#include "app/lifecycle.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <thread>

#include "app/applied.h"
#include "app/store.h"
#include "app/throughput.h"
#include "cfg/data.h"
#include "kafka/consumer.h"
#include "xlog/xlog.h"

namespace app {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGQUIT, SIGTERM, SIGINT}) sigaddset(&set, sig);
  return set;
}

int clampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Start() {
  auto d = cfg::Data();
  if (!d || !d->Kafka) {
    xlog::Error("cannot start: the configuration has no kafka section");
    std::exit(EXIT_FAILURE);
  }
  ConsumptionSettings s;
  s.TopicPrefix = d->TopicPrefix;
  s.Kafka = d->Kafka;
  s.ConsumerCount = d->ConsumerCount;
  s.WorkerCount = d->WorkerCount;
  s.ExactlyOnce = d->ExactlyOnce;
  start(s);
}

void start(const ConsumptionSettings& settings, const LifecycleOptions& given) {
  BlockStopSignals();
  xlog::Infof("topic_prefix: %s, consumer_count: %d, worker_count: %d", settings.TopicPrefix,
              settings.ConsumerCount, settings.WorkerCount);
  LifecycleOptions options = given;
  std::shared_ptr<applied::Pruner> pruner;
  if (settings.ExactlyOnce) {
    auto on = store::DefaultDB() ? applied::Enable(*store::DefaultDB(), &options.kafka)
                                 : utils::Result<std::shared_ptr<applied::Pruner>>(
                                       utils::Status::Error("exactly_once is on, but there is no db section"));
    if (!on.ok()) {
      xlog::Error(on.status().message());
      std::exit(EXIT_FAILURE);
    }
    pruner = std::move(on).value();
  }
  auto ctx = kafka::NewContext();
  // The consumption thread may still be creating a member when the stop
  // comes; it is not waited for, the members it started are (stopMonitor).
  std::thread([ctx, settings, options] {
    utils::Status st = runConsumers(ctx, settings, options);
    if (!st.ok()) xlog::Error(st.message());
  }).detach();
  stopMonitor(ctx, options);
  if (pruner) pruner->Stop();
}

void stopMonitor(const kafka::ContextPtr& ctx) { stopMonitor(ctx, LifecycleOptions{}); }

void stopMonitor(const kafka::ContextPtr& ctx, const LifecycleOptions& options) {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGQUIT || sig == SIGTERM || sig == SIGINT) break;
    // SIGHUP: ignored; the same four stay registered for the next wait.
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  ctx->Cancel();
  // Each member bounds its own stop; a little more than that here.
  const auto bound = options.kafka.stop_timeout + std::chrono::seconds(2);
  if (!ctx->WaitTasks(bound)) {
    xlog::Error("consumers did not stop in time; uncommitted offsets will be consumed again");
  }
  std::this_thread::sleep_until(stopped_at + options.stop_pause);
  xlog::Info("service stop");
}

utils::Status RunConsumers(const kafka::ContextPtr& ctx) {
  auto d = cfg::Data();
  ConsumptionSettings s;
  s.TopicPrefix = d->TopicPrefix;
  s.Kafka = d->Kafka;
  s.ConsumerCount = d->ConsumerCount;
  s.WorkerCount = d->WorkerCount;
  return runConsumers(ctx, s);
}

utils::Status runConsumers(const kafka::ContextPtr& ctx, const ConsumptionSettings& settings,
                           const LifecycleOptions& options) {
  if (!settings.Kafka) return utils::Status::Error("the configuration has no kafka section");
  // The prefix is bound here: later changes of the configuration do not reach it.
  Router router(settings.TopicPrefix, options.routes);
  utils::Status st = kafka::RunMultiConsumer(ctx, *settings.Kafka, router.AsHandler(),
                                             clampToInt(settings.ConsumerCount),
                                             clampToInt(settings.WorkerCount), options.kafka);
  if (!st.ok()) return st;
  report(ctx, options.report_period);  // until the context ends
  return utils::Status::Ok();
}

}  // namespace app
