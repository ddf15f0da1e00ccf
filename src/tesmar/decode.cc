#include "tesmar/decode.h"

#include "tesmar/decoder.h"
#include "tesmar/yaml_value.h"

namespace tesmar {

namespace {

// Content that does not parse contributes an empty map, and so does a
// document that is not a map.
nlohmann::json AsMap(bool parsed, nlohmann::json value) {
  if (!parsed || !value.is_object()) return nlohmann::json::object();
  return value;
}

// JSON numbers are all floating-point values here.
void FloatNumbers(nlohmann::json& v) {
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) FloatNumbers(e);
  }
}

}  // namespace

nlohmann::json BuildNamespaceValues(const namespaceCache& caches) {
  nlohmann::json all = nlohmann::json::object();
  caches.forEach([&all](const std::string& name, const cache& c) {
    if (name.find(".yaml") != std::string::npos) {
      auto [content, found] = c.get("content");
      if (!found || content.empty()) return;
      nlohmann::json v;
      bool parsed = ParseYAML(content, &v);
      all[name] = AsMap(parsed, std::move(v));
    } else if (name.find(".json") != std::string::npos) {
      auto [content, found] = c.get("content");
      if (!found || content.empty()) return;
      nlohmann::json v = nlohmann::json::parse(content, nullptr, false);
      bool parsed = !v.is_discarded();
      if (parsed) FloatNumbers(v);
      all[name] = AsMap(parsed, std::move(v));
    } else {
      nlohmann::json pairs = nlohmann::json::object();
      for (const auto& [k, v] : c.dump()) pairs[k] = v;
      all[name] = std::move(pairs);
    }
  });
  return all;
}

utils::Status decode(const namespaceCache& caches, const utils::Slot& record, bool one_namespace_mode,
                     std::string_view tag_name) {
  nlohmann::json all = BuildNamespaceValues(caches);
  if (one_namespace_mode && all.size() == 1) return DecodeValue(all.begin().value(), record, tag_name);
  return DecodeValue(all, record, tag_name);
}

}  // namespace tesmar
