#include "app/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/applied.h"
#include "app/batch.h"
#include "app/store.h"
#include "app/throughput.h"
#include "cfg/data.h"
#include "db/database.h"
#include "kafka/consumer.h"
#include "utils/mutex.h"
#include "utils/thread_name.h"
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

using Clock = std::chrono::steady_clock;

// The threads that have run a handler and have not ended yet. A thread counts
// from its first handler call until it has really ended (the count drops in a
// thread-local destructor, after the runner's own work on it), so a worker
// that the runner leaves behind past the stop stays counted, whatever the
// runner does with its threads. Never destroyed: such a thread may end while
// the process exits.
class HandlerThreads {
 public:
  static HandlerThreads& Get() {
    static auto* threads = new HandlerThreads;
    return *threads;
  }

  // Counts the calling thread, once.
  void Enter() { thread_local Mark mark(*this); }

  // True when no such thread is left by the deadline.
  bool WaitNone(Clock::time_point deadline) EXCLUDES(mu_) {
    utils::MutexLock l(mu_);
    return cv_.WaitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return live_ == 0; });
  }

 private:
  struct Mark {
    explicit Mark(HandlerThreads& t) : threads(t) {
      utils::MutexLock l(threads.mu_);
      ++threads.live_;
    }
    ~Mark() {
      utils::MutexLock l(threads.mu_);
      if (--threads.live_ == 0) threads.cv_.NotifyAll();
    }
    HandlerThreads& threads;
  };

  utils::Mutex mu_;
  utils::CondVar cv_;
  int live_ GUARDED_BY(mu_) = 0;
};

// Whether the consumption task has returned; shared with it.
struct ConsumptionTask {
  utils::Mutex mu;
  utils::CondVar cv;
  bool done GUARDED_BY(mu) = false;

  void Finish() EXCLUDES(mu) {
    utils::MutexLock l(mu);
    done = true;
    cv.NotifyAll();
  }
  bool WaitDone(Clock::time_point deadline) EXCLUDES(mu) {
    utils::MutexLock l(mu);
    return cv.WaitUntil(mu, deadline, [this]() REQUIRES(mu) { return done; });
  }
};

// stopMonitor's steps. After the members' stop, and before "service stop",
// `rest_ended` is asked (with the time it may wait until) whether everything
// else has ended too; the result is true when all did.
bool watchStop(const kafka::ContextPtr& ctx, const LifecycleOptions& options,
               const std::function<bool(Clock::time_point)>& rest_ended) {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGQUIT || sig == SIGTERM || sig == SIGINT) break;
    // SIGHUP: ignored; the same four stay registered for the next wait.
  }
  const auto stopped_at = Clock::now();
  ctx->Cancel();
  // Each member bounds its own stop; a little more than that here.
  const auto bound = options.kafka.stop_timeout + std::chrono::seconds(2);
  bool ended = ctx->WaitTasks(bound);
  if (!ended) {
    xlog::Error("consumers did not stop in time; uncommitted offsets will be consumed again");
  }
  const auto pause_end = stopped_at + options.stop_pause;
  // What the members' stop joined has ended by now; the rest gets until the
  // end of the pause (at least a moment).
  if (ended && rest_ended) ended = rest_ended(std::max(pause_end, Clock::now() + std::chrono::milliseconds(200)));
  std::this_thread::sleep_until(pause_end);
  xlog::Info("service stop");
  return ended;
}

// For a stop whose workers did not all end: a transaction one of them still
// has open would keep its locks on the server until the server notices that
// the session is dead (through a proxy, or with the host gone, long after
// this process has exited), and the next member would wait for them. Each is
// rolled back by ending its session from a fresh connection, within a
// moment.
void endOpenTransactions() {
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (db::Database* h : {store::DefaultDB(), store::MainDB()}) {
    if (h != nullptr && h->DB) h->DB->EndOpenTransactions(deadline);
  }
}

}  // namespace

void EndNow(int status) {
  std::fflush(nullptr);
  _exit(status);
}

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Start() {
  auto d = cfg::Data();
  if (!d || !d->Kafka) {
    xlog::Error("cannot start: the configuration has no kafka section");
    // The configuration and account-service clients are running: ending
    // without destructors keeps their tasks off destroyed objects.
    EndNow(EXIT_FAILURE);
  }
  ConsumptionSettings s;
  s.TopicPrefix = d->TopicPrefix;
  s.Kafka = d->Kafka;
  s.ConsumerCount = d->ConsumerCount;
  s.WorkerCount = d->WorkerCount;
  s.ExactlyOnce = d->ExactlyOnce;
  if (d->DB) {
    s.BatchSize = d->DB->BatchSize;
    s.BatchLinger = std::chrono::milliseconds(std::max<int64_t>(0, d->DB->BatchLingerMs));
  }
  if (d->Metrics) s.MetricsListen = d->Metrics->Listen;
  start(s);
}

