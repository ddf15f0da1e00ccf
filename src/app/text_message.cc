#include "app/text_message.h"

#include <algorithm>

#include "app/flat_json.h"

namespace app {

void TextMessage::Add(std::string_view name, std::string_view text) {
  Member m{texts_.size(), name.size(), texts_.size() + name.size(), text.size()};
  texts_.append(name);
  texts_.append(text);
  if (inline_count_ < kInline) {
    inline_[inline_count_++] = m;
  } else {
    more_.push_back(m);
  }
}

void TextMessage::Clear() {
  inline_count_ = 0;
  more_.clear();
  texts_.clear();
}

utils::Status TextMessage::Decode(std::string_view value) {
  Clear();
  // Names and texts are at most as long as the document unless bytes that
  // are not UTF-8 are replaced: one allocation for the usual message.
  texts_.reserve(value.size());
  auto outcome = flatjson::DecodeObject(value, "map[string]string",
                                        [this](const std::string& key, const flatjson::Value& v) {
                                          using Kind = flatjson::Value::Kind;
                                          if (v.kind == Kind::kString) {
                                            Add(key, v.text);
                                          } else if (v.kind == Kind::kNull) {
                                            Add(key, {});
                                          } else {
                                            return flatjson::TypeError(v, "string");
                                          }
                                          return std::string();
                                        });
  // Nothing of a message that fails is used.
  if (!outcome.status.ok()) {
    Clear();
    return outcome.status;
  }
  return utils::Status::Ok();
}

std::string_view TextMessage::Get(std::string_view name) const {
  const std::string_view all(texts_);
  // From the last member: a name given twice keeps its later value.
  for (size_t i = count(); i-- > 0;) {
    const Member& m = at(i);
    if (m.name_size == name.size() && all.substr(m.name, m.name_size) == name) {
      return all.substr(m.text, m.text_size);
    }
  }
  return {};
}

size_t TextMessage::size() const {
  const std::string_view all(texts_);
  std::vector<std::string_view> names;
  names.reserve(count());
  for (size_t i = 0; i < count(); ++i) names.push_back(all.substr(at(i).name, at(i).name_size));
  std::sort(names.begin(), names.end());
  return static_cast<size_t>(std::unique(names.begin(), names.end()) - names.begin());
}

}  // namespace app
