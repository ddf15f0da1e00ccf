#pragma once

// The service's metrics and health endpoint: one owner of the Prometheus
// registry and its families, of the HTTP listener that serves them and of
// the hooks that count.
//
//   GET /metrics  the registry in the Prometheus text format
//   GET /healthz  200 "ok" while every running member's loop turns
//   GET /readyz   200 "ok" once every member has its assignment and both
//                 databases and the account service answered lately; 503
//                 with the reasons otherwise
//
// Start listens and installs the hooks (database handles, account-service
// calls, configuration reloads); KafkaObserver() goes into the runner's
// options. The lifecycle starts it before the members and stops it after
// them. Counting only happens while it runs: without it every hook is a
// null check.
//
// "Answered" means that the peer gave an answer of its own, whatever it
// said: a statement or call that failed as unavailable or with an unknown
// outcome (no answer, or the connection broke) does not count, a server's
// error does. Every statement and call touches its peer's time; a peer that
// has been quiet for `ping_after` is asked by a pinger of its own (a
// `SELECT 1` through the pool, the account service's `Test` call), so that
// readiness also holds while no message comes. The readiness check itself
// only reads those times: it never waits for a peer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kafka/observer.h"
#include "utils/status.h"

namespace db {
class Database;
}

namespace metrics {

struct ServiceOptions {
  // "host:port"; the host may be empty (every interface), an address or a
  // name; port 0 takes a free port (port()).
  std::string listen;
  // Members the runner is asked to start; readiness waits for each.
  int64_t members = 0;
  // The subscribed topics (full names): their counters exist from the start.
  std::vector<std::string> topics;
  // The databases by their configuration names ("db", "maindb"); a null
  // handle is left out.
  std::vector<std::pair<std::string, db::Database*>> databases;
  // Whether the account service (hulvoclient's instance) is a peer.
  bool account_service = true;
  // Whether the configuration centre is a peer (its up and last answer are
  // shown; readiness does not wait for it: the service runs on the
  // configuration it has).
  bool config_centre = true;

  std::chrono::milliseconds statistics_interval{5000};
  // A peer that answered within this is ready.
  std::chrono::milliseconds answered_within{5000};
  // A peer quiet this long is pinged.
  std::chrono::milliseconds ping_after{1000};
  // A member whose loop has not turned for this long is unhealthy.
  std::chrono::milliseconds stalled_after{60000};
  // A topic whose lag in this process was above its value of this long ago
  // at every statistics since is logged as growing (once, until it falls).
  std::chrono::milliseconds lag_growth_window{60000};
};

// "host:port" as the listener takes it ("a.b.c.d:port", "[v6]:port" or the
// bare port for every interface); an error naming the text when it is not
// one.
utils::Result<std::string> ListeningPorts(const std::string& listen);

class Service {
 public:
  struct State;
  struct Server;

  // Listens and installs the hooks; the error says why it cannot listen.
  static utils::Result<std::unique_ptr<Service>> Start(const ServiceOptions& options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // For kafka::Options::observer.
  std::shared_ptr<kafka::Observer> KafkaObserver() const;
  // Counts a batch run again in place, by its reason's name; safe from any
  // thread, and usable after Stop (it holds what it counts).
  std::function<void(std::string_view reason)> BatchRetries() const;
  // The port it listens on.
  int port() const { return port_; }

  // Removes the hooks, stops the pingers and the listener. False when a ping
  // was still running at `deadline` (its thread is left; it holds what it
  // uses, but the process should not run its destructors).
  bool Stop(std::chrono::steady_clock::time_point deadline);

  // What /readyz and /healthz answer: empty when fine, else the reasons.
  std::string NotReady() const;
  std::string NotHealthy() const;

 private:
  Service() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace metrics
