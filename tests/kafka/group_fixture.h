#pragma once

// Fixture of the group tests with several members: members in this process
// that record what they handle and hold, a member in a process of its own
// (the probe), and a steady stream of messages.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <set>

#include "../app/child_process.h"
#include "consumer_fixture.h"
#include "kafka/observer.h"

namespace consumer_test {

using Clock = std::chrono::steady_clock;

inline constexpr int kPartitions = 6;

// What one in-process member did: when it handled a message, and the
// partitions it gave up. Shared with the member's observer and handler, so
// that a member whose stop has not finished when its test ends still has it.
struct Trace {
  std::mutex mu;
  std::vector<Clock::time_point> handled;
  std::set<int32_t> held;
  int gave_up = 0;   // partitions given up
  int assigned = 0;  // assignments taken (a rebalance, even one that moves nothing)
  int stalled = 0;   // Stalled(true) less Stalled(false)
  int stalls = 0;    // Stalled(true)
};

class NoMeter final : public kafka::TopicMeter {
 public:
  void Done(kafka::Outcome, std::chrono::nanoseconds) override {}
  void Retried(utils::Code, std::chrono::nanoseconds) override {}
  void PassedOver() override {}
};

using TracePtr = std::shared_ptr<Trace>;

class TraceMember final : public kafka::MemberObserver {
 public:
  explicit TraceMember(TracePtr t) : t_(std::move(t)) {}
  void Started() override {}
  void Polled() override {}
  void Assigned(const kafka::PartitionsByTopic& held) override {
    std::lock_guard<std::mutex> l(t_->mu);
    ++t_->assigned;
    t_->held.clear();
    for (const auto& [topic, ps] : held) t_->held.insert(ps.begin(), ps.end());
  }
  void GaveUp(const kafka::PartitionsByTopic& given) override {
    std::lock_guard<std::mutex> l(t_->mu);
    for (const auto& [topic, ps] : given) {
      for (int32_t p : ps) t_->held.erase(p);
      t_->gave_up += static_cast<int>(ps.size());
    }
  }
  void Committed(const std::string&, int32_t, int64_t) override {}
  void Statistics(std::string_view) override {}
  void Stalled(bool on) override {
    std::lock_guard<std::mutex> l(t_->mu);
    t_->stalled += on ? 1 : -1;
    if (on) ++t_->stalls;
  }
  void Stopped() override {}

 private:
  TracePtr t_;
};

class TraceObserver final : public kafka::Observer {
 public:
  explicit TraceObserver(TracePtr t) : t_(std::move(t)) {}
  kafka::TopicMeter* Topic(std::string_view) override { return &meter_; }
  std::shared_ptr<kafka::MemberObserver> NewMember() override { return std::make_shared<TraceMember>(t_); }
  std::chrono::milliseconds StatisticsInterval() const override { return std::chrono::milliseconds(0); }

 private:
  TracePtr t_;
  NoMeter meter_;
};

// The longest time between two messages the member handled after `from`.
inline std::chrono::milliseconds longestGap(Trace& t, Clock::time_point from, Clock::time_point to) {
  std::lock_guard<std::mutex> l(t.mu);
  Clock::time_point last = from;
  Clock::duration gap{0};
  for (auto at : t.handled) {
    if (at < from || at > to) continue;
    gap = std::max(gap, at - last);
    last = at;
  }
  gap = std::max(gap, to - last);
  return std::chrono::duration_cast<std::chrono::milliseconds>(gap);
}

// What the in-process members handled, per message; shared with their
// handlers, like a member's trace.
struct Ledger {
  std::mutex mu;
  std::map<std::pair<int32_t, int64_t>, int> seen;  // in-process handlings per message
};

class CooperativeTest : public ConsumerTest {
 protected:
  void SetUp() override {
    cluster_.CreateTopic(kTopic, kPartitions);
    producer_ = std::make_unique<testkafka::Producer>(cluster_.Bootstrap());
  }
  // Whatever a test did or where it failed, its members stop before the
  // cluster and the producer go, and their threads are done with the test's
  // objects.
  void TearDown() override {
    for (auto& [ctx, c] : members_) ctx->Cancel();
    for (auto& [ctx, c] : members_) {
      if (c) {
        EXPECT_TRUE(c->WaitStopped(20s)) << "a member did not stop";
      }
    }
    stopProducing();
  }

