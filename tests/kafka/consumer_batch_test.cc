// The runner with a batch handler against the mock cluster: every entry's
// result is handled as a message's own (marks, retries with their lines,
// waits, error lines, counts per message), entries not ran come again in
// their turn, a key's messages are finished in offset order and each once,
// and the batches are counted with their sizes and each message's time from
// its arrival to the end of its batch.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>

#include "consumer_fixture.h"

namespace consumer_test {
namespace {

// Counts what the runner tells: outcomes per message, retries, batches.
struct Counts {
  std::atomic<int> outcomes[4] = {};
  std::atomic<int> retried{0};
  std::atomic<int> batches{0}, entries{0}, largest{0}, finished{0};
  std::atomic<int64_t> arrival_ns{0};
  std::atomic<bool> negative{false};
};

class CountingMeter final : public kafka::TopicMeter {
 public:
  explicit CountingMeter(Counts* c) : c_(c) {}
  void Done(kafka::Outcome o, std::chrono::nanoseconds) override { ++c_->outcomes[static_cast<int>(o)]; }
  void Retried(utils::Code, std::chrono::nanoseconds) override { ++c_->retried; }
  void PassedOver() override {}

 private:
  Counts* c_;
};

class QuietMember final : public kafka::MemberObserver {
 public:
  void Started() override {}
  void Polled() override {}
  void Assigned(const kafka::PartitionsByTopic&) override {}
  void GaveUp(const kafka::PartitionsByTopic&) override {}
  void Committed(const std::string&, int32_t, int64_t) override {}
  void Statistics(std::string_view) override {}
  void Stopped() override {}
};

class CountingObserver final : public kafka::Observer {
 public:
  explicit CountingObserver(Counts* c) : c_(c), meter_(c) {}
  kafka::TopicMeter* Topic(std::string_view) override { return &meter_; }
  std::shared_ptr<kafka::MemberObserver> NewMember() override { return std::make_shared<QuietMember>(); }
  std::chrono::milliseconds StatisticsInterval() const override { return std::chrono::milliseconds(0); }
  void Batch(size_t n, std::chrono::nanoseconds) override {
    ++c_->batches;
    c_->entries += static_cast<int>(n);
    int m = c_->largest.load();
    while (static_cast<int>(n) > m && !c_->largest.compare_exchange_weak(m, static_cast<int>(n))) {
    }
  }
  void BatchFinished(std::span<const std::chrono::nanoseconds> since) override {
    c_->finished += static_cast<int>(since.size());
    for (auto d : since) {
      if (d.count() < 0) c_->negative = true;
      c_->arrival_ns += d.count();
    }
  }

 private:
  Counts* c_;
  CountingMeter meter_;
};

// Ready when the test's thread says so, a few milliseconds after it is made.
struct LaterWait : kafka::Wait {
  std::mutex mu;
  bool ready = false;
  std::function<void()> wake;
  void OnReady(std::function<void()> f) override {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!ready) {
        wake = std::move(f);
        return;
      }
    }
    f();
  }
  void Ready() {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> l(mu);
      ready = true;
      f = std::move(wake);
    }
    if (f) f();
  }
};

