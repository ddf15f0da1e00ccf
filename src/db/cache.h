#pragma once

// A small in-memory cache of values by group and key, safe from any thread.
// The group is "default" unless one is named.

#include <any>
#include <map>
#include <string>
#include <string_view>

#include "utils/mutex.h"

namespace db {

class cache {
 public:
  cache() { Init(); }

  // Installs a new empty "default" group, replacing the old one.
  void Init();
  // Creates a named group that does not exist yet.
  void Set(const std::string& key, std::any value, const std::string& group = "default");
  // The value; empty when the group or the key does not exist.
  std::any Get(const std::string& key, const std::string& group = "default") const;
  void Del(const std::string& key, const std::string& group = "default");

 private:
  mutable utils::Mutex mu_;
  std::map<std::string, std::map<std::string, std::any>> data_ GUARDED_BY(mu_);
};

// The package's cache.
cache& Cache();

}  // namespace db
