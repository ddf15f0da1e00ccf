#pragma once

// In-memory content of the configuration centre: the keys of one namespace
// (cache) and the map of all namespaces (namespaceCache).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/mutex.h"
#include "utils/status.h"

namespace tesmar {

using KeyValues = std::map<std::string, std::string>;
// Namespace name -> key -> value: what a snapshot and the backup file hold.
using NamespaceSnapshot = std::map<std::string, KeyValues>;

// The keys of one namespace, safe for readers and writers on any task.
class cache {
 public:
  // The key's value and true, or empty text and false when the key is absent.
  std::pair<std::string, bool> get(const std::string& key) const;
  void set(const std::string& key, const std::string& value);
  void remove(const std::string& key);
  // A copy of all pairs; later changes do not reach it.
  KeyValues dump() const;

 private:
  mutable utils::SharedMutex mu_;
  std::unordered_map<std::string, std::string> values_ GUARDED_BY(mu_);
};

// All namespaces. The map is read under a shared lock (lookups, walks) and
// changed under an exclusive one (adding a namespace, clearing). A namespace
// is never removed except by clearing everything.
class namespaceCache {
 public:
  // The namespace's cache, added empty when the name is unknown.
  std::shared_ptr<cache> mustGetCache(const std::string& ns);
  // Runs fn for every namespace, in ascending name order, under the shared lock.
  void forEach(const std::function<void(const std::string&, const cache&)>& fn) const;
  // Clears the whole map.
  void drain();
  // A snapshot of every namespace.
  NamespaceSnapshot dump() const;
  // Replaces the content with that of the backup file. The map is cleared
  // first, also when reading the file fails.
  utils::Status load(const std::string& file_name);

 private:
  mutable utils::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<cache>> caches_ GUARDED_BY(mu_);
};

}  // namespace tesmar