TEST_F(ConsumerTest, ABatchHandlersEntriesAreHandledAsMessagesEachOnceInKeyOrder) {
  constexpr int kPartitions = 3, kKeys = 12, kMessages = 300, kBatch = 16;
  cluster_.CreateTopic("batch", kPartitions);
  testkafka::Producer p(cluster_.Bootstrap());
  // What each message asks of the handler, by its value.
  std::map<std::pair<int32_t, int64_t>, std::string> kind;
  std::map<std::string, int> want;
  std::vector<int64_t> ends(kPartitions, 0);
  for (int i = 0; i < kMessages; ++i) {
    const int32_t part = i % kPartitions;
    std::string v = i % 10 == 3 ? "bad" : i % 10 == 5 ? "dup" : i % 10 == 7 ? "retry" : i % 17 == 0 ? "wait" : "ok";
    p.Send("batch", part, v, "k" + std::to_string(i % kKeys));
    kind[{part, ends[part]++}] = v;
    ++want[v];
  }

  Counts counts;
  std::mutex mu;
  std::map<std::pair<int32_t, int64_t>, int> presented, handled, finals;
  std::set<std::pair<int32_t, int64_t>> declined;  // left not ran once
  std::map<std::pair<int32_t, std::string>, std::vector<int64_t>> final_order;  // per lane
  std::vector<std::shared_ptr<LaterWait>> waits;
  std::atomic<bool> per_message{false};
  auto opts = testOptions();
  opts.observer = std::make_shared<CountingObserver>(&counts);
  opts.batch_size = kBatch;
  opts.batch_linger = 2ms;
  opts.batch_handler = [&](std::span<kafka::BatchEntry> entries) {
    std::lock_guard<std::mutex> l(mu);
    std::set<std::pair<int32_t, std::string>> open;  // lanes with an entry not finished in this batch
    for (kafka::BatchEntry& e : entries) {
      const kafka::Message& m = *e.message;
      const std::pair<int32_t, int64_t> id{m.Partition, m.Offset};
      const std::pair<int32_t, std::string> lane{m.Partition, std::string(m.Key.begin(), m.Key.end())};
      const int seen = presented[id]++;
      if (open.count(lane)) {
        // Behind an unfinished one of its lane: whatever it says, the
        // runner must bring it again.
        e.ran = seen % 2 == 0;
        e.result = ok();
        continue;
      }
      const std::string& k = kind[id];
      e.ran = true;
      const int tries = m.Offset % 4 == 1 && declined.insert(id).second ? -1 : handled[id]++;
      if (tries < 0) {
        e.ran = false;  // not handled in this batch
      } else if (k == "retry" && tries == 0) {
        e.result = kafka::HandlerResult{false, utils::Status::Unavailable("db down")};
      } else if (k == "wait" && tries == 0) {
        auto w = std::make_shared<LaterWait>();
        waits.push_back(w);
        e.result = kafka::WaitFor(w);
      } else if (k == "bad") {
        e.result = kafka::HandlerResult{false, utils::Status::InvalidArgument("bad input")};
      } else if (k == "dup") {
        e.result = ok();
        e.result.duplicate = true;
      } else {
        e.result = ok();
      }
      const bool final = e.ran && !kafka::WantsRetry(e.result) && !kafka::Waits(e.result);
      if (final) {
        ++finals[id];
        final_order[lane].push_back(m.Offset);
      } else {
        open.insert(lane);
      }
    }
  };
  std::atomic<bool> quit{false};
  std::thread waker([&] {
    while (!quit) {
      std::this_thread::sleep_for(5ms);
      std::vector<std::shared_ptr<LaterWait>> now;
      {
        std::lock_guard<std::mutex> l(mu);
        now.swap(waits);
      }
      for (auto& w : now) w->Ready();
    }
  });
  // Ended however the test ends.
  struct Join {
    std::atomic<bool>& quit;
    std::thread& t;
    ~Join() {
      quit = true;
      t.join();
    }
  } join{quit, waker};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-batch", "batch"), [&](const kafka::Message&) {
    per_message = true;
    return ok();
  }, 4, opts);
  ASSERT_TRUE(Eventually([&] { return counts.finished >= kMessages; }, 30s)) << counts.finished;
  ASSERT_TRUE(Eventually([&] { return committed("g-batch", "batch", kPartitions) == ends; }, 30s));
  stop(ctx, c);

  EXPECT_FALSE(per_message) << "the per-message handler ran beside the batch handler";
  std::lock_guard<std::mutex> l(mu);
  for (const auto& [id, v] : kind) EXPECT_EQ(finals[id], 1) << "partition " << id.first << " offset " << id.second;
  for (const auto& [lane, offsets] : final_order) {
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end())) << lane.second;
  }
  // Counted per message, as the per-message path counts them.
  EXPECT_EQ(counts.outcomes[static_cast<int>(kafka::Outcome::kApplied)], want["ok"] + want["retry"] + want["wait"]);
  EXPECT_EQ(counts.outcomes[static_cast<int>(kafka::Outcome::kSkipped)], want["bad"]);
  EXPECT_EQ(counts.outcomes[static_cast<int>(kafka::Outcome::kDuplicate)], want["dup"]);
  EXPECT_EQ(counts.outcomes[static_cast<int>(kafka::Outcome::kFailed)], 0);
  EXPECT_EQ(counts.retried, want["retry"]);
  EXPECT_EQ(counts.finished, kMessages);
  EXPECT_FALSE(counts.negative);
  EXPECT_GT(counts.arrival_ns, 0);
  int given = 0;
  for (const auto& [id, n] : presented) given += n;
  EXPECT_EQ(counts.entries, given);
  EXPECT_LE(counts.largest, kBatch);
  EXPECT_GT(counts.largest, 1) << "no batch held more than one message";
  // The lines of the per-message path: one error line per bad message, the
  // retrying and recovered lines in pairs, none for the messages not ran.
  EXPECT_EQ(static_cast<int>(out_.Lines("[ERROR] [batch] handler error: bad input, data: [98 97 100] (bad)").size()),
            want["bad"])
      << out_.Text();
  const size_t retrying = out_.Lines("[ERROR] [g-batch] handler retrying: batch db down").size();
  EXPECT_GE(retrying, 1u) << out_.Text();
  EXPECT_EQ(out_.Lines("[INFO] [g-batch] handler recovered: batch after").size(), retrying) << out_.Text();
  EXPECT_EQ(out_.Lines("handler error").size(), static_cast<size_t>(want["bad"])) << out_.Text();
}

