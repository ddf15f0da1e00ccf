#pragma once

// Fixture of the runner tests: a mock cluster per test, the runner's log
// captured, and small helpers.

#include "kafka/consumer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mock_cluster.h"

namespace consumer_test {

using namespace std::chrono_literals;
using testkafka::Eventually;

inline constexpr int64_t kNoOffset = -1001;

// Short group time-outs so that the mock cluster settles quickly.
inline kafka::Options testOptions() {
  kafka::Options o;
  o.connect_timeout = 2s;
  o.stop_timeout = 5s;
  o.settings = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
  return o;
}

inline kafka::HandlerResult ok(bool commit = true) { return kafka::HandlerResult{commit, utils::Status::Ok()}; }

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts handlers running at once and the most seen.
class InFlight {
 public:
  void Enter() {
    int now = ++cur_;
    int m = max_.load();
    while (now > m && !max_.compare_exchange_weak(m, now)) {
    }
  }
  void Leave() { --cur_; }
  int Current() const { return cur_; }
  int Max() const { return max_; }

 private:
  std::atomic<int> cur_{0};
  std::atomic<int> max_{0};
};

class ConsumerTest : public ::testing::Test {
 protected:
  kafka::Config config(const std::string& group, const std::string& topic) {
    kafka::Config c;
    c.Brokers = {cluster_.Bootstrap()};
    c.GroupID = group;
    c.Topic = {topic};
    return c;
  }
  std::vector<int64_t> committed(const std::string& group, const std::string& topic, int partitions) {
    return testkafka::CommittedOffsets(cluster_.Bootstrap(), group, topic, partitions);
  }
  kafka::ConsumerPtr start(const kafka::ContextPtr& ctx, const kafka::Config& c, kafka::ConsumerHandler h,
                           int workers, const kafka::Options& options = testOptions()) {
    auto r = kafka::RunNewConsumer(ctx, c, std::move(h), workers, options);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : nullptr;
  }
  void stop(const kafka::ContextPtr& ctx, const kafka::ConsumerPtr& c) {
    ctx->Cancel();
    if (c) {
      EXPECT_TRUE(c->WaitStopped(10s));
    }
  }

  testkafka::StdoutCapture out_;
  testkafka::MockCluster cluster_;
};

}  // namespace consumer_test
