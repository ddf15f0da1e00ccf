#pragma once

// The life of the service after start-up: Start brings up consumption and
// waits for a stop signal; the stop lets every group member finish its
// in-flight messages, commit and leave the group before "service stop".
//
// Nothing may use an object after exit has destroyed it. So Start returns only
// when everything it started has ended: every member stopped in time, the
// consumption task returned and no thread that ran a handler is left. When
// any of them is still running after "service stop" (a handler that hangs
// past the members' stop time, a member still being created), the process
// ends there with status 0 without running destructors (EndNow).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/router.h"
#include "kafka/client.h"
#include "kafka/config.h"
#include "kafka/context.h"
#include "metrics/service.h"
#include "utils/status.h"

namespace app {

// Blocks SIGHUP, SIGQUIT, SIGTERM and SIGINT in the calling thread and every
// thread it starts afterwards, so that only stopMonitor takes them. main calls
// it before anything starts a thread.
void BlockStopSignals();

// Logs the consumption settings, starts the metrics endpoint when
// metrics.listen is set (a listener that cannot start ends the process with
// a failure status and an ERROR line), starts consumption on a thread of its
// own and returns when the service has stopped (see above); the endpoint
// stops after the members. Reads the current
// configuration once; without a kafka section the process ends with a failure
// status.
void Start();

// Waits for SIGQUIT, SIGTERM or SIGINT (SIGHUP is ignored), cancels the
// service context, waits for the members' stop (bounded) and at least one
// second in all, then logs "service stop". True when every member stopped in
// time.
bool stopMonitor(const kafka::ContextPtr& ctx);

// Starts the members with the router as their handler, then the throughput
// report; returns when the context ends, or at once with the error when a
// member cannot be started (no report then).
utils::Status RunConsumers(const kafka::ContextPtr& ctx);

// Ends the process at once with `status`, without running destructors or exit
// handlers: for when a task that is still running may use what they would
// destroy. Standard output and error are flushed first (the service log and
// the runner's log write each line at once).
[[noreturn]] void EndNow(int status);

// ---- The same with the configuration given, for tests ----

// What consumption is started with, taken from the configuration record once.
struct ConsumptionSettings {
  std::string TopicPrefix;
  std::shared_ptr<const kafka::Config> Kafka;
  int64_t ConsumerCount = 0;
  int64_t WorkerCount = 0;
  // Game exits and promotion increments recorded with their effect
  // (app/applied.h); checked at start.
  bool ExactlyOnce = false;
  // Messages applied together in one read and one transaction (db.batch_size;
  // 1 or less: each on its own) and how long a batch waits for more
  // (db.batch_linger_ms). Above 1 it needs ExactlyOnce: refused otherwise.
  int64_t BatchSize = 0;
  std::chrono::milliseconds BatchLinger{5};
  // "host:port" of the metrics and health endpoint; empty: none, nothing
  // counted.
  std::string MetricsListen;
};

struct LifecycleOptions {
  RoutingTable routes = ServiceRoutes();
  kafka::Options kafka;
  std::chrono::milliseconds report_period = std::chrono::seconds(60);
  // The least time from the stop signal to "service stop".
  std::chrono::milliseconds stop_pause = std::chrono::seconds(1);
  // The endpoint's knobs (intervals, peers); the listen address, the
  // members, the topics and the databases come from the settings.
  metrics::ServiceOptions metrics;
};

void start(const ConsumptionSettings& settings, const LifecycleOptions& options = {});
bool stopMonitor(const kafka::ContextPtr& ctx, const LifecycleOptions& options);
utils::Status runConsumers(const kafka::ContextPtr& ctx, const ConsumptionSettings& settings,
                           const LifecycleOptions& options = {});

}  // namespace app
