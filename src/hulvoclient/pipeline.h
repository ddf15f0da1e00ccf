#pragma once

// The invoke handler of the account-service client: runs around every call.
// It counts calls in progress (and the peak), moves the client information of
// OpDataX into the call context, reports slow calls on standard output, and
// keeps the service's state: answering, or not answering since a moment and
// for a reason.
//
// The decision is on the failure's kind: Unavailable (the connection broke
// or is closed, or the service answered "service stopped", which the
// pipeline turns into Unavailable) means the service is not answering on
// this connection; anything else (a call time-out, a connection lost after
// the request was written, the service's own errors) goes back to the caller
// as it is.
//
// While the service is not answering, calls fail at once with Unavailable
// and the cause, and one thread of the pipeline's own redials: a new
// connection, then a probe on it that the service must answer (a service
// whose host accepts connections but whose process does not run would
// otherwise look back), at once and then after pauses from 100 ms doubling
// up to retry_interval. The service is answering again once a probe is
// answered. The transport tells of a broken connection as it finds it (a
// read or write error, or a heartbeat that found the service silent), so
// the state changes without waiting for a call. One Warn line when the
// service stops answering (its address and the cause) and one Info line
// when it answers again (and after how long).
//
// A call that failed on a connection that is no longer the current one
// repeats at once on the newer one; a call that got "service stopped" waits
// for the outcome of the next redial and repeats on its connection. Both at
// most retry_count times (at least once), so a service that accepts
// connections but keeps answering "service stopped" cannot hold a call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hprose/client.h"
#include "hulvoclient/option.h"
#include "utils/mutex.h"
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
  // What the pipeline does to the transport. Each may be empty.
  struct Transport {
    std::string address;                 // "IP:Port", for the lines
    std::function<utils::Status()> redial;  // a new connection (the transport's Init)
    std::function<utils::Status()> probe;   // one probe on it, answered or failed in bounded time
    std::function<void()> close;         // closes the current connection
  };

  CallPipeline(std::shared_ptr<const Option> option, Transport transport);
  // Stop.
  ~CallPipeline();
  CallPipeline(const CallPipeline&) = delete;
  CallPipeline& operator=(const CallPipeline&) = delete;

  utils::Result<hprose::Value> Invoke(const std::string& name, const hprose::List& args, hprose::Context& ctx,
                                      const hprose::InvokeNext& next);

  // The transport's current connection broke with `cause` (its OnBroken).
  void Broken(const utils::Status& cause) EXCLUDES(mu_);

  // Ends the redialing (its thread is joined); calls fail at once from now on
  // when the service is not answering.
  void Stop() EXCLUDES(mu_);

  // Whether the service is answering, as far as the pipeline knows.
  bool Answering() const;

  int64_t Concurrent() const { return cur_.load(std::memory_order_relaxed); }
  int64_t MaxConcurrent() const { return max_.load(std::memory_order_relaxed); }

  // Repeats allowed on newer connections within one call: RetryCount, at
  // least 1.
  int64_t MaxReopenedRepeats() const;

 private:
  using Clock = std::chrono::steady_clock;
  // The call, with its repeats on new connections.
  utils::Result<hprose::Value> Run(const std::string& name, const hprose::List& args, hprose::Context& ctx,
                                   const hprose::InvokeNext& next) EXCLUDES(mu_);
  // One try; *generation receives the connection generation it ran on.
  utils::Result<hprose::Value> Attempt(const std::string& name, const hprose::List& args, hprose::Context& ctx,
                                       const hprose::InvokeNext& next, uint64_t* generation);
  // The service stopped answering on connection `generation` (nothing when
  // that is not the current one or it is known already).
  void DownLocked(uint64_t generation, const utils::Status& cause) REQUIRES(mu_);
  // The failure of a call while the service is not answering.
  utils::Status DownFailureLocked() const REQUIRES(mu_);
  void Redial() EXCLUDES(mu_);

  std::shared_ptr<const Option> option_;
  Transport transport_;
  const std::chrono::milliseconds retry_interval_;  // read once, at creation
  std::atomic<int64_t> cur_{0};
  std::atomic<int64_t> max_{0};

  mutable utils::Mutex mu_;  // guards the fields below; never held while dialling or calling
  utils::CondVar changed_;  // the redialer waits here for work, callers for its outcome
  // Counts the connections the service answered on: a call that failed on
  // an older one than the current one tries again at once.
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> answering_{true};
  uint64_t attempts_ GUARDED_BY(mu_) = 0;  // redials finished, answered or not
  utils::Status cause_ GUARDED_BY(mu_);    // why the service is not answering (the latest failure)
  Clock::time_point down_since_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread redialer_;
};

}  // namespace hulvoclient
