#pragma once

// Marked positions of the partitions a member holds.
//
// Workers finish out of order, so a worker never stores an offset in the client
// itself: it raises its partition's position (highest marked offset + 1) with an
// atomic maximum, and the member's loop thread, the one thread that talks to
// the client, stores the raised positions. A position therefore never moves
// back, and no lock is shared by the workers.
//
// Each mark also counts the messages of its partition that the member has
// taken and not yet finished (running or waiting for a worker). When the
// member is about to give a partition up it raises the partition's revoking
// flag, so that its waiting messages are passed over, and waits until the
// count is zero: the position it then stores covers every message the member
// handled, and the new owner gets none of them again.
//
// When the member has lost a partition its mark is forgotten: workers still
// holding it raise a position nobody stores any more.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kafka {

// What the marks of one member share: the "something to store" flag, and the
// wake-up of a loop thread waiting for revoked partitions to drain.
struct MarkShared {
  std::atomic<bool> dirty{false};
  std::mutex mu;
  std::condition_variable drained;
};

class PartitionMark {
 public:
  PartitionMark(std::string topic, int32_t partition, std::shared_ptr<MarkShared> shared)
      : topic_(std::move(topic)), partition_(partition), shared_(std::move(shared)) {}

  // Marks `offset` as consumed: the position becomes offset + 1 when that is
  // beyond it. Safe from any thread.
  void Mark(int64_t offset);

  // offset + 1 of the highest marked offset; -1 when nothing is marked.
  int64_t Position() const { return position_.load(std::memory_order_acquire); }
  bool Live() const { return live_.load(std::memory_order_acquire); }
  void Forget() {
    Revoke();
    live_.store(false, std::memory_order_release);
  }

  // A message of the partition was taken (loop thread) / is finished or
  // passed over (any thread).
  void Enter() { taken_.fetch_add(1); }
  void Leave();
  int Taken() const { return taken_.load(); }

  // The partition is being given up: messages not yet started are passed
  // over. Never cleared; a partition taken again gets a new mark.
  void Revoke() { revoking_.store(true); }
  bool Revoking() const { return revoking_.load(std::memory_order_relaxed); }

  const std::string& topic() const { return topic_; }
  int32_t partition() const { return partition_; }

  // The position last stored in the client; touched by the loop thread only.
  int64_t stored = -1;

 private:
  const std::string topic_;
  const int32_t partition_;
  std::atomic<int64_t> position_{-1};
  std::atomic<int> taken_{0};
  std::atomic<bool> revoking_{false};
  std::atomic<bool> live_{true};
  std::shared_ptr<MarkShared> shared_;
};

using PartitionRef = std::shared_ptr<PartitionMark>;

// The marks of the partitions a member holds. Used by the loop thread only.
class MarkTable {
 public:
  MarkTable() : shared_(std::make_shared<MarkShared>()) {}

  // The mark of a held partition, made on first use.
  PartitionRef Get(std::string_view topic, int32_t partition);
  // The mark of a partition, or none when it was never used.
  PartitionRef Find(std::string_view topic, int32_t partition) const;
  // Forgets a partition the member gave up.
  void Forget(std::string_view topic, int32_t partition);

  // Waits until none of `marks` has a message taken and not finished, or the
  // deadline passes; the number still unfinished then.
  int WaitDrained(const std::vector<PartitionRef>& marks, std::chrono::steady_clock::time_point deadline);

  // Whether some position was raised since the last call.
  bool TakeDirty() { return shared_->dirty.exchange(false, std::memory_order_acq_rel); }
  // The live marks whose position is beyond what was last stored.
  std::vector<PartitionRef> Pending() const;

 private:
  std::shared_ptr<MarkShared> shared_;
  std::map<std::string, std::map<int32_t, PartitionRef>, std::less<>> marks_;
};

}  // namespace kafka
