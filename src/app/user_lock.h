#pragma once

// One message of a user at a time: the login and enter/exit handlers read the
// user's row, compute from it (day resets, game tallies) and write it back,
// and create the row when it is missing. Two such sequences of one user that
// interleave lose data (a tally round, a second day reset, the columns of the
// second insert of a new user). UserLocks makes them take turns.
//
// Locks are per user id, not per stripe: messages of different users never
// wait for each other. The table of held ids is split into shards, each with
// its own mutex that is held only to look an id up, never across the work
// itself, so workers of different users do not meet on one shared lock.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace app {

class UserLocks {
 public:
  UserLocks();
  UserLocks(const UserLocks&) = delete;
  UserLocks& operator=(const UserLocks&) = delete;

  // Holds the lock of one user id from construction to destruction.
  class Guard {
   public:
    Guard(UserLocks& locks, uint64_t user);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    UserLocks& locks_;
    uint64_t user_;
  };

  // Blocks until no other thread holds `user`, then holds it.
  void Lock(uint64_t user);
  // Releases `user`, which the calling thread holds.
  void Unlock(uint64_t user);

  // Ids held or waited for now (for tests).
  size_t Size() const;

 private:
  struct Entry {
    bool held = false;
    int waiters = 0;
    std::condition_variable cv;
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<uint64_t, std::unique_ptr<Entry>> entries;
  };
  static constexpr size_t kShards = 256;

  Shard& ShardOf(uint64_t user);

  std::unique_ptr<Shard[]> shards_;
};

// The process-wide table shared by the login and enter/exit handlers.
UserLocks& userLocks();

}  // namespace app
