#pragma once

// Commit positions of the partitions a member holds.
//
// A partition's position (the offset the next reader of the partition starts
// at) is kept over finished work: it never passes an offset the member has
// taken and not finished. The member's loop thread enters each message it
// takes from the client (Enter, in offset order, as the client delivers them);
// a worker finishes it once its handler has returned and the message is done
// with (Finish), marked or not:
//   - marked (the handler's commit flag true): the position may move past it;
//   - not marked (flag false, passed over as permanently failed): it no longer
//     holds the position back, but is never itself the reason the position
//     moves: it is committed only once a later message of its partition is
//     marked.
// So the position is one past the highest marked offset below the lowest
// offset still unfinished. A message that is handled again (a retry) stays
// unfinished meanwhile and holds the position; one that is given up without
// being finished (its partition is revoked, the member stops) holds it for
// good, so the next owner of the partition gets it again.
//
// Workers finish out of order. Each mark keeps its unfinished offsets under
// its own small lock (only the workers of one partition and the loop thread
// meet there); a worker raises the position under that lock, so a position
// never moves back, and publishes it, then sets the member's "something to
// store" flag unless it is set already: the flag is one line shared by every
// worker, written once per round of the loop instead of once per message.
// The loop thread, the one thread that talks to the client, takes the flag
// and then reads the positions. The publishing store, the worker's look at
// the flag, every write of the flag, its taking and the loop's reads of the
// positions are sequentially consistent, so they fall in one order that all
// threads agree on: a worker that finds the flag set looked before the loop
// took it, and its store came before its look, so the loop's reads after the
// taking see the raised position; one that finds it clear sets it, and the
// loop sees the position once it takes the flag. Either the loop sees a
// raised position, or the flag is still set for its next round. It stores
// the positions in the client for the next commit.
//
// Each mark also counts the messages of its partition that the member has
// taken and not yet finished or given up (running, waiting in a lane or for a
// retry). When the member is about to give a partition up it raises the
// partition's revoking flag, so that no worker starts another of its messages,
// takes back those not started, and waits until the count is zero: the
// position it then commits covers every message the member finished, and the
// new owner gets every other one.
//
// When the member has lost a partition its mark is forgotten: workers still
// holding it raise a position nobody stores any more.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/mutex.h"

namespace kafka {

class TopicMeter;

// What the marks of one member share: the "something to store" flag, and the
// wake-up of a loop thread waiting for revoked partitions to drain.
struct MarkShared {
  std::atomic<bool> dirty{false};
  utils::Mutex mu;
  utils::CondVar drained;
};

class PartitionMark {
 public:
  PartitionMark(std::string topic, int32_t partition, std::shared_ptr<MarkShared> shared)
      : topic_(std::move(topic)), partition_(partition), shared_(std::move(shared)) {}

  // A message of the partition was taken (loop thread, in offset order): it
  // holds the position until it is finished.
  void Enter(int64_t offset) { Enter(std::span<const int64_t>(&offset, 1)); }
  // The same for the messages of one partition taken in one go, under one
  // lock.
  void Enter(std::span<const int64_t> offsets);
  // The message at `offset` is done with; `marked` when its handler gave the
  // commit flag. Raises the position over the finished messages. Safe from
  // any thread; once per entered message.
  void Finish(int64_t offset, bool marked);
  // The message is given up without being finished (passed over on a revoke
  // or a stop): it is no longer waited for, and it holds the position for
  // good. Safe from any thread.
  void Leave();

  // One past the highest marked offset below every unfinished one; -1 when
  // nothing is marked yet. Sequentially consistent: see the flag above.
  int64_t Position() const { return position_.load(std::memory_order_seq_cst); }
  bool Live() const { return live_.load(std::memory_order_acquire); }
  void Forget() {
    Revoke();
    live_.store(false, std::memory_order_release);
  }

  // Messages taken and neither finished nor given up.
  int Taken() const { return taken_.load(); }
  // Messages entered and not finished (given-up ones included).
  size_t Unfinished() const;

  // The partition is being given up: messages not yet started are passed
  // over. Never cleared; a partition taken again gets a new mark.
  void Revoke() { revoking_.store(true); }
  bool Revoking() const { return revoking_.load(std::memory_order_relaxed); }

