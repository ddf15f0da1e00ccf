#pragma once

#include <atomic>
#include <cstdint>

namespace utils {

// A signed 64-bit total that any number of threads may add to while others
// read it, without a lock.
class Counter {
 public:
  void Add(int64_t i) { total_.fetch_add(i, std::memory_order_relaxed); }
  int64_t Get() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> total_{0};
};

}  // namespace utils
