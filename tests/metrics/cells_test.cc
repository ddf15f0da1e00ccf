// The sharded counters and histograms against prometheus-cpp's own: the same
// observations must give the same scrape text, and adds from many threads
// at once must all be counted.

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics/cells.h"

namespace {

using std::chrono::nanoseconds;

const std::vector<double> kBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

std::string Text(std::vector<prometheus::MetricFamily> families) {
  return prometheus::TextSerializer().Serialize(families);
}

TEST(ShardedCellsTest, ScrapeTextIsPrometheusCppsForTheSameObservations) {
  // On and beside every bound, zero, below zero (a clock that stepped back
  // counts as zero, as prometheus-cpp puts it in the first bucket), far past
  // the last bound, and times that are not whole microseconds.
  std::vector<int64_t> times{0, -5, 1, 499'999, 500'000, 500'001, 1'000'000, 2'499'999, 2'500'000, 10'000'000'000,
                             10'000'000'001, 3'600'000'000'000, 123'456'789, 7};
  for (double b : kBounds) {
    const auto ns = static_cast<int64_t>(b * 1e9);
    times.insert(times.end(), {ns - 1, ns, ns + 1});
  }

  prometheus::Registry registry;
  auto& theirs_h = prometheus::BuildHistogram().Name("t_seconds").Help("h").Register(registry);
  auto& theirs_c = prometheus::BuildCounter().Name("t_total").Help("c").Register(registry);
  metrics::ShardedFamily<metrics::ShardedHistogram> ours_h("t_seconds", "h", prometheus::MetricType::Histogram);
  metrics::ShardedFamily<metrics::ShardedCounter> ours_c("t_total", "c", prometheus::MetricType::Counter);

  for (const char* topic : {"login", "enterexit"}) {
    auto& th = theirs_h.Add({{"topic", topic}, {"b", "x"}}, kBounds);
    auto& oh = ours_h.Add({{"topic", topic}, {"b", "x"}}, kBounds);
    auto& tc = theirs_c.Add({{"topic", topic}});
    auto& oc = ours_c.Add({{"topic", topic}});
    for (int64_t t : times) {
      th.Observe(static_cast<double>(std::max<int64_t>(0, t)) / 1e9);
      oh.Observe(nanoseconds(t));
      tc.Increment();
      oc.Increment();
    }
  }
  std::vector<prometheus::MetricFamily> ours;
  // The registry shows counters before histograms.
  ours_c.CollectInto(ours);
  ours_h.CollectInto(ours);
  const std::string theirs = Text(registry.Collect());
  const std::string mine = Text(ours);
  // The sums may differ in the last digits (nanoseconds added as integers
  // against seconds added as doubles); every other line is the same.
  auto without_sums = [](const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (line.find("_sum{") == std::string::npos) out += line + "\n";
      at = end + 1;
    }
    return out;
  };
  EXPECT_EQ(without_sums(mine), without_sums(theirs));
  EXPECT_NE(mine.find("t_seconds_count{b=\"x\",topic=\"login\"} " + std::to_string(times.size())), std::string::npos)
      << mine;
  double expected_sum = 0;
  for (int64_t t : times) expected_sum += static_cast<double>(std::max<int64_t>(0, t)) / 1e9;
  EXPECT_NEAR(ours_h.Add({{"topic", "login"}, {"b", "x"}}, kBounds).Collect().histogram.sample_sum, expected_sum,
              1e-9 * expected_sum);
}

TEST(ShardedCellsTest, AFamilyWithoutSeriesShowsNothingAndASeriesIsMadeOnce) {
  metrics::ShardedFamily<metrics::ShardedCounter> f("n_total", "c", prometheus::MetricType::Counter);
  std::vector<prometheus::MetricFamily> out;
  f.CollectInto(out);
  EXPECT_TRUE(out.empty());
  auto& a = f.Add({{"k", "v"}});
  EXPECT_EQ(&a, &f.Add({{"k", "v"}}));
  EXPECT_NE(&a, &f.Add({{"k", "w"}}));
}

TEST(ShardedCellsTest, AddsFromManyThreadsAreAllCounted) {
  metrics::ShardedCounter counter;
  metrics::ShardedHistogram histogram(kBounds);
  constexpr int kThreads = 40;  // more than there are shards: threads share them
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.Increment();
        histogram.Observe(nanoseconds((t % 2) ? 1'000 : 20'000'000));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter.Value(), uint64_t{kThreads} * kEach);
  prometheus::ClientMetric m = histogram.Collect();
  EXPECT_EQ(m.histogram.sample_count, uint64_t{kThreads} * kEach);
  ASSERT_EQ(m.histogram.bucket.size(), kBounds.size() + 1);
  EXPECT_EQ(m.histogram.bucket[0].cumulative_count, uint64_t{kThreads / 2} * kEach);  // 1 us
  EXPECT_EQ(m.histogram.bucket[4].cumulative_count, uint64_t{kThreads / 2} * kEach);  // le 0.01
  EXPECT_EQ(m.histogram.bucket[5].cumulative_count, uint64_t{kThreads} * kEach);      // le 0.025
  EXPECT_DOUBLE_EQ(m.histogram.sample_sum, (kThreads / 2) * kEach * (1e-6 + 0.02));
}

}  // namespace
