#pragma once

// The life of the service after start-up: Start brings up consumption and
// waits for a stop signal; the stop lets every group member finish its
// in-flight messages, commit and leave the group before "service stop".

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/router.h"
#include "kafka/client.h"
#include "kafka/config.h"
#include "kafka/context.h"
#include "utils/status.h"

namespace app {

// Blocks SIGHUP, SIGQUIT, SIGTERM and SIGINT in the calling thread and every
// thread it starts afterwards, so that only stopMonitor takes them. main calls
// it before anything starts a thread.
void BlockStopSignals();

// Logs the consumption settings, starts consumption on a thread of its own and
// returns when the service has stopped. Reads the current configuration once;
// without a kafka section the process ends with a failure status.
void Start();

// Waits for SIGQUIT, SIGTERM or SIGINT (SIGHUP is ignored), cancels the
// service context, waits for the members' stop (bounded) and at least one
// second in all, then logs "service stop".
void stopMonitor(const kafka::ContextPtr& ctx);

// Starts the members with the router as their handler, then the throughput
// report; returns when the context ends, or at once with the error when a
// member cannot be started (no report then).
utils::Status RunConsumers(const kafka::ContextPtr& ctx);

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
};

struct LifecycleOptions {
  RoutingTable routes = ServiceRoutes();
  kafka::Options kafka;
  std::chrono::milliseconds report_period = std::chrono::seconds(60);
  // The least time from the stop signal to "service stop".
  std::chrono::milliseconds stop_pause = std::chrono::seconds(1);
};

void start(const ConsumptionSettings& settings, const LifecycleOptions& options = {});
void stopMonitor(const kafka::ContextPtr& ctx, const LifecycleOptions& options);
utils::Status runConsumers(const kafka::ContextPtr& ctx, const ConsumptionSettings& settings,
                           const LifecycleOptions& options = {});

}  // namespace app
