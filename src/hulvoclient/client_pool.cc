/*
 * Reuses idle objects last in, first out, within the calling thread's shard only.
 */
#include "hulvoclient/client_pool.h"

#include <functional>
#include <thread>

namespace hulvoclient {

ClientPool::Shard& ClientPool::Mine() {
  thread_local const size_t index = std::hash<std::thread::id>()(std::this_thread::get_id()) % kShards;
  return shards_[index];
}

std::unique_ptr<HULVO> ClientPool::Get() {
  Shard& s = Mine();
  {
    utils::MutexLock lock(s.mu);
    if (!s.items.empty()) {
      std::unique_ptr<HULVO> c = std::move(s.items.back());
      s.items.pop_back();
      return c;
    }
  }
  // Outside the lock, so a slow maker does not block the shard.
  return maker_();
}

void ClientPool::Put(std::unique_ptr<HULVO> c) {
  if (!c) return;
  Shard& s = Mine();
  utils::MutexLock lock(s.mu);
  // When full, c stays unmoved and is destroyed after the lock is released.
  if (s.items.size() < kMaxPerShard) s.items.push_back(std::move(c));
}

}  // namespace hulvoclient
