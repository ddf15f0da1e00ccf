#include "app/user_lock.h"

namespace app {

UserLocks::UserLocks() : shards_(std::make_unique<Shard[]>(kShards)) {}

UserLocks::Shard& UserLocks::ShardOf(uint64_t user) {
  // Spread consecutive ids over the shards (Fibonacci hashing).
  uint64_t h = user * 0x9E3779B97F4A7C15ull;
  return shards_[(h >> 56) % kShards];
}

void UserLocks::Lock(uint64_t user) {
  Shard& shard = ShardOf(user);
  std::unique_lock<std::mutex> lk(shard.mu);
  auto it = shard.entries.find(user);
  if (it == shard.entries.end()) {
    if (shard.spare) {
      shard.spare.key() = user;
      it = shard.entries.insert(std::move(shard.spare)).position;
    } else {
      it = shard.entries.try_emplace(user).first;
    }
  }
  Entry* e = &it->second;
  // The entry stays in the table while it has waiters, so the pointer holds.
  while (e->held) {
    ++e->waiters;
    e->cv.wait(lk);
    --e->waiters;
  }
  e->held = true;
}

void UserLocks::Unlock(uint64_t user) {
  Shard& shard = ShardOf(user);
  std::lock_guard<std::mutex> lk(shard.mu);
  auto it = shard.entries.find(user);
  if (it == shard.entries.end()) return;
  Entry* e = &it->second;
  e->held = false;
  if (e->waiters > 0) {
    e->cv.notify_one();
  } else {
    shard.spare = shard.entries.extract(it);  // no waiter: nobody holds the entry's address
  }
}

size_t UserLocks::Size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard<std::mutex> lk(shards_[i].mu);
    n += shards_[i].entries.size();
  }
  return n;
}

UserLocks::Guard::Guard(UserLocks& locks, uint64_t user) : locks_(locks), user_(user) { locks_.Lock(user_); }

UserLocks::Guard::~Guard() { locks_.Unlock(user_); }

UserLocks& userLocks() {
  static UserLocks* locks = new UserLocks();  // never destroyed: workers may outlive exit handlers
  return *locks;
}

}  // namespace app
