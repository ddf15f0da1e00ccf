#pragma once

// The invoke handler of the account-service client: runs around every call.
// It counts calls in progress (and the peak), moves the client information of
// OpDataX into the call context, reports slow calls on standard output, and
// re-initialises the connection after the failures that mean it is gone.
//
// The decision is on the failure's kind: Unavailable (the connection is
// closed, a dial failed, or the service answered "service stopped", which
// the pipeline turns into Unavailable) asks for a new connection; anything
// else (a time-out, a connection lost after the request was written, the
// service's own errors) goes back to the caller as it is.
//
// One re-initialisation runs at a time and no lock is held while it dials:
// calls that fail meanwhile wait for its outcome (on a condition, holding
// nothing another call needs) and then try again or fail with Unavailable.
// After a failed re-initialisation, calls within retry_interval fail at once
// with that failure's Unavailable instead of dialling again, so an outage
// costs each call about one connect attempt at most, never a sleep.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hprose/client.h"
#include "hulvoclient/option.h"
#include "utils/status.h"

namespace hulvoclient {

// The account service's answer when it is shutting down: it served nothing.
inline constexpr std::string_view kServiceStopped = "service stopped";

// The failure of one call as the pipeline sees it: the service's "service
// stopped" answer becomes Unavailable (same text); everything else keeps its
// kind.
utils::Status Classify(const utils::Status& failure);

// Whether a call's failure (after Classify) asks for a new connection.
bool NeedsReinit(const utils::Status& failure);

// The slow-call line, "[<method>] hulvo call times exceeds <limit> seconds\n".
std::string SlowCallLine(std::string_view method, int64_t slowLimit);

// Hears of every call through the pipeline (the service's metrics), once
// per call with its final result: called on the caller's thread, so it must
// be quick and safe for concurrent use.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void Call(const std::string& method, std::chrono::steady_clock::duration took,
                    const utils::Status& result) = 0;
};

// Sets (or, with null, removes) the observer of every pipeline's calls. An
// observer once set stays alive until the process ends, so a call running
// while it is replaced never uses a destroyed one.
void SetCallObserver(std::shared_ptr<CallObserver> observer);

class CallPipeline {
 public:
  // reinit dials a new connection (the transport's Init).
  using Reinit = std::function<utils::Status()>;

  CallPipeline(std::shared_ptr<const Option> option, Reinit reinit);

  utils::Result<hprose::Value> Invoke(const std::string& name, const hprose::List& args, hprose::Context& ctx,
                                      const hprose::InvokeNext& next);

  int64_t Concurrent() const { return cur_.load(std::memory_order_relaxed); }
  int64_t MaxConcurrent() const { return max_.load(std::memory_order_relaxed); }

  // Repeats allowed after successful re-initialisations within one call, so
  // that a peer that accepts connections but keeps answering "service
  // stopped" cannot hold a call forever: RetryCount, at least 1.
  int64_t MaxReopenedRepeats() const;

 private:
  // The call, with its repeats on new connections.
  utils::Result<hprose::Value> Run(const std::string& name, const hprose::List& args, hprose::Context& ctx,
                                   const hprose::InvokeNext& next);
  // One try; *generation receives the connection generation it ran on.
  utils::Result<hprose::Value> Attempt(const std::string& name, const hprose::List& args, hprose::Context& ctx,
                                       const hprose::InvokeNext& next, uint64_t* generation);
  // After a failure that asks for a new connection, seen on `generation`:
  // ok when a newer connection is there to try (opened by this call or by
  // another), else the Unavailable failure to return.
  utils::Status Reopen(uint64_t generation);

  std::shared_ptr<const Option> option_;
  Reinit reinit_;
  const std::chrono::milliseconds retry_interval_;  // read once, at creation
  std::atomic<int64_t> cur_{0};
  std::atomic<int64_t> max_{0};

  std::mutex mu_;  // guards the fields below; never held while dialling
  std::condition_variable reopened_;
  // Counts successful re-initialisations: a call that failed on an older
  // connection than the current one tries again without dialling once more.
  std::atomic<uint64_t> generation_{0};
  bool reopening_ = false;          // a re-initialisation is dialling
  uint64_t attempts_ = 0;           // re-initialisations finished, failed or not
  utils::Status last_failure_;      // of the last failed one; ok after a success
  std::chrono::steady_clock::time_point failed_at_;
};

}  // namespace hulvoclient
