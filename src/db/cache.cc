/*
 * Stores values in a two-level map, group then key, under one mutex that each method holds
 * throughout.
 */
#include "db/cache.h"

namespace db {

void cache::Init() {
  utils::MutexLock lock(mu_);
  data_["default"] = {};
}

void cache::Set(const std::string& key, std::any value, const std::string& group) {
  utils::MutexLock lock(mu_);
  // Indexing creates a missing group; an existing key's value is replaced.
  data_[group][key] = std::move(value);
}

std::any cache::Get(const std::string& key, const std::string& group) const {
  utils::MutexLock lock(mu_);
  auto g = data_.find(group);
  if (g == data_.end()) return {};
  auto k = g->second.find(key);
  if (k == g->second.end()) return {};
  // Copied while the lock is held, so a later Set or Del leaves the caller's copy alone.
  return k->second;
}

void cache::Del(const std::string& key, const std::string& group) {
  utils::MutexLock lock(mu_);
  auto g = data_.find(group);
  if (g != data_.end()) g->second.erase(key);
}

cache& Cache() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* c = new cache();
  return *c;
}

}  // namespace db
