#pragma once

// Marked positions of the partitions a member holds.
//
// Workers finish out of order, so a worker never stores an offset in the client
// itself: it raises its partition's position (highest marked offset + 1) with an
// atomic maximum, and the member's loop thread, the one thread that talks to
// the client, stores the raised positions. A position therefore never moves
// back, and no lock is shared by the workers.
//
// When the member loses a partition its mark is forgotten: workers still
// holding it raise a position nobody stores any more.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kafka {

class PartitionMark {
 public:
  PartitionMark(std::string topic, int32_t partition, std::shared_ptr<std::atomic<bool>> dirty)
      : topic_(std::move(topic)), partition_(partition), dirty_(std::move(dirty)) {}

  // Marks `offset` as consumed: the position becomes offset + 1 when that is
  // beyond it. Safe from any thread.
  void Mark(int64_t offset);

  // offset + 1 of the highest marked offset; -1 when nothing is marked.
  int64_t Position() const { return position_.load(std::memory_order_acquire); }
  bool Live() const { return live_.load(std::memory_order_acquire); }
  void Forget() { live_.store(false, std::memory_order_release); }

  const std::string& topic() const { return topic_; }
  int32_t partition() const { return partition_; }

  // The position last stored in the client; touched by the loop thread only.
  int64_t stored = -1;

 private:
  const std::string topic_;
  const int32_t partition_;
  std::atomic<int64_t> position_{-1};
  std::atomic<bool> live_{true};
  std::shared_ptr<std::atomic<bool>> dirty_;  // the member's "something to store" flag
};

using PartitionRef = std::shared_ptr<PartitionMark>;

// The marks of the partitions a member holds. Used by the loop thread only.
class MarkTable {
 public:
  MarkTable() : dirty_(std::make_shared<std::atomic<bool>>(false)) {}

  // The mark of a held partition, made on first use.
  PartitionRef Get(std::string_view topic, int32_t partition);
  // Forgets a partition the member gave up.
  void Forget(std::string_view topic, int32_t partition);

  // Whether some position was raised since the last call.
  bool TakeDirty() { return dirty_->exchange(false, std::memory_order_acq_rel); }
  // The live marks whose position is beyond what was last stored.
  std::vector<PartitionRef> Pending() const;

 private:
  std::shared_ptr<std::atomic<bool>> dirty_;
  std::map<std::string, std::map<int32_t, PartitionRef>, std::less<>> marks_;
};

}  // namespace kafka
