#pragma once

// Counters and latency histograms for what every message and every statement
// counts. prometheus-cpp's Histogram takes a mutex for each observation and
// its Counter adds with a compare-and-swap loop on one double, so 32 workers
// that each observe every statement all write the same cache lines, one at a
// time. Here each thread adds into a shard of its own (threads are dealt the
// kShards shards in turn as they first count; each shard on cache lines of
// its own) with relaxed atomic adds of whole numbers (durations in
// nanoseconds); a scrape adds the shards up.
//
// Relaxed is enough: a cell only grows and nothing else is published through
// it. A scrape reads the cells while adds go on, so it may see one add of a
// histogram in its bucket but not yet in its sum (or the other way round);
// the count it reports is the sum of the buckets it read, so the count and
// the +Inf bucket always agree, and every series only grows from scrape to
// scrape.

#include <prometheus/labels.h>
#include <prometheus/metric_family.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/mutex.h"

namespace metrics {

inline constexpr size_t kShards = 16;

// The calling thread's shard, from 0 to kShards - 1.
size_t ShardIndex();

class ShardedCounter {
 public:
  void Increment() { cells_[ShardIndex()].n.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Value() const;
  prometheus::ClientMetric Collect() const;

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> n{0};
  };
  std::array<Cell, kShards> cells_;
};

class ShardedHistogram {
 public:
  // Upper bounds of the buckets in seconds, ascending; a +Inf bucket follows.
  explicit ShardedHistogram(const std::vector<double>& bounds);

  void Observe(std::chrono::nanoseconds took);
  // A count instead of a time, against bounds read as plain numbers (a
  // count n is kept as n seconds, so the scrape shows n).
  void ObserveCount(uint64_t n) { Observe(std::chrono::seconds(static_cast<int64_t>(n))); }
  prometheus::ClientMetric Collect() const;

 private:
  struct alignas(64) Line {
    std::atomic<uint64_t> v[8];
  };
  std::atomic<uint64_t>& Cell(size_t shard, size_t i) const {
    return lines_[shard * lines_per_shard_ + i / 8].v[i % 8];
  }

  std::vector<double> bounds_;       // seconds, as the text shows them
  std::vector<int64_t> bounds_ns_;   // the same in nanoseconds, for the adds
  size_t lines_per_shard_ = 0;       // bounds + 1 counts and the sum, per shard
  std::unique_ptr<Line[]> lines_;
};

// A family of such series, one per label set; a series, once made, stays
// where it is until the family ends, so callers keep its address.
template <class Series>
class ShardedFamily {
 public:
  ShardedFamily(std::string name, std::string help, prometheus::MetricType type)
      : name_(std::move(name)), help_(std::move(help)), type_(type) {}

  // The series of `labels`, made on first use.
  template <class... Args>
  Series& Add(const prometheus::Labels& labels, const Args&... args) {
    utils::MutexLock lock(mu_);
    auto& s = series_[labels];
    if (!s) s = std::make_unique<Series>(args...);
    return *s;
  }

  // Nothing when the family has no series yet, as prometheus-cpp's families.
  void CollectInto(std::vector<prometheus::MetricFamily>& out) const {
    utils::MutexLock lock(mu_);
    if (series_.empty()) return;
    prometheus::MetricFamily f;
    f.name = name_;
    f.help = help_;
    f.type = type_;
    for (const auto& [labels, s] : series_) {
      prometheus::ClientMetric m = s->Collect();
      for (const auto& [k, v] : labels) m.label.push_back({k, v});
      f.metric.push_back(std::move(m));
    }
    out.push_back(std::move(f));
  }

 private:
  const std::string name_, help_;
  const prometheus::MetricType type_;
  mutable utils::Mutex mu_;
  std::map<prometheus::Labels, std::unique_ptr<Series>> series_ GUARDED_BY(mu_);
};

}  // namespace metrics
