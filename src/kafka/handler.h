#pragma once

// The contract between the topic handlers, the router and the runner.

#include <functional>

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
struct HandlerResult {
  bool commit = false;
  utils::Status error;
  bool repeatable = false;
  bool duplicate = false;
};

// Whether the runner handles the message again instead of finishing it.
inline bool WantsRetry(const HandlerResult& r) {
  return utils::IsTransient(r.error) || (r.repeatable && r.error.code() == utils::Code::kUnknownOutcome);
}

// Called on worker threads, many at once: must be safe for concurrent use.
using ConsumerHandler = std::function<HandlerResult(const Message&)>;

}  // namespace kafka
