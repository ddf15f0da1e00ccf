#pragma once

// A lane's jobs in order, the head first.
//
// A first-in first-out queue that can also put one back at its head (a
// message that runs again goes back before the lane's later ones). The
// elements live in a ring whose size is a power of two and doubles when it
// is full; it never shrinks, so a queue that was emptied (its jobs taken or
// run) and is used again keeps its storage. The first kInline slots are
// inside the queue itself, the ring goes to the heap only beyond them.
//
// An element taken out leaves its slot moved from: a moved-from job holds
// nothing (no buffers, no reference to its partition), so an emptied queue
// kept for reuse keeps nothing alive but its storage.
//
// T must be default-constructible and move-assignable. Not thread-safe: the
// lane pool keeps its queues under its lock.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace kafka {

template <class T, size_t kInline>
class JobQueue {
  static_assert(kInline > 0 && (kInline & (kInline - 1)) == 0, "the inline slots are a power of two");

 public:
  JobQueue() = default;
  // The pool moves lanes only as map nodes, never the queue itself.
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // The slots the queue holds now: kInline, or the ring's size.
  size_t capacity() const { return ring_.empty() ? kInline : ring_.size(); }

  void push_back(T&& value) {
    grow();
    slots()[(head_ + count_) & (capacity() - 1)] = std::move(value);
    ++count_;
  }
  void push_front(T&& value) {
    grow();
    head_ = (head_ + capacity() - 1) & (capacity() - 1);
    slots()[head_] = std::move(value);
    ++count_;
  }
  // Takes the head out; its slot is left moved from, holding nothing. Not
  // on an empty queue.
  T pop_front() {
    T value = std::move(slots()[head_]);
    head_ = (head_ + 1) & (capacity() - 1);
    --count_;
    return value;
  }
  // Moves every element out to the end of `out`, in order; the queue is left
  // empty, its storage kept.
  void TakeAll(std::vector<T>& out) {
    while (count_ > 0) out.push_back(pop_front());
  }

 private:
  T* slots() { return ring_.empty() ? inline_ : ring_.data(); }
  // Room for one more; the size stays a power of two.
  void grow() {
    const size_t cap = capacity();
    if (count_ < cap) return;
    std::vector<T> bigger(std::max<size_t>(4, cap * 2));
    T* from = slots();
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(from[(head_ + i) & (cap - 1)]);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  T inline_[kInline];
  std::vector<T> ring_;  // empty while the elements fit in inline_
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace kafka