  // Messages go out continuously, about 100 a second over the partitions.
  void startProducing() {
    producing_ = true;
    sender_ = std::thread([this] {
      int i = 0;
      while (producing_) {
        const int32_t p = i % kPartitions;
        producer_->Send(kTopic, p, std::to_string(i), "user-" + std::to_string(i % 50));
        {
          std::lock_guard<std::mutex> l(mu_);
          ++sent_[p];
        }
        ++i;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void stopProducing() {
    producing_ = false;
    if (sender_.joinable()) sender_.join();
  }

  // An in-process member, with its own context so that it stops alone.
  kafka::ConsumerPtr member(const kafka::ContextPtr& ctx, const TracePtr& t, const std::string& group,
                            const std::string& strategy = "cooperative-sticky",
                            std::chrono::milliseconds stall_after = 30s,
                            const std::map<std::string, std::string>& settings = {}) {
    kafka::Config c = config(group, kTopic);
    c.Properties = {{"partition.assignment.strategy", strategy}};
    auto o = testOptions();
    for (const auto& [k, v] : settings) o.settings[k] = v;
    o.observer = std::make_shared<TraceObserver>(t);
    o.stall_after = stall_after;
    auto r = kafka::RunNewConsumer(ctx, c, [t, ledger = ledger_](const kafka::Message& m) {
      {
        std::lock_guard<std::mutex> l(t->mu);
        t->handled.push_back(Clock::now());
      }
      std::lock_guard<std::mutex> l(ledger->mu);
      ++ledger->seen[{m.Partition, m.Offset}];
      return ok();
    }, 4, o);
    EXPECT_TRUE(r.ok()) << r.status().message();
    members_.emplace_back(ctx, r.ok() ? *r : nullptr);
    return r.ok() ? *r : nullptr;
  }

  // A member in a process of its own; max_poll_ms > 0 sets its
  // max.poll.interval.ms.
  std::unique_ptr<testproc::ChildProcess> probe(const std::string& group, const std::string& instance,
                                                int session_ms, const std::string& strategy = "cooperative-sticky",
                                                int max_poll_ms = 0) {
    std::vector<std::string> args{cluster_.Bootstrap(), group, kTopic, instance, std::to_string(session_ms), strategy};
    if (max_poll_ms > 0) {
      args.push_back("0");
      args.push_back(std::to_string(max_poll_ms));
    }
    return std::make_unique<testproc::ChildProcess>(PROBE_PATH, args);
  }

  // What the probe holds, as its last rebalance line says.
  static std::set<int32_t> probeHeld(const testproc::ChildProcess& c) {
    std::set<int32_t> out;
    const std::string text = c.Out();
    const size_t line = text.rfind("kafka consumer rebalance: &{");
    if (line == std::string::npos) return out;
    const size_t end = text.find('\n', line);
    const std::string l = text.substr(line, end == std::string::npos ? std::string::npos : end - line);
    const size_t held = l.rfind("map[");
    if (held == std::string::npos) return out;
    const size_t open = l.find('[', held + 4);
    const size_t close = open == std::string::npos ? open : l.find(']', open);
    if (close == std::string::npos) return out;
    std::istringstream in(l.substr(open + 1, close - open - 1));
    for (int32_t p; in >> p;) out.insert(p);
    return out;
  }

  // Messages the probe handled, by partition and offset.
  static std::map<std::pair<int32_t, int64_t>, int> probeHandled(const testproc::ChildProcess& c) {
    std::map<std::pair<int32_t, int64_t>, int> out;
    std::istringstream in(c.Out());
    std::string line;
    while (std::getline(in, line)) {
      int32_t p = -1;
      long long o = -1;
      if (std::sscanf(line.c_str(), "handled %d %lld", &p, &o) == 2) ++out[{p, o}];
    }
    return out;
  }

  size_t probeCount(const testproc::ChildProcess& c) {
    return static_cast<size_t>(testproc::ChildProcess::Count(c.Out(), "handled "));
  }

  int64_t sentTotal() {
    std::lock_guard<std::mutex> l(mu_);
    int64_t n = 0;
    for (const auto& [p, k] : sent_) n += k;
    return n;
  }

  static constexpr const char* kTopic = "coop";
  std::unique_ptr<testkafka::Producer> producer_;
  std::atomic<bool> producing_{false};
  std::thread sender_;
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
  // The ledger's lock guards sent_ too; seen_ is the ledger's record.
  std::mutex& mu_ = ledger_->mu;
  std::map<int32_t, int64_t> sent_;  // messages sent per partition
  std::map<std::pair<int32_t, int64_t>, int>& seen_ = ledger_->seen;
  // Every in-process member started, stopped at the end of the test.
  std::vector<std::pair<kafka::ContextPtr, kafka::ConsumerPtr>> members_;
};

}  // namespace consumer_test
