#include "metrics/stats.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace metrics {

namespace {

// The deepest nesting of objects and arrays in the text (strings skipped),
// stopping once it passes `limit`: the parser must never recurse beyond it.
int NestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string and
        // brackets after it stay uncounted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
      // With a limit of 32, the 33rd open bracket returns 33 at once, which the caller's
      // comparison rejects.
      if (deepest > limit) return deepest;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// A whole number in [lo, hi], or false.
bool IntIn(const nlohmann::json& v, int64_t lo, int64_t hi, int64_t* out) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Refused before the cast, which would turn a value above the int64_t maximum negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    const auto s = static_cast<int64_t>(u);
    if (s < lo || s > hi) return false;
    *out = s;
    return true;
  }
  // Parsed negative numbers arrive here; a float such as 5.0 matches neither branch and is
  // refused.
  if (v.is_number_integer()) {
    const int64_t s = v.get<int64_t>();
    if (s < lo || s > hi) return false;
    *out = s;
    return true;
  }
  return false;
}

}  // namespace

std::vector<PartitionLag> ConsumerLags(std::string_view json) {
  std::vector<PartitionLag> out;
  if (json.size() > kMaxStatsBytes || NestingDepth(json, kMaxStatsDepth) > kMaxStatsDepth) return out;
  const nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  auto topics = doc.find("topics");
  if (topics == doc.end() || !topics->is_object()) return out;
  for (const auto& [name, topic] : topics->items()) {
    if (!topic.is_object() || name.empty()) continue;
    auto parts = topic.find("partitions");
    if (parts == topic.end() || !parts->is_object()) continue;
    for (const auto& [key, p] : parts->items()) {
      if (!p.is_object()) continue;
      auto id = p.find("partition");
      auto lag = p.find("consumer_lag");
      int64_t partition = 0;
      int64_t behind = 0;
      if (id == p.end() || lag == p.end()) continue;
      if (!IntIn(*id, 0, std::numeric_limits<int32_t>::max(), &partition)) continue;
      constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
      if (IntIn(*lag, 0, kMax, &behind)) {
        out.push_back(PartitionLag{name, static_cast<int32_t>(partition), behind});
        continue;
      }
      // -1: the group has no position for it yet; a new group starts at the
      // oldest message, so everything from the low watermark is behind.
      int64_t none = 0;
      if (!IntIn(*lag, -1, -1, &none)) continue;
      int64_t end = -1;
      int64_t low = -1;
      auto field = [&p](const char* key, int64_t* v) {
        auto it = p.find(key);
        return it != p.end() && IntIn(*it, 0, kMax, v);
      };
      if (!field("ls_offset", &end) && !field("hi_offset", &end)) continue;
      if (!field("lo_offset", &low) || low > end) continue;
      out.push_back(PartitionLag{name, static_cast<int32_t>(partition), end - low, true});
    }
  }
  return out;
}

}  // namespace metrics
