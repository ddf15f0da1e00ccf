#pragma once

// A group rebalance as the runner reports it: the kind, and the partitions
// claimed, released and held afterwards, by topic.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace kafka {

using PartitionsByTopic = std::map<std::string, std::vector<int32_t>>;

struct Notification {
  // "rebalance start" (the member gives its partitions up), "rebalance OK"
  // (the member holds its new assignment) or "rebalance error".
  std::string Type;
  PartitionsByTopic Claimed;   // held now, not held before the rebalance
  PartitionsByTopic Released;  // held before the rebalance, not now
  PartitionsByTopic Current;   // held now

  auto FieldValues() const { return std::tie(Type, Claimed, Released, Current); }
};

}  // namespace kafka
