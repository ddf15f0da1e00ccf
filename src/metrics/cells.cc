/*
 * Adds go to the shard of the calling thread, and reads walk through all shards to total them. A
 * histogram counts each time in a single bucket, so Observe touches two cells: the bucket and the
 * sum. Collect does the rest at scrape time, making the buckets cumulative and turning nanoseconds
 * back into seconds.
 */
#include "metrics/cells.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace metrics {

size_t ShardIndex() {
  static std::atomic<size_t> next{0};
  // The seventeenth thread to count gets shard 0 again and shares it.
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

uint64_t ShardedCounter::Value() const {
  uint64_t n = 0;
  for (const Cell& c : cells_) n += c.n.load(std::memory_order_relaxed);
  return n;
}

prometheus::ClientMetric ShardedCounter::Collect() const {
  prometheus::ClientMetric m;
  m.counter.value = static_cast<double>(Value());
  return m;
}

ShardedHistogram::ShardedHistogram(const std::vector<double>& bounds) : bounds_(bounds) {
  std::sort(bounds_.begin(), bounds_.end());
  for (double b : bounds_) bounds_ns_.push_back(static_cast<int64_t>(std::llround(b * 1e9)));
  // Per shard: a count per bound, the +Inf count and the sum.
  lines_per_shard_ = (bounds_.size() + 2 + 7) / 8;
  // With 14 bounds a shard needs (14 + 2 + 7) / 8 = 2 lines, so 32 lines in all.
  lines_ = std::make_unique<Line[]>(kShards * lines_per_shard_);
  for (size_t i = 0; i < kShards * lines_per_shard_; ++i) {
    for (auto& v : lines_[i].v) v.store(0, std::memory_order_relaxed);
  }
}

void ShardedHistogram::Observe(std::chrono::nanoseconds took) {
  // A negative time counts as 0; cast to unsigned it would ruin the sum.
  const int64_t ns = std::max<int64_t>(0, took.count());
  // The first bucket whose bound the time does not pass ("le").
  const size_t bucket =
      static_cast<size_t>(std::lower_bound(bounds_ns_.begin(), bounds_ns_.end(), ns) - bounds_ns_.begin());
  const size_t shard = ShardIndex();
  Cell(shard, bucket).fetch_add(1, std::memory_order_relaxed);
  Cell(shard, bounds_.size() + 1).fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

prometheus::ClientMetric ShardedHistogram::Collect() const {
  std::vector<uint64_t> counts(bounds_.size() + 1, 0);
  uint64_t sum_ns = 0;
  for (size_t s = 0; s < kShards; ++s) {
    for (size_t i = 0; i < counts.size(); ++i) counts[i] += Cell(s, i).load(std::memory_order_relaxed);
    sum_ns += Cell(s, bounds_.size() + 1).load(std::memory_order_relaxed);
  }
  prometheus::ClientMetric m;
  uint64_t cumulative = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    // Counts of 2, 0 and 1 become 2, 2 and 3; the last is also the sample count.
    cumulative += counts[i];
    prometheus::ClientMetric::Bucket b;
    b.cumulative_count = cumulative;
    b.upper_bound = i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back(b);
  }
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = static_cast<double>(sum_ns) / 1e9;
  return m;
}

}  // namespace metrics