// A batch handler that throws ends no process: the entries it had finished
// keep their results, the others end as a throwing handler's message does
// (the error line, passed over), and the partition's position moves past
// them with the next message marked.
TEST_F(ConsumerTest, ABatchHandlerThatThrowsKeepsWhatItFinishedAndPassesOverTheRest) {
  cluster_.CreateTopic("batch-throw", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  const std::vector<std::string> values{"a", "b", "boom", "c", "d"};
  for (size_t i = 0; i < values.size(); ++i) p.Send("batch-throw", 0, values[i], "k" + std::to_string(i));

  Counts counts;
  std::mutex mu;
  std::vector<std::string> applied;
  auto opts = testOptions();
  opts.observer = std::make_shared<CountingObserver>(&counts);
  opts.batch_size = 8;
  // One worker lingering long: the five messages come in one batch (or in
  // as few as the client hands them over in).
  opts.batch_linger = 200ms;
  opts.batch_handler = [&](std::span<kafka::BatchEntry> entries) {
    std::lock_guard<std::mutex> l(mu);
    for (kafka::BatchEntry& e : entries) {
      const std::string v(e.message->Value.begin(), e.message->Value.end());
      if (v == "boom") throw std::runtime_error("batch broke");
      applied.push_back(v);
      e.ran = true;
      e.result = ok();
    }
  };
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-batch-throw", "batch-throw"), [](const kafka::Message&) { return ok(); }, 1, opts);
  ASSERT_TRUE(Eventually([&] { return counts.finished >= 5; }, 30s)) << counts.finished;
  // Passed over, the failed ones are committed with the next one marked.
  p.Send("batch-throw", 0, "e", "k5");
  ASSERT_TRUE(Eventually([&] { return committed("g-batch-throw", "batch-throw", 1) == std::vector<int64_t>{6}; }));
  stop(ctx, c);
  EXPECT_EQ(counts.finished, 6);
  EXPECT_EQ(out_.Lines("[ERROR] [batch-throw] handler error: batch broke, data: [98 111 111 109] (boom)").size(), 1u)
      << out_.Text();
  std::lock_guard<std::mutex> l(mu);
  // What the handler finished before the throw counts as applied; every
  // other entry of the throwing batch failed once, with the line.
  const int thrown_with = static_cast<int>(out_.Lines("handler error: batch broke").size());
  EXPECT_EQ(counts.outcomes[static_cast<int>(kafka::Outcome::kApplied)], static_cast<int>(applied.size()));
  EXPECT_EQ(counts.outcomes[static_cast<int>(kafka::Outcome::kFailed)], thrown_with);
  EXPECT_EQ(static_cast<int>(applied.size()) + thrown_with, 6);
  EXPECT_EQ(std::count(applied.begin(), applied.end(), "a"), 1);
}

}  // namespace
}  // namespace consumer_test