  const std::string& topic() const { return topic_; }
  int32_t partition() const { return partition_; }

  // The fields come in three groups by who writes them, each group on lines
  // of its own (a line written by one core is fetched again by every other
  // core that reads it). First what every worker reads per message and
  // nobody writes per message: a worker that starts a message then finds
  // them in its cache, not evicted by the counting below.
 private:
  const std::string topic_;
  const int32_t partition_;
  std::atomic<bool> revoking_{false};
  std::atomic<bool> live_{true};
  std::shared_ptr<MarkShared> shared_;

 public:
  // Whether the loop thread has paused the partition's fetching; written by
  // the loop thread only.
  std::atomic<bool> paused{false};
  // The observer's meter of the partition's topic (null without one), so
  // that a message is counted without a lookup by name. Set by the loop
  // thread when it takes the partition's first message and never changed
  // after: the workers read it only in messages handed to them under the
  // lane pool's lock, after that write.
  TopicMeter* meter = nullptr;

  // Second, what is counted per message outside the lock.
  // Messages taken and not yet started (waiting in a lane), and their bytes:
  // the loop thread adds, the worker that starts one subtracts.
  alignas(64) std::atomic<int> buffered{0};
  std::atomic<int64_t> buffered_bytes{0};
  // The position last stored in the client; touched by the loop thread only.
  int64_t stored = -1;

 private:
  // An entered offset. Finished ones stay in place until the lowest
  // unfinished one before them is finished, or until a compaction folds them
  // into it: no allocation per message, and a finish finds its entry at the
  // place its offset gives (see Locate).
  struct Entry {
    int64_t offset;
    // The highest marked offset among this one (once finished) and the
    // finished ones folded into it (-1: none).
    int64_t carry;
    bool finished;
  };
  // Folds the finished entries into the unfinished ones before them and
  // drops them with those below the first unfinished one.
  void compact() REQUIRES(mu_);
  // The entry of `offset` at or after `first` (finished or not), or
  // open_.end() when none.
  std::vector<Entry>::iterator Locate(std::vector<Entry>::iterator first, int64_t offset) REQUIRES(mu_);
  // Enter's thread, with the loop thread's other fields.
  utils::ThreadRole loop_{"a member's loop thread (entering its messages)"};

  // Third, the lock, what it guards, and the counts written with it.
  alignas(64) mutable utils::Mutex mu_;
  // The entered offsets in increasing order from open_[head_], which is the
  // lowest unfinished one (the ones before it are spent). An unfinished
  // entry and the finished ones after it up to the next unfinished one
  // carry the highest marked offset between the two, which the position
  // passes once that entry is finished. `finished_` counts the finished
  // ones from head_ on; compactions keep them below twice the unfinished
  // ones and the spent ones below half of all (each, or below 64), so the
  // entries stay proportional to the unfinished messages.
  std::vector<Entry> open_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t finished_ GUARDED_BY(mu_) = 0;
  int64_t marked_below_ GUARDED_BY(mu_) = -1;  // highest marked offset below every unfinished one
  std::atomic<int64_t> position_{-1};
  std::atomic<int> taken_{0};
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
  // Every mark held.
  std::vector<PartitionRef> All() const;

  // Waits until none of `marks` has a message taken and not finished, or the
  // deadline passes; the number still unfinished then.
  int WaitDrained(const std::vector<PartitionRef>& marks, std::chrono::steady_clock::time_point deadline);

  // Whether some position was raised since the last call. A clear flag is
  // only read: the line stays shared with the workers that look at it.
  bool TakeDirty() {
    return shared_->dirty.load(std::memory_order_seq_cst) && shared_->dirty.exchange(false, std::memory_order_seq_cst);
  }
  // The live marks whose position is beyond what was last stored.
  std::vector<PartitionRef> Pending() const;

 private:
  std::shared_ptr<MarkShared> shared_;
  std::map<std::string, std::map<int32_t, PartitionRef>, std::less<>> marks_;
  utils::ThreadRole loop_{"a member's loop thread (its partition marks)"};
};

}  // namespace kafka
