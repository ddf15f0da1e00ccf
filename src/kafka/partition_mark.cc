#include "kafka/partition_mark.h"

#include <algorithm>
#include <iterator>

namespace kafka {

namespace {

// Compactions wait for at least this many finished entries, so that a few
// messages finishing out of order cost nothing but their entries.
constexpr size_t kCompactAt = 64;

}  // namespace

void PartitionMark::Enter(std::span<const int64_t> offsets) {
  loop_.Check();
  {
    utils::MutexLock l(mu_);
    for (int64_t offset : offsets) {
      if (head_ == open_.size() || offset > open_.back().offset) {
        // The usual case: the client delivers a partition in offset order.
        open_.push_back(Entry{offset, -1, false});
      } else {
        // An offset at or below one entered before (the client went back):
        // with the finished entries folded away, it goes in its place, once.
        compact();
        auto it = std::lower_bound(open_.begin(), open_.end(), offset,
                                   [](const Entry& e, int64_t o) { return e.offset < o; });
        if (it == open_.end() || it->offset != offset) open_.insert(it, Entry{offset, -1, false});
      }
    }
  }
  taken_.fetch_add(static_cast<int>(offsets.size()));
}

// The entries hold strictly increasing offsets, so the one of `offset` lies
// no further from an end than the offsets differ, and exactly that far when
// the offsets in between are all there. They usually are: the client
// delivers every offset of a partition, and compactions only drop finished
// entries. So the entry is looked for there first, from the lowest and from
// the highest entry (messages finish near either end), and searched for only
// when neither holds it. A search probes about twenty entries of a long
// backlog, entries the loop thread and other workers have just written, so
// each probe is likely a cache line fetched from another core.
std::vector<PartitionMark::Entry>::iterator PartitionMark::Locate(std::vector<Entry>::iterator first,
                                                                 int64_t offset) {
  const auto last = open_.end();
  if (first == last || offset < first->offset || offset > (last - 1)->offset) return last;
  const auto n = last - first;
  const int64_t from_first = offset - first->offset;
  if (from_first < n && first[from_first].offset == offset) return first + from_first;
  const int64_t from_last = (last - 1)->offset - offset;
  if (from_last < n && (last - 1 - from_last)->offset == offset) return last - 1 - from_last;
  auto it = std::lower_bound(first, last, offset, [](const Entry& e, int64_t o) { return e.offset < o; });
  return it != last && it->offset == offset ? it : last;
}

void PartitionMark::Finish(int64_t offset, bool marked) {
  {
    utils::MutexLock l(mu_);
    const auto first = open_.begin() + static_cast<ptrdiff_t>(head_);
    const auto it = Locate(first, offset);
    if (it != open_.end() && it->offset == offset && !it->finished) {
      int64_t carry = std::max(it->carry, marked ? offset : int64_t{-1});
      if (it == first) {
        // The lowest unfinished message is done: the position moves up to
        // the next unfinished one, over the marks in between.
        size_t next = head_ + 1;
        for (; next < open_.size() && open_[next].finished; ++next) carry = std::max(carry, open_[next].carry);
        finished_ -= next - head_ - 1;
        head_ = next;
        if (head_ == open_.size()) {
          open_.clear();
          head_ = 0;
        } else if (head_ >= kCompactAt && head_ * 2 >= open_.size()) {
          compact();
        }
        if (carry > marked_below_) {
          marked_below_ = carry;
          position_.store(marked_below_ + 1, std::memory_order_seq_cst);
          if (!shared_->dirty.load(std::memory_order_seq_cst)) shared_->dirty.store(true, std::memory_order_seq_cst);
        }
      } else {
        // An unfinished message below still holds the position; the mark
        // waits with it.
        it->carry = carry;
        it->finished = true;
        ++finished_;
        if (finished_ >= kCompactAt && finished_ >= 2 * (open_.size() - head_ - finished_)) compact();
      }
    }
  }
  Leave();
}

void PartitionMark::compact() {
  size_t out = 0;
  for (size_t i = head_; i < open_.size(); ++i) {
    if (!open_[i].finished) {
      open_[out++] = open_[i];
    } else {
      // open_[head_] is unfinished, so an unfinished entry was kept before.
      open_[out - 1].carry = std::max(open_[out - 1].carry, open_[i].carry);
    }
  }
  open_.resize(out);
  head_ = 0;
  finished_ = 0;
}

void PartitionMark::Leave() {
  // Both sides are sequentially consistent: either the loop thread sees the
  // count at zero after raising the flag, or this thread sees the flag.
  if (taken_.fetch_sub(1) == 1 && revoking_.load()) {
    // Rare (a revoke is waiting): the lock orders the wake-up after the
    // waiter's check.
    utils::MutexLock l(shared_->mu);
    shared_->drained.NotifyAll();
  }
}

size_t PartitionMark::Unfinished() const {
  utils::MutexLock l(mu_);
  return open_.size() - head_ - finished_;
}

PartitionRef MarkTable::Get(std::string_view topic, int32_t partition) {
  loop_.Check();
  auto t = marks_.find(topic);
  if (t == marks_.end()) t = marks_.emplace(std::string(topic), std::map<int32_t, PartitionRef>{}).first;
  auto& ref = t->second[partition];
  if (!ref) ref = std::make_shared<PartitionMark>(std::string(topic), partition, shared_);
  return ref;
}

PartitionRef MarkTable::Find(std::string_view topic, int32_t partition) const {
  loop_.Check();
  auto t = marks_.find(topic);
  if (t == marks_.end()) return nullptr;
  auto p = t->second.find(partition);
  return p == t->second.end() ? nullptr : p->second;
}

void MarkTable::Forget(std::string_view topic, int32_t partition) {
  loop_.Check();
  auto t = marks_.find(topic);
  if (t == marks_.end()) return;
  auto p = t->second.find(partition);
  if (p == t->second.end()) return;
  p->second->Forget();
  t->second.erase(p);
  if (t->second.empty()) marks_.erase(t);
}

std::vector<PartitionRef> MarkTable::All() const {
  loop_.Check();
  std::vector<PartitionRef> out;
  for (const auto& [topic, parts] : marks_) {
    for (const auto& [p, ref] : parts) out.push_back(ref);
  }
  return out;
}

int MarkTable::WaitDrained(const std::vector<PartitionRef>& marks, std::chrono::steady_clock::time_point deadline) {
  loop_.Check();
  auto left = [&marks] {
    int n = 0;
    for (const auto& m : marks) n += m->Taken();
    return n;
  };
  utils::MutexLock l(shared_->mu);
  shared_->drained.WaitUntil(shared_->mu, deadline, [&] { return left() == 0; });
  return left();
}

std::vector<PartitionRef> MarkTable::Pending() const {
  loop_.Check();
  std::vector<PartitionRef> out;
  for (const auto& [topic, parts] : marks_) {
    for (const auto& [p, ref] : parts) {
      if (ref->Position() > ref->stored) out.push_back(ref);
    }
  }
  return out;
}

}  // namespace kafka
