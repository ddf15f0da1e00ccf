#include "kafka/partition_mark.h"

#include <algorithm>
#include <iterator>

namespace kafka {

void PartitionMark::Enter(int64_t offset) {
  {
    std::lock_guard<std::mutex> l(mu_);
    open_.emplace(offset, -1);
  }
  taken_.fetch_add(1);
}

void PartitionMark::Finish(int64_t offset, bool marked) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = open_.find(offset);
    if (it != open_.end()) {
      const int64_t carry = std::max(it->second, marked ? offset : int64_t{-1});
      if (it == open_.begin()) {
        // The lowest unfinished message is done: the position moves up to
        // the next unfinished one, over the marks in between.
        if (carry > marked_below_) {
          marked_below_ = carry;
          position_.store(marked_below_ + 1, std::memory_order_release);
          shared_->dirty.store(true, std::memory_order_release);
        }
      } else {
        // An unfinished message below still holds the position; the mark
        // waits with it.
        auto prev = std::prev(it);
        prev->second = std::max(prev->second, carry);
      }
      open_.erase(it);
    }
  }
  Leave();
}

void PartitionMark::Leave() {
  // Both sides are sequentially consistent: either the loop thread sees the
  // count at zero after raising the flag, or this thread sees the flag.
  if (taken_.fetch_sub(1) == 1 && revoking_.load()) {
    // Rare (a revoke is waiting): the lock orders the wake-up after the
    // waiter's check.
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->drained.notify_all();
  }
}

size_t PartitionMark::Unfinished() const {
  std::lock_guard<std::mutex> l(mu_);
  return open_.size();
}

PartitionRef MarkTable::Get(std::string_view topic, int32_t partition) {
  auto t = marks_.find(topic);
  if (t == marks_.end()) t = marks_.emplace(std::string(topic), std::map<int32_t, PartitionRef>{}).first;
  auto& ref = t->second[partition];
  if (!ref) ref = std::make_shared<PartitionMark>(std::string(topic), partition, shared_);
  return ref;
}

PartitionRef MarkTable::Find(std::string_view topic, int32_t partition) const {
  auto t = marks_.find(topic);
  if (t == marks_.end()) return nullptr;
  auto p = t->second.find(partition);
  return p == t->second.end() ? nullptr : p->second;
}

void MarkTable::Forget(std::string_view topic, int32_t partition) {
  auto t = marks_.find(topic);
  if (t == marks_.end()) return;
  auto p = t->second.find(partition);
  if (p == t->second.end()) return;
  p->second->Forget();
  t->second.erase(p);
  if (t->second.empty()) marks_.erase(t);
}

std::vector<PartitionRef> MarkTable::All() const {
  std::vector<PartitionRef> out;
  for (const auto& [topic, parts] : marks_) {
    for (const auto& [p, ref] : parts) out.push_back(ref);
  }
  return out;
}

int MarkTable::WaitDrained(const std::vector<PartitionRef>& marks, std::chrono::steady_clock::time_point deadline) {
  auto left = [&marks] {
    int n = 0;
    for (const auto& m : marks) n += m->Taken();
    return n;
  };
  std::unique_lock<std::mutex> l(shared_->mu);
  shared_->drained.wait_until(l, deadline, [&] { return left() == 0; });
  return left();
}

std::vector<PartitionRef> MarkTable::Pending() const {
  std::vector<PartitionRef> out;
  for (const auto& [topic, parts] : marks_) {
    for (const auto& [p, ref] : parts) {
      if (ref->Position() > ref->stored) out.push_back(ref);
    }
  }
  return out;
}

}  // namespace kafka
