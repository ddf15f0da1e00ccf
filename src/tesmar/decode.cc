#include "tesmar/decode.h"

#include "tesmar/decoder.h"
#include "tesmar/yaml_value.h"
#include "utils/cap_text.h"
#include "utils/format.h"

namespace tesmar {

namespace {

// Content that does not parse contributes an empty map, and so does a
// document that is not a map.
nlohmann::json AsMap(nlohmann::json value) {
  if (!value.is_object()) return nlohmann::json::object();
  return value;
}

// JSON numbers are all floating-point values here. The value was built under
// the depth limit, so the recursion is bounded.
void FloatNumbers(nlohmann::json& v) {
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) FloatNumbers(e);
  }
}

// Thrown from the parser's callback to stop at the first value past the
// depth limit.
struct TooDeepForLimit {};

// Reads a JSON document under the size and depth limits. Text that does not
// parse gives a discarded value and the parser's reason in *parse_error.
utils::Status ReadJSON(std::string_view content, nlohmann::json* out, std::string* parse_error) {
  *out = nlohmann::json(nlohmann::json::value_t::discarded);
  if (content.size() > kMaxDocumentBytes) {
    return utils::Status::InvalidArgument(utils::Sprintf("JSON document of %d bytes is larger than the limit of %d bytes",
                                                         content.size(), kMaxDocumentBytes));
  }
  // The parser itself keeps its nesting on the heap; the callback stops it at
  // the first value deeper than the limit (the top-level value is at depth 0,
  // as in the YAML reader), so nothing recursive ever sees a deeper value.
  nlohmann::json::parser_callback_t limit_depth = [](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json&) {
    if (depth > kMaxDocumentDepth && (event == nlohmann::json::parse_event_t::object_start ||
                                      event == nlohmann::json::parse_event_t::array_start ||
                                      event == nlohmann::json::parse_event_t::value)) {
      throw TooDeepForLimit{};
    }
    return true;
  };
  try {
    *out = nlohmann::json::parse(content, limit_depth, true);
  } catch (const TooDeepForLimit&) {
    *out = nlohmann::json(nlohmann::json::value_t::discarded);
    return utils::Status::InvalidArgument(
        utils::Sprintf("JSON document is nested deeper than %d levels", kMaxDocumentDepth));
  } catch (const nlohmann::json::exception& e) {
    *out = nlohmann::json(nlohmann::json::value_t::discarded);
    if (parse_error != nullptr) {
      // "[json.exception.parse_error.101] parse error at ..." without its tag.
      std::string_view what = e.what();
      if (size_t close = what.find("] "); what.starts_with("[json.exception.") && close != what.npos) {
        what.remove_prefix(close + 2);
      }
      *parse_error = std::string(what);
    }
  }
  return utils::Status();
}

// What a document is when it is not a map, for the error that refuses it.
const char* KindOfValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array:
      return "a list";
    case nlohmann::json::value_t::string:
      return "a text";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    default:
      return "a number";
  }
}

}  // namespace

utils::Result<nlohmann::json> YAMLDocumentValue(std::string_view content) {
  nlohmann::json v;
  utils::Status st = ReadYAML(content, &v);
  if (!st.ok()) return st;
  return AsMap(std::move(v));
}

utils::Result<nlohmann::json> JSONDocumentValue(std::string_view content) {
  nlohmann::json v;
  utils::Status st = ReadJSON(content, &v, nullptr);
  if (!st.ok()) return st;
  if (v.is_discarded()) return nlohmann::json::object();
  FloatNumbers(v);
  return AsMap(std::move(v));
}

utils::Status CheckNamespaceContent(const std::string& ns, const KeyValues& configurations) {
  const bool yaml = ns.find(".yaml") != std::string::npos;
  if (!yaml && ns.find(".json") == std::string::npos) return utils::Status();
  auto content = configurations.find("content");
  if (content == configurations.end() || content->second.empty()) return utils::Status();
  const char* kind = yaml ? "YAML" : "JSON";
  nlohmann::json v;
  std::string parse_error;
  utils::Status st = yaml ? ReadYAML(content->second, &v, &parse_error) : ReadJSON(content->second, &v, &parse_error);
  if (!st.ok()) return st.WithMessage(utils::Sprintf("namespace %s: %s", ns, st.message()));
  if (v.is_discarded()) {
    return utils::Status::InvalidArgument(utils::Sprintf("namespace %s: %s document does not parse: %s", ns, kind,
                                                         utils::CapText(parse_error)));
  }
  if (!v.is_object() && !v.is_null()) {
    return utils::Status::InvalidArgument(
        utils::Sprintf("namespace %s: %s document is %s, not a map", ns, kind, KindOfValue(v)));
  }
  return utils::Status();
}

utils::Result<nlohmann::json> BuildNamespaceValues(const namespaceCache& caches) {
  nlohmann::json all = nlohmann::json::object();
  utils::Status error;
  caches.forEach([&all, &error](const std::string& name, const cache& c) {
    if (!error.ok()) return;
    bool yaml = name.find(".yaml") != std::string::npos;
    if (yaml || name.find(".json") != std::string::npos) {
      auto [content, found] = c.get("content");
      if (!found || content.empty()) return;
      utils::Result<nlohmann::json> v = yaml ? YAMLDocumentValue(content) : JSONDocumentValue(content);
      if (!v.ok()) {
        error = utils::Status::WithCode(v.status().code(),
                                        utils::Sprintf("namespace %s: %s", name, v.status().message()));
        return;
      }
      all[name] = std::move(v).value();
    } else {
      nlohmann::json pairs = nlohmann::json::object();
      for (const auto& [k, v] : c.dump()) pairs[k] = v;
      all[name] = std::move(pairs);
    }
  });
  if (!error.ok()) return error;
  return all;
}

utils::Status decode(const namespaceCache& caches, const utils::Slot& record, bool one_namespace_mode,
                     std::string_view tag_name) {
  utils::Result<nlohmann::json> all = BuildNamespaceValues(caches);
  if (!all.ok()) return all.status();
  if (one_namespace_mode && all->size() == 1) return DecodeValue(all->begin().value(), record, tag_name);
  return DecodeValue(*all, record, tag_name);
}

}  // namespace tesmar
