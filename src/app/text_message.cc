#include "app/text_message.h"

#include <algorithm>

#include "app/flat_json.h"

namespace app {

utils::Status TextMessage::Decode(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(16);
  auto outcome = flatjson::DecodeObject(value, "map[string]string",
                                        [&members](const std::string& key, const flatjson::Value& v) {
                                          using Kind = flatjson::Value::Kind;
                                          if (v.kind == Kind::kString) {
                                            members.emplace_back(key, std::string(v.text));
                                          } else if (v.kind == Kind::kNull) {
                                            members.emplace_back(key, std::string());
                                          } else {
                                            return flatjson::TypeError(v, "string");
                                          }
                                          return std::string();
                                        });
  // Nothing of a message that fails is used.
  if (!outcome.status.ok()) return outcome.status;
  // By name, a member given twice keeping its later value.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
  members_ = std::move(members);
  return utils::Status::Ok();
}

const std::string& TextMessage::Get(std::string_view name) const {
  static const std::string kEmpty;
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const auto& m, std::string_view n) { return std::string_view(m.first) < n; });
  return it == members_.end() || it->first != name ? kEmpty : it->second;
}

}  // namespace app
