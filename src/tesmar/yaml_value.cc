#include "tesmar/yaml_value.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <string>

#include <yaml-cpp/yaml.h>

namespace tesmar {

namespace {

constexpr int kMaxDepth = 256;

bool OneOf(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

// Digits in the given base after the sign and prefix were taken off; "_"
// separators are skipped. False when no digit is there or the value does not
// fit in 64 unsigned bits.
bool ParseDigits(std::string_view digits, int base, uint64_t* out) {
  uint64_t v = 0;
  bool any = false;
  for (char c : digits) {
    if (c == '_') continue;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    any = true;
  }
  *out = v;
  return any;
}

bool ResolveInt(const std::string& s, nlohmann::json* out) {
  static const std::regex kInt(
      "[-+]?(0b[01_]+|0x[0-9a-fA-F_]+|0[0-7_]+|0|[1-9][0-9_]*)");
  if (!std::regex_match(s, kInt)) return false;
  std::string_view body(s);
  bool negative = false;
  if (body[0] == '-' || body[0] == '+') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 1 && body[0] == '0') {
    if (body[1] == 'b') {
      base = 2;
      body.remove_prefix(2);
    } else if (body[1] == 'x') {
      base = 16;
      body.remove_prefix(2);
    } else {
      base = 8;
      body.remove_prefix(1);
    }
  }
  uint64_t magnitude = 0;
  if (!ParseDigits(body, base, &magnitude)) {
    // Too large for 64 bits: the value is still a number.
    if (base != 10) return false;
    std::string digits;
    for (char c : body) {
      if (c != '_') digits.push_back(c);
    }
    double d = std::strtod(digits.c_str(), nullptr);
    *out = negative ? -d : d;
    return true;
  }
  if (negative) {
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      *out = -static_cast<double>(magnitude);
    } else {
      *out = static_cast<int64_t>(0 - magnitude);
    }
  } else if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = magnitude;
  } else {
    *out = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool ResolveFloat(const std::string& s, nlohmann::json* out) {
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) {
    *out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  static const std::regex kFloat("[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+");
  if (!std::regex_match(s, kFloat)) return false;
  std::string digits;
  bool has_digit = false;
  for (char c : s) {
    if (c != '_') digits.push_back(c);
    if (c >= '0' && c <= '9') has_digit = true;
  }
  if (!has_digit) return false;  // "." alone is text
  *out = std::strtod(digits.c_str(), nullptr);
  return true;
}

const std::string kTagPrefix = "tag:yaml.org,2002:";

bool Convert(const YAML::Node& node, nlohmann::json* out, int depth) {
  if (depth > kMaxDepth) return false;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      *out = nullptr;
      return true;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const std::string& value = node.Scalar();
      if (tag == "!" || tag == kTagPrefix + "str" || tag == kTagPrefix + "binary") {
        *out = value;  // quoted and block scalars, and explicit text
      } else if (tag == kTagPrefix + "int" || tag == kTagPrefix + "float" || tag == kTagPrefix + "bool" ||
                 tag == kTagPrefix + "null") {
        nlohmann::json resolved = ResolvePlainScalar(value);
        std::string want = tag.substr(kTagPrefix.size());
        bool fits = (want == "int" && resolved.is_number_integer()) ||
                    (want == "float" && resolved.is_number()) || (want == "bool" && resolved.is_boolean()) ||
                    (want == "null" && resolved.is_null());
        if (!fits) return false;
        *out = want == "float" ? nlohmann::json(resolved.get<double>()) : resolved;
      } else {
        *out = ResolvePlainScalar(value);
      }
      return true;
    }
    case YAML::NodeType::Sequence: {
      *out = nlohmann::json::array();
      for (const auto& item : node) {
        nlohmann::json v;
        if (!Convert(item, &v, depth + 1)) return false;
        out->push_back(std::move(v));
      }
      return true;
    }
    case YAML::NodeType::Map: {
      *out = nlohmann::json::object();
      for (const auto& kv : node) {
        std::string key;
        if (kv.first.IsScalar()) {
          key = kv.first.Scalar();
        } else if (!kv.first.IsNull()) {
          YAML::Emitter e;
          e << YAML::Flow << kv.first;
          key = e.c_str();
        }
        nlohmann::json v;
        if (!Convert(kv.second, &v, depth + 1)) return false;
        (*out)[key] = std::move(v);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

nlohmann::json ResolvePlainScalar(const std::string& s) {
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (OneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
  if (OneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return false;
  nlohmann::json v;
  if (!s.empty() && ((s[0] >= '0' && s[0] <= '9') || s[0] == '-' || s[0] == '+' || s[0] == '.')) {
    if (ResolveInt(s, &v)) return v;
    if (ResolveFloat(s, &v)) return v;
  }
  return s;
}

bool ParseYAML(std::string_view text, nlohmann::json* out) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return Convert(root, out, 0);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tesmar
