#pragma once

// The dead-letter series of the metrics endpoint, fed by each member's
// dead-letter writer (kafka::DeadLetterMeter), and what readiness says of
// writes that keep failing.
//
//   promotion_consumer_dead_letters_total{topic,outcome}  written | truncated | dropped
//   promotion_consumer_dead_letter_failed_writes_total{topic}
//   promotion_consumer_dead_letter_waiting{topic}

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kafka/observer.h"
#include "utils/mutex.h"

namespace metrics {

class DeadLetters {
 public:
  explicit DeadLetters(prometheus::Registry& registry);

  // A member's meter for its writes to `topic`; `keep` is held by the meter
  // (what the series live in).
  std::shared_ptr<kafka::DeadLetterMeter> NewMember(std::string_view topic, std::shared_ptr<void> keep);

  // One reason per dead-letter topic whose writes have failed for longer
  // than `after`: "dead-letter writes to TOPIC failing for N s: WHY".
  std::vector<std::string> Stuck(std::chrono::steady_clock::time_point now, std::chrono::milliseconds after) const;

  struct Member;

 private:
  prometheus::Family<prometheus::Counter>& copies_;
  prometheus::Family<prometheus::Counter>& failed_;
  prometheus::Family<prometheus::Gauge>& waiting_;
  mutable utils::Mutex mu_;
  std::vector<std::weak_ptr<Member>> members_ GUARDED_BY(mu_);
};

}  // namespace metrics
