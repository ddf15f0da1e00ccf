#include "app/product.h"

#include <functional>
#include <unordered_map>
#include <utility>

#include "app/failed_step.h"
#include "app/store.h"
#include "db/database.h"
#include "utils/cap_text.h"
#include "utils/convert.h"
#include "utils/format.h"
#include "xlog/xlog.h"

namespace app {

namespace {

std::atomic<uint64_t> next_map_id{1};

// One thread's copy of the entries it has read from one map, valid while the
// map's version is unchanged.
struct LocalCopy {
  uint64_t map_id = 0;
  uint64_t version = 0;
  ProductMap::Entries entries;
};

LocalCopy& Local() {
  thread_local LocalCopy copy;
  return copy;
}

// One thread's answers read from one map, valid while the map's version is
// unchanged: a warm lookup then builds no key text and parses nothing.
struct LocalAnswers {
  struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
      return std::hash<uint64_t>{}(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
    }
  };
  uint64_t map_id = 0;
  uint64_t version = 0;
  std::unordered_map<std::pair<uint64_t, uint64_t>, ProductInfo, PairHash> answers;
};

LocalAnswers& Answers() {
  thread_local LocalAnswers answers;
  return answers;
}

// The value of one map entry: the product id text and the platform code.
std::string EntryValue(std::string_view product_id, int64_t platform) {
  std::string v(product_id);
  v.push_back('_');
  utils::AppendInt(v, platform);
  return v;
}

// Reads an entry value back: the first two pieces between "_" as numbers.
ProductInfo ParseEntry(std::string_view value) {
  size_t sep = value.find('_');
  std::string_view first = value.substr(0, sep);
  std::string_view second;
  if (sep != std::string_view::npos) {
    second = value.substr(sep + 1);
    second = second.substr(0, second.find('_'));
  }
  return ProductInfo{utils::Atoi(first), utils::Atoi(second)};
}

}  // namespace

ProductMap::ProductMap() : id_(next_map_id.fetch_add(1)), shards_(new Shard[kShards]) {}

const ProductMap::Shard& ProductMap::ShardOf(std::string_view key) const {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

ProductMap::Shard& ProductMap::ShardOf(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

std::optional<std::string> ProductMap::Load(std::string_view key) const {
  LocalCopy& local = Local();
  uint64_t version = version_.load(std::memory_order_acquire);
  if (local.map_id != id_ || local.version != version) {
    local.entries.clear();
    local.map_id = id_;
    local.version = version;
  }
  if (auto it = local.entries.find(key); it != local.entries.end()) return it->second;

  const Shard& shard = ShardOf(key);
  std::optional<std::string> found;
  {
    utils::ReaderLock lock(shard.mu);
    if (auto it = shard.entries.find(key); it != shard.entries.end()) found = it->second;
  }
  if (found) local.entries.emplace(std::string(key), *found);
  return found;
}

void ProductMap::Store(std::string_view key, std::string_view value) {
  Shard& shard = ShardOf(key);
  {
    utils::WriterLock lock(shard.mu);
    shard.entries.insert_or_assign(std::string(key), std::string(value));
  }
  version_.fetch_add(1, std::memory_order_release);
}

size_t ProductMap::Size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    utils::ReaderLock lock(shards_[i].mu);
    n += shards_[i].entries.size();
  }
  return n;
}

ProductMap& Products() {
  static ProductMap* map = new ProductMap();  // lives until the process ends
  return *map;
}

int64_t PlatformCode(std::string_view platform_id) {
  if (platform_id == "11") return 2;
  if (platform_id == "12") return 1;
  return 0;
}

utils::Result<ProductInfo> LookupProduct(ProductMap& cache, db::Database* database, uint64_t appID,
                                         uint64_t channelID) {
  // The version is read before the entry: an answer kept from an entry that
  // a Store replaced in between is dropped at the next lookup.
  LocalAnswers& answers = Answers();
  const uint64_t version = cache.Version();
  if (answers.map_id != cache.Id() || answers.version != version) {
    answers.answers.clear();
    answers.map_id = cache.Id();
    answers.version = version;
  }
  if (auto it = answers.answers.find({appID, channelID}); it != answers.answers.end()) return it->second;

  std::string key;
  utils::AppendUint(key, appID);
  key.push_back('_');
  utils::AppendUint(key, channelID);

  if (auto cached = cache.Load(key)) {
    const ProductInfo info = ParseEntry(*cached);
    answers.answers.emplace(std::make_pair(appID, channelID), info);
    return info;
  }

  utils::Result<db::OneRow> row =
      database != nullptr
          ? database->SelectOne(store::apps::kLookupSql, db::Args{appID, channelID})
          : utils::Result<db::OneRow>(utils::Status::Internal("database not open"));  // none configured
  if (!row.ok()) {
    // A database that is away for now says nothing about the pair: caching
    // "0_0" would give every later message of the pair product 0 until the
    // process restarts.
    if (RetryAfter(row.status(), Repeat::kHarmless)) {
      return row.status().WithMessage(
          utils::Sprintf("SELECT product_id, platform_id FROM main.apps WHERE app_id=%d AND channel_id=%d: %s",
                         appID, channelID, row.status()));
    }
    xlog::Errorf("SELECT product_id, platform_id FROM main.apps WHERE app_id=%d AND channel_id=%d: %s",
                 appID, channelID, utils::CapText(row.status().message(), utils::kShownErrorBytes));
    cache.Store(key, "0_0");
    return ProductInfo{};
  }
  const std::string product_id = row->Get(store::apps::kProductId);
  const int64_t platform = PlatformCode(row->Get(store::apps::kPlatformId));
  cache.Store(key, EntryValue(product_id, platform));
  return ProductInfo{utils::Atoi(product_id), platform};
}

utils::Status PrefetchProducts(ProductMap& cache, db::Database* database,
                               const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  if (database == nullptr) return utils::Status::Ok();  // LookupProduct tells
  // The keys of the pairs not held, each once.
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> missing;
  std::string key;
  for (const auto& [app, channel] : pairs) {
    key.clear();
    utils::AppendUint(key, app);
    key.push_back('_');
    utils::AppendUint(key, channel);
    if (missing.count(key) == 0 && !cache.Load(key)) missing.emplace(key, std::make_pair(app, channel));
  }
  if (missing.empty()) return utils::Status::Ok();
  std::string sql = "SELECT app_id, channel_id, product_id, platform_id FROM main.apps WHERE (app_id, channel_id) IN (";
  bool first = true;
  for (const auto& [k, pair] : missing) {
    sql += first ? "(" : ",(";
    first = false;
    utils::AppendUint(sql, pair.first);
    sql.push_back(',');
    utils::AppendUint(sql, pair.second);
    sql.push_back(')');
  }
  sql.push_back(')');
  auto rows = database->Select(sql);
  if (!rows.ok()) return rows.status();
  for (const db::OneRow& row : *rows) {
    key.clear();
    key.append(row.Text(store::apps::kAppId));
    key.push_back('_');
    key.append(row.Text(store::apps::kChannelId));
    auto it = missing.find(key);
    if (it == missing.end()) continue;  // a key text the pairs did not give
    cache.Store(key, EntryValue(row.Get(store::apps::kProductId), PlatformCode(row.Get(store::apps::kPlatformId))));
    missing.erase(it);
  }
  for (const auto& [k, pair] : missing) cache.Store(k, "_0");
  return utils::Status::Ok();
}

utils::Result<ProductInfo> getProductIDByPromotionData(uint64_t appID, uint64_t channelID) {
  return LookupProduct(Products(), store::DefaultDB(), appID, channelID);
}

}  // namespace app
