#pragma once

// One message of a user at a time: the login and enter/exit handlers read the
// user's row, compute from it (day resets, game tallies) and write it back,
// and create the row when it is missing. Two such sequences of one user that
// interleave lose data (a tally round, a second day reset, the columns of the
// second insert of a new user). UserLocks makes them take turns.
//
// The runner hands the messages of one key within one partition over one at
// a time and in order, so messages keyed by user id on one topic never meet
// here. Two messages of one user can still run at once in this process:
// a login and an enter/exit of the user come from two topics, so from two
// partitions and two lanes; and messages without a key, or keyed otherwise,
// spread one user over the lanes of several partitions. The lock stays for
// those. It orders nothing (the lanes do that); it only keeps the
// read-compute-write of one message whole. It cannot reach another process:
// members of the group in other processes own other partitions, and a user
// whose messages reach two processes at once is exposed as before.
//
// A message whose step failed in a way the runner retries returns from its
// handler, and so releases the lock, before it waits for its retry: a user
// is never held while a peer is down.
//
// Locks are per user id, not per stripe: messages of different users never
// wait for each other. The table of held ids is split into shards, each with
// its own mutex that is held only to look an id up, never across the work
// itself, so workers of different users do not meet on one shared lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "utils/mutex.h"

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
  // Holds `user` when no other thread does, without waiting; false when one
  // does (the batch path leaves that user's messages for its next batch).
  bool TryLock(uint64_t user);
  // TryLock; when another thread holds `user`, `released` is called once
  // that holder lets it go (on the releasing thread, after the table's lock
  // is let go of), so that a caller that does not wait hears when to try
  // again. `released` must be quick.
  bool TryLock(uint64_t user, std::function<void()> released);
  // Releases `user`, which the calling thread holds.
  void Unlock(uint64_t user);

  // Ids held or waited for now (for tests).
  size_t Size() const;

 private:
  struct Entry {
    uint64_t user = 0;
    bool held = false;
    int waiters = 0;
    utils::CondVar cv;
    // Called once the holder lets go (see TryLock with `released`).
    std::vector<std::function<void()>> released;
    // Held or waited for: the entry belongs to `user` until neither.
    bool InUse() const { return held || waiters > 0; }
  };
  // A shard holds the few ids in use at once in room of its own, scanned
  // without hashing; ids beyond that go to `more`. An entry stays where it
  // is while it is in use (the table only moves its node pointers), so a
  // waiter keeps its pointer. An id is in one place at most: a slot is
  // taken only when neither the slots nor `more` hold the id.
  static constexpr size_t kSlots = 4;
  using Table = std::unordered_map<uint64_t, Entry>;
  struct alignas(64) Shard {
    mutable utils::Mutex mu;
    Entry slots[kSlots] GUARDED_BY(mu);
    Table more GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 256;

  Shard& ShardOf(uint64_t user);
  // The entry in use for `user`, or null.
  static Entry* Find(Shard& shard, uint64_t user) REQUIRES(shard.mu);
  // Unlock's part under the lock: the callbacks to call after it into *released.
  static void Release(Shard& shard, uint64_t user, std::vector<std::function<void()>>* released) REQUIRES(shard.mu);

  std::unique_ptr<Shard[]> shards_;
};

// The process-wide table shared by the login and enter/exit handlers.
UserLocks& userLocks();

}  // namespace app
