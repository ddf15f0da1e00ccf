#pragma once

// Product and platform of an app and channel, read from main.apps at most once
// per pair for the life of the process and kept in a process-wide cache.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/mutex.h"
#include "utils/status.h"

namespace db {
class Database;
}  // namespace db

namespace app {

// A concurrent map from key text to value text; entries are added and
// replaced, never removed. Safe for use by many threads without further
// locking.
//
// Every thread keeps its own copy of the entries it has read, so once the
// cache is warm a lookup touches no lock and no shared cache line beyond one
// rarely written version counter. A store bumps the version, which makes every
// thread drop its copy and read through the shared shards again.
class ProductMap {
 public:
  // Looked up by a view of the key: a lookup builds no key text.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Entries = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

  ProductMap();
  ProductMap(const ProductMap&) = delete;
  ProductMap& operator=(const ProductMap&) = delete;

  std::optional<std::string> Load(std::string_view key) const;
  void Store(std::string_view key, std::string_view value);
  size_t Size() const;

  // Tells this map from every other one of the process.
  uint64_t Id() const { return id_; }
  // Moves on at every Store: what was read before a Store may be stale after
  // it, so a copy of entries holds while the version it was made at stays.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable utils::SharedMutex mu;
    Entries entries GUARDED_BY(mu);
  };
  const Shard& ShardOf(std::string_view key) const;
  Shard& ShardOf(std::string_view key);

  const uint64_t id_;  // tells this map's thread-local copies from another's
  std::atomic<uint64_t> version_{0};
  std::unique_ptr<Shard[]> shards_;
};

// The product id and platform code of an app and channel; both 0 when nothing
// is known.
struct ProductInfo {
  int64_t product_id = 0;
  int64_t platform = 0;
};

// The process-wide cache behind getProductIDByPromotionData.
ProductMap& Products();

// Platform code of a main.apps platform_id text: "11" gives 2, "12" gives 1,
// anything else 0.
int64_t PlatformCode(std::string_view platform_id);

// Looks the pair up in `cache` (key "<app>_<channel>", value
// "<product_id text>_<platform code>") and, on a miss, in main.apps on
// `database`. A pair the table does not hold is cached as "_0".
//
// A query that fails because the database is unavailable for now (a failure
// the runner retries: see app/failed_step.h) is neither logged nor cached:
// the failure is given back, with the query in front of its message, so that
// the message is handled again once the database is back, and the pair is
// read then. Any other failed query is logged and cached as "0_0", and
// answers product 0, platform 0; a missing handle counts as such a failure.
utils::Result<ProductInfo> LookupProduct(ProductMap& cache, db::Database* database, uint64_t appID,
                                         uint64_t channelID);

// Reads the pairs `cache` does not hold yet from main.apps on `database` in
// one query and stores each as LookupProduct would (a pair the table does not
// hold as "_0"), so that LookupProduct then finds them all. A failed query
// stores nothing and is only given back: LookupProduct of each pair then
// reads, logs and caches as it always does. Pairs held already cost no query.
utils::Status PrefetchProducts(ProductMap& cache, db::Database* database,
                               const std::vector<std::pair<uint64_t, uint64_t>>& pairs);

// LookupProduct on Products() and the default handle.
utils::Result<ProductInfo> getProductIDByPromotionData(uint64_t appID, uint64_t channelID);

}  // namespace app