void start(const ConsumptionSettings& settings, const LifecycleOptions& given) {
  BlockStopSignals();
  xlog::Infof("topic_prefix: %s, consumer_count: %d, worker_count: %d", settings.TopicPrefix,
              settings.ConsumerCount, settings.WorkerCount);
  if (utils::Status st = batch::CheckSettings(settings.BatchSize, settings.ExactlyOnce); !st.ok()) {
    xlog::Error(st.message());
    EndNow(EXIT_FAILURE);  // as for a missing kafka section
  }
  if (settings.BatchSize > 1) {
    xlog::Infof("batch: up to %d messages in one transaction, waiting at most %d ms for them", settings.BatchSize,
                static_cast<int64_t>(settings.BatchLinger.count()));
  }
  LifecycleOptions options = given;
  // The endpoint comes first and goes last: it counts what the members do.
  std::unique_ptr<metrics::Service> endpoint;
  if (!settings.MetricsListen.empty()) {
    metrics::ServiceOptions mo = options.metrics;
    mo.listen = settings.MetricsListen;
    mo.members = settings.ConsumerCount;
    if (settings.Kafka) mo.topics = settings.Kafka->Topic;
    mo.databases = {{"db", store::DefaultDB()}, {"maindb", store::MainDB()}};
    auto started = metrics::Service::Start(mo);
    if (!started.ok()) {
      xlog::Error(started.status().message());
      EndNow(EXIT_FAILURE);  // as for a missing kafka section
    }
    endpoint = std::move(started).value();
    const size_t colon = settings.MetricsListen.rfind(':');
    xlog::Infof("metrics: serving /metrics, /healthz and /readyz on %s:%d",
                settings.MetricsListen.substr(0, colon), endpoint->port());
    options.kafka.observer = endpoint->KafkaObserver();
    batch::SetRetryObserver(
        [count = endpoint->BatchRetries()](batch::RetryReason reason) { count(batch::ReasonName(reason)); });
  }
  std::shared_ptr<applied::Pruner> pruner;
  if (settings.ExactlyOnce) {
    auto on = store::DefaultDB() ? applied::Enable(*store::DefaultDB(), &options.kafka)
                                 : utils::Result<std::shared_ptr<applied::Pruner>>(
                                       utils::Status::Error("exactly_once is on, but there is no db section"));
    if (!on.ok()) {
      xlog::Error(on.status().message());
      EndNow(EXIT_FAILURE);  // as for a missing kafka section
    }
    pruner = std::move(on).value();
  }
  auto ctx = kafka::NewContext();
  auto task = std::make_shared<ConsumptionTask>();
  // The consumption thread may still be creating a member when the stop
  // comes: it is waited for only as long as the members are.
  std::thread consumption([ctx, settings, options, task] {
    utils::NameThisThread("consumption");
    utils::Status st = runConsumers(ctx, settings, options);
    if (!st.ok()) xlog::Error(st.message());
    task->Finish();
  });
  const bool ended = watchStop(ctx, options, [&task](Clock::time_point until) {
    return task->WaitDone(until) && HandlerThreads::Get().WaitNone(until);
  });
  if (!ended) {
    endOpenTransactions();
    // Something still runs: exit must not destroy what it uses. The
    // consumption thread, ended or not, is left to the process's end.
    consumption.detach();
    EndNow(0);
  }
  consumption.join();
  if (pruner) pruner->Stop();
  batch::SetRetryObserver(nullptr);
  // A readiness ping still waiting for its peer leaves its thread running.
  if (endpoint && !endpoint->Stop(Clock::now() + std::chrono::seconds(2))) EndNow(0);
}

bool stopMonitor(const kafka::ContextPtr& ctx) { return stopMonitor(ctx, LifecycleOptions{}); }

bool stopMonitor(const kafka::ContextPtr& ctx, const LifecycleOptions& options) {
  return watchStop(ctx, options, nullptr);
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
  if (utils::Status st = batch::CheckSettings(settings.BatchSize, settings.ExactlyOnce); !st.ok()) return st;
  // The prefix is bound here: later changes of the configuration do not reach it.
  Router router(settings.TopicPrefix, options.routes);
  kafka::ConsumerHandler routed = router.AsHandler();
  kafka::ConsumerHandler handler = [routed](const kafka::Message& m) {
    HandlerThreads::Get().Enter();  // the stop knows this thread until it ends
    return routed(m);
  };
  // Messages of topics without a handler are passed over by the runner itself.
  kafka::Options kafkaOptions = options.kafka;
  if (!kafkaOptions.routes) kafkaOptions.routes = router.AsRoutes();
  // No handler of this service reads a message's headers (the dead-letter
  // writer gets them whatever this says).
  kafkaOptions.handler_headers = false;
  // Static membership: the process's own id from its environment (one per
  // process, which a shared configuration cannot give) over the
  // configuration's.
  kafka::Config kafkaConfig = *settings.Kafka;
  if (const char* id = std::getenv("PROMOTION_CONSUMER_INSTANCE_ID"); id && *id) kafkaConfig.InstanceID = id;
  // The batch path: the same router for what it does not fold.
  if (settings.BatchSize > 1 && !kafkaOptions.batch_handler) {
    kafkaOptions.batch_size = clampToInt(settings.BatchSize);
    kafkaOptions.batch_linger = settings.BatchLinger;
    kafka::BatchHandler folded = batch::MakeHandler(router, settings.TopicPrefix, options.routes);
    kafkaOptions.batch_handler = [folded](std::span<kafka::BatchEntry> entries) {
      HandlerThreads::Get().Enter();
      folded(entries);
    };
  }
  utils::Status st = kafka::RunMultiConsumer(ctx, kafkaConfig, std::move(handler),
                                             clampToInt(settings.ConsumerCount),
                                             clampToInt(settings.WorkerCount), kafkaOptions);
  if (!st.ok()) return st;
  report(ctx, options.report_period);  // until the context ends
  return utils::Status::Ok();
}

}  // namespace app
