#pragma once

// The idle connections of a pool: a fixed row of slots, each empty or holding
// one connection, taken and filled with single atomic exchanges (no lock).
//
// Every thread has a home slot and looks there first, both when it returns a
// connection and when it takes one; other slots are searched only when the
// home slot is empty (or, on return, taken). A worker that runs statement
// after statement therefore keeps using the same connection, and the
// scheduler keeps the worker and the server thread of that connection on
// nearby CPUs, as with a connection of its own.

#include <atomic>
#include <cstddef>
#include <memory>

namespace db {

template <class T>
class IdleSlots {
 public:
  explicit IdleSlots(size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), slots_(new Slot[capacity_]) {}
  IdleSlots(const IdleSlots&) = delete;
  IdleSlots& operator=(const IdleSlots&) = delete;

  size_t capacity() const { return capacity_; }

  // False when every slot is taken.
  bool Push(T* item) {
    const size_t home = Home();
    for (size_t i = 0; i < capacity_; ++i) {
      Slot& s = slots_[(home + i) % capacity_];
      T* expected = nullptr;
      if (s.item.load(std::memory_order_relaxed) == nullptr &&
          s.item.compare_exchange_strong(expected, item, std::memory_order_release,
                                         std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // Null when every slot is empty.
  T* Pop() {
    const size_t home = Home();
    for (size_t i = 0; i < capacity_; ++i) {
      Slot& s = slots_[(home + i) % capacity_];
      if (s.item.load(std::memory_order_relaxed) == nullptr) continue;
      if (T* got = s.item.exchange(nullptr, std::memory_order_acquire)) return got;
    }
    return nullptr;
  }

  // The item of slot i, taken out (null when the slot is empty); PutBack
  // returns it to the same slot, or to any free one when that slot was filled
  // meanwhile (false when none is free). For passes over every slot.
  T* TakeAt(size_t i) {
    Slot& s = slots_[i];
    if (s.item.load(std::memory_order_relaxed) == nullptr) return nullptr;
    return s.item.exchange(nullptr, std::memory_order_acquire);
  }
  bool PutBack(size_t i, T* item) {
    T* expected = nullptr;
    if (slots_[i].item.compare_exchange_strong(expected, item, std::memory_order_release,
                                               std::memory_order_relaxed)) {
      return true;
    }
    return Push(item);
  }

  // Exact only while nobody pushes or pops.
  size_t SizeApprox() const {
    size_t n = 0;
    for (size_t i = 0; i < capacity_; ++i) n += slots_[i].item.load(std::memory_order_relaxed) != nullptr;
    return n;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<T*> item{nullptr};
  };

  // Threads are numbered as they first come here; the number picks the home.
  size_t Home() const {
    static std::atomic<size_t> next{0};
    thread_local const size_t id = next.fetch_add(1, std::memory_order_relaxed);
    return id % capacity_;
  }

  const size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace db
