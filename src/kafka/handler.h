#pragma once

// The contract between the topic handlers, the router and the runner.

#include <functional>
#include <memory>
#include <span>

#include "kafka/message.h"
#include "utils/status.h"

namespace kafka {

// What a handler gives for one message.
//   commit: true marks the message's offset as consumed; false passes it over
//           (it is committed anyway once a later message of its partition is
//           marked).
//   error:  when not ok, the runner logs it with the message; it does not change
//           what `commit` means, so a result may carry both.
// A transient error (utils::IsTransient: a peer was unavailable, or it rolled
// the work back) overrides both: the message is neither marked nor passed
// over but handled again, in its turn, after a pause. So is an error of kind
// UnknownOutcome when `repeatable` says a second run of the message is
// harmless (its effect is recorded with it, or it only sets values).
//   duplicate: the message was found applied before (the applied-message
//           record holds it), so this run changed nothing; with commit true
//           and no error. Only counted (as a duplicate instead of applied);
//           it changes nothing of what the runner does with the message.
//   wait:  set, the message cannot go on before something it asked a peer
//           for has come (see Wait): the runner neither marks nor passes it
//           over, holds no worker for it, and hands it to the handler again,
//           in its turn, once `wait` is ready; the rest of the result is not
//           looked at. The later messages of its lane wait behind it. A stop
//           or a revoke drops it unfinished, as it drops a message waiting
//           for a retry: the next reader of the partition gets it. Only a
//           handler called where WaitsAllowed() holds may give one.
struct Wait;
struct HandlerResult {
  bool commit = false;
  utils::Status error;
  bool repeatable = false;
  bool duplicate = false;
  std::shared_ptr<Wait> wait = nullptr;
};

// What a waiting message waits for: an answer of a peer on its way, or its
// failure (either way the message is handled again, and the handler finds
// which it was).
struct Wait {
  virtual ~Wait() = default;
  // Has `ready` called once when the answer or the failure has come: at
  // once, on this thread, when it has already; otherwise on whichever
  // thread brings it. `ready` is quick and takes no lock a caller of
  // OnReady may hold.
  virtual void OnReady(std::function<void()> ready) = 0;
};

// Whether the handler's caller on this thread parks a message whose result
// waits (the runner's workers do, while they run a handler). Elsewhere a
// handler finishes what it asked for on its own thread.
namespace detail {
inline thread_local bool waits_allowed = false;
}  // namespace detail
inline bool WaitsAllowed() { return detail::waits_allowed; }

// Allows waits on this thread while it lives.
class AllowWaits {
 public:
  AllowWaits() : saved_(detail::waits_allowed) { detail::waits_allowed = true; }
  ~AllowWaits() { detail::waits_allowed = saved_; }
  AllowWaits(const AllowWaits&) = delete;
  AllowWaits& operator=(const AllowWaits&) = delete;

 private:
  bool saved_;
};

// Whether the message waits for an answer before it is handled again.
inline bool Waits(const HandlerResult& r) { return r.wait != nullptr; }

// The result of a message that waits for `wait`.
inline HandlerResult WaitFor(std::shared_ptr<Wait> wait) {
  HandlerResult r;
  r.wait = std::move(wait);
  return r;
}

// Whether the runner handles the message again, after a pause, instead of
// finishing it (a waiting one is not looked at this way).
inline bool WantsRetry(const HandlerResult& r) {
  return utils::IsTransient(r.error) || (r.repeatable && r.error.code() == utils::Code::kUnknownOutcome);
}

// Called on worker threads, many at once: must be safe for concurrent use.
using ConsumerHandler = std::function<HandlerResult(const Message&)>;

// One message of a batch and what the batch handler gave for it.
//   result: exactly what a ConsumerHandler would give for the message; the
//           runner handles it as it handles a ConsumerHandler's (marks,
//           retries, waits, logs, counting).
//   ran:    false, the message was not handled in this batch: it goes back
//           to the head of its lane, ready again at once (no back-off, no
//           attempt counted), ahead of the lane's later messages; `result`
//           is not looked at.
struct BatchEntry {
  const Message* message = nullptr;
  HandlerResult result;
  bool ran = false;
};

// Handles a batch of messages at once, setting each entry's result and
// `ran`. Called on a worker thread, many at once: must be safe for
// concurrent use. `entries` holds messages of many lanes; the entries of one
// lane are in lane order. The handler must not apply an entry of a lane
// after an entry of that lane it did not finish (not ran, a retry, a wait):
// the runner treats such later entries as not ran whatever they say. Waits
// are allowed as for a ConsumerHandler called by the runner (WaitsAllowed).
using BatchHandler = std::function<void(std::span<BatchEntry> entries)>;

}  // namespace kafka
