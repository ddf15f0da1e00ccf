#include "app/user_lock.h"

namespace app {

UserLocks::UserLocks() : shards_(std::make_unique<Shard[]>(kShards)) {}

UserLocks::Shard& UserLocks::ShardOf(uint64_t user) {
  // Spread consecutive ids over the shards (Fibonacci hashing).
  uint64_t h = user * 0x9E3779B97F4A7C15ull;
  return shards_[(h >> 56) % kShards];
}

UserLocks::Entry* UserLocks::Find(Shard& shard, uint64_t user) {
  for (Entry& e : shard.slots) {
    if (e.user == user && e.InUse()) return &e;
  }
  if (shard.more.empty()) return nullptr;
  auto it = shard.more.find(user);
  return it == shard.more.end() ? nullptr : &it->second;
}

void UserLocks::Lock(uint64_t user) {
  Shard& shard = ShardOf(user);
  utils::MutexLock lk(shard.mu);
  Entry* e = Find(shard, user);
  if (e == nullptr) {
    for (Entry& slot : shard.slots) {
      if (!slot.InUse()) {
        slot.user = user;
        e = &slot;
        break;
      }
    }
    if (e == nullptr) {
      e = &shard.more.try_emplace(user).first->second;
      e->user = user;
    }
  }
  // The entry stays in use while it has waiters, so the pointer holds.
  while (e->held) {
    ++e->waiters;
    e->cv.Wait(shard.mu);
    --e->waiters;
  }
  e->held = true;
}

bool UserLocks::TryLock(uint64_t user) { return TryLock(user, nullptr); }

bool UserLocks::TryLock(uint64_t user, std::function<void()> released) {
  Shard& shard = ShardOf(user);
  utils::MutexLock lk(shard.mu);
  Entry* e = Find(shard, user);
  if (e != nullptr && e->held) {
    if (released) e->released.push_back(std::move(released));
    return false;
  }
  if (e == nullptr) {
    for (Entry& slot : shard.slots) {
      if (!slot.InUse()) {
        slot.user = user;
        e = &slot;
        break;
      }
    }
    if (e == nullptr) {
      e = &shard.more.try_emplace(user).first->second;
      e->user = user;
    }
  }
  e->held = true;
  return true;
}

void UserLocks::Unlock(uint64_t user) {
  std::vector<std::function<void()>> released;
  {
    Shard& shard = ShardOf(user);
    utils::MutexLock lk(shard.mu);
    Release(shard, user, &released);
  }
  for (auto& f : released) f();
}

void UserLocks::Release(Shard& shard, uint64_t user, std::vector<std::function<void()>>* released) {
  // A slot without holder or waiter is free again as it is.
  for (Entry& e : shard.slots) {
    if (e.user == user && e.InUse()) {
      e.held = false;
      released->swap(e.released);
      if (e.waiters > 0) e.cv.NotifyOne();
      return;
    }
  }
  auto it = shard.more.find(user);
  if (it == shard.more.end()) return;
  Entry& e = it->second;
  e.held = false;
  released->swap(e.released);
  if (e.waiters > 0) {
    e.cv.NotifyOne();
  } else {
    shard.more.erase(it);  // no waiter: nobody holds the entry's address
  }
}

size_t UserLocks::Size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    utils::MutexLock lk(shards_[i].mu);
    for (const Entry& e : shards_[i].slots) n += e.InUse() ? 1 : 0;
    n += shards_[i].more.size();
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
