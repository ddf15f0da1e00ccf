#pragma once

// What the runner tells an observer (the service's metrics) about its
// members and messages. Every call is made on the runner's own threads and
// must be quick: counting, never waiting.
//
// A message's outcome is told once, when its result is final (never for a
// run that is tried again); each handler run, retried ones included, is
// timed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kafka/handler.h"
#include "kafka/notification.h"
#include "utils/status.h"

namespace kafka {

// How a message ended, as counted.
enum class Outcome {
  kApplied,    // handled without error and marked
  kSkipped,    // passed over: no handler takes it, nothing to do, or its input is bad
  kFailed,     // given up after a failure of another kind
  kDuplicate,  // found already applied by the applied-message record
};

// The outcome of a final result (one for which WantsRetry is false). An
// error decides by its kind: bad input (InvalidArgument, NotFound) is
// skipped, anything else (an unknown outcome not repeated, Internal,
// Unknown) failed.
inline Outcome OutcomeOf(const HandlerResult& r) {
  if (!r.error.ok()) {
    const utils::Code c = r.error.code();
    return c == utils::Code::kInvalidArgument || c == utils::Code::kNotFound ? Outcome::kSkipped : Outcome::kFailed;
  }
  if (r.duplicate) return Outcome::kDuplicate;
  return r.commit ? Outcome::kApplied : Outcome::kSkipped;
}

// The counters of one topic, looked up once per message.
class TopicMeter {
 public:
  virtual ~TopicMeter() = default;
  // A final result, and how long the handler ran for it.
  virtual void Done(Outcome o, std::chrono::nanoseconds handler_time) = 0;
  // A run that is tried again, with the kind of its failure.
  virtual void Retried(utils::Code reason, std::chrono::nanoseconds handler_time) = 0;
  // A message of a topic no handler takes, passed over without a run.
  virtual void PassedOver() = 0;
};

// One member's events, on its loop thread.
class MemberObserver {
 public:
  virtual ~MemberObserver() = default;
  // The member is running (its client was made and its loop started).
  virtual void Started() = 0;
  // Once per turn of the loop (at least every poll interval while it runs).
  virtual void Polled() = 0;
  // An assignment was taken; `held` is what the member holds now.
  virtual void Assigned(const PartitionsByTopic& held) = 0;
  // Partitions were given up (revoked or lost).
  virtual void GaveUp(const PartitionsByTopic& given) = 0;
  // A commit of the partition succeeded with position `committed`.
  virtual void Committed(const std::string& topic, int32_t partition, int64_t committed) = 0;
  // The client's statistics (JSON text, as librdkafka writes it).
  virtual void Statistics(std::string_view json) = 0;
  // The member began (true) or ended (false) holding up its partitions or
  // its group (Options::stall_after); calls of one member come in pairs,
  // and a member may be in two such episodes at once.
  virtual void Stalled(bool) {}
  // The member has stopped.
  virtual void Stopped() = 0;

  // How a rebalance went for the member.
  enum class Rebalance {
    kAssigned,  // partitions taken
    kRevoked,   // partitions given up in order
    kLost,      // partitions lost (the member was thrown out of the group)
    kFailed,    // an assignment the client could not take
  };
  virtual void Rebalanced(Rebalance) {}
  // An error the client reported (its error callback, a failed commit), by
  // the client's name of its code (`_TRANSPORT`, `REBALANCE_IN_PROGRESS`).
  virtual void ClientError(std::string_view /*code*/) {}
};

// What one member's dead-letter writer counts (see kafka/dead_letter.h),
// called under the writer's lock: counting only.
class DeadLetterMeter {
 public:
  virtual ~DeadLetterMeter() = default;
  // A copy acknowledged by the broker: the whole message, or cut to fit.
  virtual void Written(bool cut) = 0;
  // A message passed over without a copy: every form of it was refused for
  // a reason that does not change.
  virtual void Dropped() = 0;
  // A write that failed (tried again, or in a smaller form).
  virtual void Failed() = 0;
  // Copies now waiting for their acknowledgement.
  virtual void Waiting(size_t n) = 0;
  // The writer's writes fail since `since` (the first failure of those still
  // pending), the latest with `why`; an empty `why`: none fails any more.
  virtual void Failing(std::chrono::steady_clock::time_point since, std::string_view why) = 0;
};

class Observer {
 public:
  virtual ~Observer() = default;
  // The meter of a topic by its full name; never null, and alive as long as
  // the observer. Called for every message: must be cheap.
  virtual TopicMeter* Topic(std::string_view topic) = 0;
  // A new member's observer (called when its client is made).
  virtual std::shared_ptr<MemberObserver> NewMember() = 0;
  // How often the client should report its statistics; 0: never.
  virtual std::chrono::milliseconds StatisticsInterval() const = 0;
  // A new member's dead-letter meter for the topic it writes to; null:
  // nothing is counted.
  virtual std::shared_ptr<DeadLetterMeter> NewDeadLetter(std::string_view topic) { return nullptr; }
  // A run of the batch handler (Options::batch_handler): the messages it
  // was given and how long it took. Each message of it is also counted as
  // its topic's (TopicMeter), with the batch's time as its handler time.
  virtual void Batch(size_t /*messages*/, std::chrono::nanoseconds /*took*/) {}
  // The messages a batch finished (those not ran, retried or waiting are
  // not yet): for each, the time from its arrival at the member (the loop
  // thread taking it from the client) to the end of the batch.
  virtual void BatchFinished(std::span<const std::chrono::nanoseconds> /*since_arrival*/) {}
};

}  // namespace kafka
