/*
 * Holds text pairs in two levels, each with its own lock: a map of namespaces and the pairs inside
 * each. A lookup holds the map's lock just long enough to copy a shared pointer; a snapshot holds
 * it while locking each namespace in turn.
 */
#include "tesmar/cache.h"

#include "tesmar/backup.h"

namespace tesmar {

std::pair<std::string, bool> cache::get(const std::string& key) const {
  utils::ReaderLock lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return {std::string(), false};
  return {it->second, true};
}

void cache::set(const std::string& key, const std::string& value) {
  utils::WriterLock lock(mu_);
  values_[key] = value;
}

void cache::remove(const std::string& key) {
  utils::WriterLock lock(mu_);
  values_.erase(key);
}

KeyValues cache::dump() const {
  utils::ReaderLock lock(mu_);
  return KeyValues(values_.begin(), values_.end());
}

std::shared_ptr<cache> namespaceCache::mustGetCache(const std::string& ns) {
  {
    utils::ReaderLock lock(mu_);
    auto it = caches_.find(ns);
    if (it != caches_.end()) return it->second;
  }
  utils::WriterLock lock(mu_);
  // Another thread may have added the name between the two locks; its cache is then found here and
  // kept.
  auto& slot = caches_[ns];
  if (!slot) slot = std::make_shared<cache>();
  return slot;
}

void namespaceCache::forEach(const std::function<void(const std::string&, const cache&)>& fn) const {
  utils::ReaderLock lock(mu_);
  // fn must not call drain or mustGetCache: taking mu_ again on this thread can deadlock.
  for (const auto& [name, cache] : caches_) fn(name, *cache);
}

void namespaceCache::drain() {
  utils::WriterLock lock(mu_);
  // A cache whose pointer a caller still holds lives on, detached from the map.
  caches_.clear();
}

NamespaceSnapshot namespaceCache::dump() const {
  NamespaceSnapshot out;
  forEach([&out](const std::string& name, const cache& c) { out[name] = c.dump(); });
  return out;
}

utils::Status namespaceCache::load(const std::string& file_name) {
  drain();
  utils::Result<NamespaceSnapshot> content = ReadBackup(file_name);
  if (!content.ok()) return content.status();
  for (const auto& [name, values] : *content) {
    std::shared_ptr<cache> c = mustGetCache(name);
    for (const auto& [k, v] : values) c->set(k, v);
  }
  return utils::Status();
}

}  // namespace tesmar
