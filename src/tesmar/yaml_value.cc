#include "tesmar/yaml_value.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "utils/format.h"

namespace tesmar {

namespace {

bool OneOf(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsDigitOrSep(char c) { return IsDigit(c) || c == '_'; }
bool IsBinaryOrSep(char c) { return c == '0' || c == '1' || c == '_'; }
bool IsOctalOrSep(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool IsHexOrSep(char c) { return IsDigitOrSep(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when every character of s passes; an empty s passes only when
// allow_empty.
template <class Pred>
bool All(std::string_view s, Pred pred, bool allow_empty) {
  if (s.empty()) return allow_empty;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// The integer forms: an optional sign, then 0b and binary digits, 0x and hex
// digits, 0 and octal digits, 0 alone, or a decimal number not starting with
// 0; "_" may stand among the digits. One pass, no backtracking.
bool IsIntForm(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (s[0] == '0') {
    if (s.size() == 1) return true;
    if (s[1] == 'b') return All(s.substr(2), IsBinaryOrSep, false);
    if (s[1] == 'x') return All(s.substr(2), IsHexOrSep, false);
    return All(s.substr(1), IsOctalOrSep, false);
  }
  if (IsDigit(s[0])) return All(s.substr(1), IsDigitOrSep, true);
  return false;
}

// The float forms: an optional sign, then digits with a point, or digits with
// an exponent, or both:
//   [-+]? ([0-9][0-9_]*)? "." [0-9_]* ([eE] [-+]? [0-9]+)?
//   [-+]? [0-9][0-9_]* [eE] [-+]? [0-9]+
// Each part ends at a character the part cannot take, so one pass decides.
bool IsFloatForm(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
  bool whole = false;
  if (i < n && IsDigit(s[i])) {
    whole = true;
    while (i < n && IsDigitOrSep(s[i])) ++i;
  }
  bool point = false;
  if (i < n && s[i] == '.') {
    point = true;
    ++i;
    while (i < n && IsDigitOrSep(s[i])) ++i;
  }
  if (!whole && !point) return false;
  if (i == n) return point;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
  if (i == n) return false;
  for (; i < n; ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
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
  if (!IsIntForm(s)) return false;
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
  if (!IsFloatForm(s)) return false;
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

// Builds the generic value of a parsed document, spending a budget on every
// node and byte of text it produces (aliases make the same parsed node appear
// many times) and refusing nesting deeper than the limit.
class Converter {
 public:
  enum class Fault { kNone, kNotYAML, kTooDeep, kOverBudget };

  explicit Converter(size_t budget) : budget_(budget) {}

  Fault fault() const { return fault_; }

  bool Convert(const YAML::Node& node, nlohmann::json* out, int depth) {
    if (depth > kMaxDocumentDepth) return Fail(Fault::kTooDeep);
    if (!Spend(1)) return false;
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        *out = nullptr;
        return true;
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        const std::string& value = node.Scalar();
        if (!Spend(value.size())) return false;
        if (tag == "!" || tag == kTagPrefix + "str" || tag == kTagPrefix + "binary") {
          *out = value;  // quoted and block scalars, and explicit text
        } else if (tag == kTagPrefix + "int" || tag == kTagPrefix + "float" || tag == kTagPrefix + "bool" ||
                   tag == kTagPrefix + "null") {
          nlohmann::json resolved = ResolvePlainScalar(value);
          std::string want = tag.substr(kTagPrefix.size());
          bool fits = (want == "int" && resolved.is_number_integer()) ||
                      (want == "float" && resolved.is_number()) || (want == "bool" && resolved.is_boolean()) ||
                      (want == "null" && resolved.is_null());
          if (!fits) return Fail(Fault::kNotYAML);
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
            // A map or list as key becomes its flow text.
            if (!Walk(kv.first, depth + 1)) return false;
            YAML::Emitter e;
            e << YAML::Flow << kv.first;
            key = e.c_str();
          }
          if (!Spend(key.size())) return false;
          nlohmann::json v;
          if (!Convert(kv.second, &v, depth + 1)) return false;
          (*out)[key] = std::move(v);
        }
        return true;
      }
    }
    return Fail(Fault::kNotYAML);
  }

 private:
  // Spends on a node and everything below it without building a value, under
  // the same depth limit.
  bool Walk(const YAML::Node& node, int depth) {
    if (depth > kMaxDocumentDepth) return Fail(Fault::kTooDeep);
    if (!Spend(1)) return false;
    if (node.IsScalar()) return Spend(node.Scalar().size());
    if (node.IsSequence()) {
      for (const auto& item : node) {
        if (!Walk(item, depth + 1)) return false;
      }
    } else if (node.IsMap()) {
      for (const auto& kv : node) {
        if (!Walk(kv.first, depth + 1) || !Walk(kv.second, depth + 1)) return false;
      }
    }
    return true;
  }

  bool Spend(size_t cost) {
    if (cost > budget_) return Fail(Fault::kOverBudget);
    budget_ -= cost;
    return true;
  }

  bool Fail(Fault f) {
    fault_ = f;
    return false;
  }

  size_t budget_;
  Fault fault_ = Fault::kNone;
};

utils::Status TooDeep() {
  return utils::Status::InvalidArgument(
      utils::Sprintf("YAML document is nested deeper than %d levels", kMaxDocumentDepth));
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

utils::Status ReadYAML(std::string_view text, nlohmann::json* out, std::string* parse_error) {
  *out = nlohmann::json(nlohmann::json::value_t::discarded);
  if (text.size() > kMaxDocumentBytes) {
    return utils::Status::InvalidArgument(utils::Sprintf("YAML document of %d bytes is larger than the limit of %d bytes",
                                                         text.size(), kMaxDocumentBytes));
  }
  const size_t budget = kAliasExpansionAllowance + 2 * text.size();
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Converter converter(budget);
    nlohmann::json v;
    if (converter.Convert(root, &v, 0)) {
      *out = std::move(v);
      return utils::Status();
    }
    switch (converter.fault()) {
      case Converter::Fault::kTooDeep:
        return TooDeep();
      case Converter::Fault::kOverBudget:
        return utils::Status::InvalidArgument(utils::Sprintf(
            "YAML document expands through its aliases beyond %d nodes and bytes of text", budget));
      default:
        if (parse_error != nullptr) *parse_error = "not a YAML document";
        return utils::Status();
    }
  } catch (const YAML::DeepRecursion&) {
    return TooDeep();  // the parser's own, higher, limit
  } catch (const std::exception& e) {
    if (parse_error != nullptr) *parse_error = e.what();
    return utils::Status();
  }
}

bool ParseYAML(std::string_view text, nlohmann::json* out) {
  return ReadYAML(text, out).ok() && !out->is_discarded();
}

}  // namespace tesmar
