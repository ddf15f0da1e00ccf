#include "app/text_message.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "app/flat_json.h"

namespace app {

std::string_view TextMessage::Keep(std::string_view s) {
  // std::less_equal orders any two pointers, also of different objects.
  const std::less_equal<const char*> le;
  if (s.empty() || (le(text_.data(), s.data()) && le(s.data() + s.size(), text_.data() + text_.size()))) return s;
  return decoded_.emplace_front(s);
}

void TextMessage::Add(std::string_view name, std::string_view text) { Put(Keep(name), Keep(text)); }

void TextMessage::Put(std::string_view name, std::string_view text) {
  const Member m{name.data(), name.size(), text.data(), text.size()};
  if (inline_count_ < kInline) {
    inline_[inline_count_++] = m;
  } else {
    more_.push_back(m);
  }
}

void TextMessage::Clear() {
  inline_count_ = 0;
  more_.clear();
  decoded_.clear();
  doc_.clear();
  text_ = {};
}

utils::Status TextMessage::Decode(std::string_view value) {
  Clear();
  doc_.assign(value);
  text_ = doc_;
  return DecodeText();
}

utils::Status TextMessage::DecodeInPlace(std::string_view value) {
  Clear();
  text_ = value;
  return DecodeText();
}

utils::Status TextMessage::DecodeText() {
  // The usual message, read in one pass: its names and texts are views of
  // text_ and need no check of where they lie. Any other goes to the flat
  // reader, which reads the same members of such a message.
  if (flatjson::PlainObject plain; plain.Read(text_)) {
    using Kind = flatjson::Value::Kind;
    for (size_t k = 0; k < plain.size(); ++k) {
      const Kind kind = plain.kind(k);
      if (kind == Kind::kString) {
        Put(plain.key(k), plain.text(k));
      } else if (kind == Kind::kNull) {
        Put(plain.key(k), {});
      } else {
        // The text is JSON, so the first type error is the result.
        Clear();
        return utils::Status::InvalidArgument(flatjson::TypeError(plain.value(k), "string"));
      }
    }
    return utils::Status::Ok();
  }
  auto outcome = flatjson::DecodeObject(text_, "map[string]string",
                                        [this](std::string_view key, const flatjson::Value& v) {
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
  // From the last member: a name given twice keeps its later value.
  for (size_t i = count(); i-- > 0;) {
    const Member& m = at(i);
    // Sizes and first bytes first: most names differ there, without a call.
    if (m.name_size != name.size()) continue;
    if (name.empty() || (m.name[0] == name[0] && std::memcmp(m.name, name.data(), name.size()) == 0)) {
      return std::string_view(m.text, m.text_size);
    }
  }
  return {};
}

size_t TextMessage::size() const {
  std::vector<std::string_view> names;
  names.reserve(count());
  for (size_t i = 0; i < count(); ++i) names.push_back(std::string_view(at(i).name, at(i).name_size));
  std::sort(names.begin(), names.end());
  return static_cast<size_t>(std::unique(names.begin(), names.end()) - names.begin());
}

}  // namespace app
