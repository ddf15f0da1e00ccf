#include "kafka/partition_mark.h"

namespace kafka {

void PartitionMark::Mark(int64_t offset) {
  const int64_t next = offset + 1;
  int64_t cur = position_.load(std::memory_order_relaxed);
  while (next > cur) {
    if (position_.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) {
      dirty_->store(true, std::memory_order_release);
      return;
    }
  }
}

PartitionRef MarkTable::Get(std::string_view topic, int32_t partition) {
  auto t = marks_.find(topic);
  if (t == marks_.end()) t = marks_.emplace(std::string(topic), std::map<int32_t, PartitionRef>{}).first;
  auto& ref = t->second[partition];
  if (!ref) ref = std::make_shared<PartitionMark>(std::string(topic), partition, dirty_);
  return ref;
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
