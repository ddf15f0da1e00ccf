#pragma once

// A bounded multi-producer multi-consumer queue of pointers without a lock
// (one sequence number per cell): workers take and return idle connections
// without meeting on a shared mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace db {

template <class T>
class IdleQueue {
 public:
  explicit IdleQueue(size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), cells_(new Cell[capacity_]) {
    for (size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  IdleQueue(const IdleQueue&) = delete;
  IdleQueue& operator=(const IdleQueue&) = delete;

  size_t capacity() const { return capacity_; }

  // False when the queue is full.
  bool Push(T* item) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos % capacity_];
      size_t seq = cell->seq.load(std::memory_order_acquire);
      intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    cell->item = item;
    cell->seq.store(pos + 1, std::memory_order_release);
    return true;
  }

  // Null when the queue is empty.
  T* Pop() {
    size_t pos = head_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos % capacity_];
      size_t seq = cell->seq.load(std::memory_order_acquire);
      intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return nullptr;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    T* item = cell->item;
    cell->seq.store(pos + capacity_, std::memory_order_release);
    return item;
  }

  // Approximate: exact only while nobody pushes or pops.
  size_t SizeApprox() const {
    size_t t = tail_.load(std::memory_order_acquire);
    size_t h = head_.load(std::memory_order_acquire);
    return t > h ? t - h : 0;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    T* item = nullptr;
  };
  const size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace db
