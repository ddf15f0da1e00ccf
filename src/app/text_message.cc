#include "app/text_message.h"

#include "app/flat_json.h"

namespace app {

utils::Status TextMessage::Decode(std::string_view value) {
  std::map<std::string, std::string, std::less<>> members;
  auto outcome = flatjson::DecodeObject(value, "map[string]string",
                                        [&members](const std::string& key, const flatjson::Value& v) {
                                          using Kind = flatjson::Value::Kind;
                                          if (v.kind == Kind::kString) {
                                            members[key] = std::string(v.text);
                                          } else if (v.kind == Kind::kNull) {
                                            members[key].clear();
                                          } else {
                                            return flatjson::TypeError(v, "string");
                                          }
                                          return std::string();
                                        });
  // Nothing of a message that fails is used.
  if (!outcome.status.ok()) return outcome.status;
  members_ = std::move(members);
  return utils::Status::Ok();
}

const std::string& TextMessage::Get(std::string_view name) const {
  static const std::string kEmpty;
  auto it = members_.find(name);
  return it == members_.end() ? kEmpty : it->second;
}

}  // namespace app
