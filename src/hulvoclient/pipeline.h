#pragma once

// The invoke handler of the account-service client: runs around every call.
// It counts calls in progress (and the peak), moves the client information of
// OpDataX into the call context, reports slow calls on standard output, and
// re-initialises the connection after the failures that mean it is gone:
// "service stopped" (the whole text), or a text containing "connection
// refused" or "The Client is already closed".
//
// Every attempt holds the read side of the lock for its whole duration;
// re-initialisation holds the write side, including the pause after a failed
// one, so it starts only when no call is in progress.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hprose/client.h"
#include "hulvoclient/option.h"
#include "hulvoclient/rw_lock.h"
#include "utils/status.h"

namespace hulvoclient {

// Whether a call's failure asks for a new connection.
bool NeedsReinit(std::string_view error);

// The slow-call line, "[<method>] hulvo call times exceeds <limit> seconds\n".
std::string SlowCallLine(std::string_view method, int64_t slowLimit);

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
  // One try under the read side; *generation receives the connection
  // generation the try ran on.
  utils::Result<hprose::Value> Attempt(const std::string& name, const hprose::List& args, hprose::Context& ctx,
                                       const hprose::InvokeNext& next, uint64_t* generation);

  std::shared_ptr<const Option> option_;
  Reinit reinit_;
  const std::chrono::milliseconds retry_interval_;  // read once, at creation
  std::atomic<int64_t> cur_{0};
  std::atomic<int64_t> max_{0};
  // Counts successful re-initialisations: a call that failed on an older
  // connection than the current one tries again without dialling once more.
  std::atomic<uint64_t> generation_{0};
  RwLock rmu_;
};

}  // namespace hulvoclient
