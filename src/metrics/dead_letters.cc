/*
 * Turns the calls of dead-letter writers into Prometheus series and keeps the failure state that
 * readiness asks about. NewMember ties a meter to its topic's series, which members of one topic
 * share, and remembers the meter only weakly, so whoever holds the returned pointer decides how
 * long it lives. Outcome calls go straight to the counters, while the waiting count and the
 * failure text change under the member's own lock. Stuck takes `mu_` first and then each member's
 * `mu`.
 */
#include "metrics/dead_letters.h"

#include <algorithm>
#include <map>

#include "utils/format.h"

namespace metrics {

using Clock = std::chrono::steady_clock;

struct DeadLetters::Member final : kafka::DeadLetterMeter {
  std::string topic;
  // Released only after the destructor's body has run, so the gauge is still there for the last
  // Decrement.
  std::shared_ptr<void> keep;
  prometheus::Counter* written = nullptr;
  prometheus::Counter* truncated = nullptr;
  prometheus::Counter* dropped = nullptr;
  prometheus::Counter* failed = nullptr;
  prometheus::Gauge* waiting = nullptr;

  mutable utils::Mutex mu;
  size_t counted GUARDED_BY(mu) = 0;  // what this member added to `waiting`
  // Means something only while `why` is not empty.
  Clock::time_point since GUARDED_BY(mu);
  std::string why GUARDED_BY(mu);  // empty: nothing fails

  ~Member() override {
    // A member that goes takes its waiting writes out of the sum.
    utils::MutexLock lock(mu);
    waiting->Decrement(static_cast<double>(counted));
  }
  void Written(bool cut) override { (cut ? truncated : written)->Increment(); }
  void Dropped() override { dropped->Increment(); }
  void Failed() override { failed->Increment(); }
  void Waiting(size_t n) override {
    utils::MutexLock lock(mu);
    // `n` is this member's whole count, but the gauge sums all members of the topic, so only the
    // change is added: from 5 to 3 adds -2. Both are made double first, as an unsigned difference
    // would wrap.
    waiting->Increment(static_cast<double>(n) - static_cast<double>(counted));
    counted = n;
  }
  // An empty `w` ends the failure, since Stuck skips a member without a reason.
  void Failing(Clock::time_point s, std::string_view w) override {
    utils::MutexLock lock(mu);
    since = s;
    // A client's error text, kept short.
    why = std::string(w.substr(0, 256));
  }
};

DeadLetters::DeadLetters(prometheus::Registry& registry)
    : copies_(prometheus::BuildCounter()
                  .Name("promotion_consumer_dead_letters_total")
                  .Help("Messages given up on, by dead-letter topic and what became of their copy (written whole, "
                        "truncated to fit, dropped: refused for good and passed over)")
                  .Register(registry)),
      failed_(prometheus::BuildCounter()
                  .Name("promotion_consumer_dead_letter_failed_writes_total")
                  .Help("Dead-letter writes that failed (tried again, or in a smaller form), by topic")
                  .Register(registry)),
      waiting_(prometheus::BuildGauge()
                   .Name("promotion_consumer_dead_letter_waiting")
                   .Help("Dead-letter copies waiting for the broker's acknowledgement, by topic")
                   .Register(registry)) {}

std::shared_ptr<kafka::DeadLetterMeter> DeadLetters::NewMember(std::string_view topic, std::shared_ptr<void> keep) {
  auto m = std::make_shared<Member>();
  m->topic = std::string(topic);
  m->keep = std::move(keep);
  // Add returns the one series of these labels, made on the first call.
  m->written = &copies_.Add({{"topic", m->topic}, {"outcome", "written"}});
  m->truncated = &copies_.Add({{"topic", m->topic}, {"outcome", "truncated"}});
  m->dropped = &copies_.Add({{"topic", m->topic}, {"outcome", "dropped"}});
  m->failed = &failed_.Add({{"topic", m->topic}});
  m->waiting = &waiting_.Add({{"topic", m->topic}});
  utils::MutexLock lock(mu_);
  // Pruned at each registration, so members that came and went do not pile up.
  std::erase_if(members_, [](const std::weak_ptr<Member>& w) { return w.expired(); });
  members_.push_back(m);
  return m;
}

std::vector<std::string> DeadLetters::Stuck(Clock::time_point now, std::chrono::milliseconds after) const {
  // Per topic, the member failing the longest.
  std::map<std::string, std::pair<Clock::duration, std::string>> worst;
  {
    utils::MutexLock lock(mu_);
    for (const auto& w : members_) {
      // Declared before `ml`, so the mutex is released before `m`: if this is the last reference,
      // the destructor locks that same mutex.
      auto m = w.lock();
      if (!m) continue;
      utils::MutexLock ml(m->mu);
      if (m->why.empty() || now - m->since <= after) continue;
      // A new topic starts at zero duration. With `after` at 30 s, members failing for 40 s and 90
      // s leave the 90 s one and its reason.
      auto& [d, why] = worst[m->topic];
      if (now - m->since > d) {
        d = now - m->since;
        why = m->why;
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& [topic, w] : worst) {
    out.push_back(utils::Sprintf("dead-letter writes to %s failing for %d s: %s", topic,
                                 std::chrono::duration_cast<std::chrono::seconds>(w.first).count(), w.second));
  }
  return out;
}

}  // namespace metrics
