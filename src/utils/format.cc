#include "utils/format.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace utils {

// Digits are appended by pointer and count: append(first, last) goes
// through std::string's general replace, about 30 instructions more a call.
void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Shortest text that reads back as the same double; plain decimal form unless
// the decimal exponent is below -4 or at least 6 (as %g does), then "d.ddde+XX".
void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(s.substr(0, e));
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    AppendInt(out, a);
    return;
  }
  char fixed[400];
  auto f = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  out.append(fixed, static_cast<size_t>(f.ptr - fixed));
}

namespace {

// A value that holds no other value.
void AppendJsonScalar(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.append("<nil>");
      break;
    case nlohmann::json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      break;
    case nlohmann::json::value_t::number_integer:
      AppendInt(out, v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      AppendUint(out, v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      out.append(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      AppendValue(out, static_cast<const std::vector<uint8_t>&>(b));
      break;
    }
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      break;
  }
}

}  // namespace

// Arrays and objects are walked with a stack of their own, not one call per
// level: a value decoded from outside input may be nested very deep.
void AppendJson(std::string& out, const nlohmann::json& v) {
  if (!v.is_structured()) {
    AppendJsonScalar(out, v);
    return;
  }
  struct Level {
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
  };
  std::vector<Level> open;
  auto enter = [&](const nlohmann::json& node) {
    out.append(node.is_object() ? "map[" : "[");
    open.push_back(Level{&node, node.cbegin()});
  };
  enter(v);
  while (!open.empty()) {
    Level& level = open.back();
    const nlohmann::json& node = *level.node;
    if (level.next == node.cend()) {
      out.push_back(']');
      open.pop_back();
      continue;
    }
    if (level.next != node.cbegin()) out.push_back(' ');
    // nlohmann keeps object members sorted by key.
    if (node.is_object()) {
      out.append(level.next.key());
      out.push_back(':');
    }
    const nlohmann::json& child = *level.next;
    ++level.next;
    if (child.is_structured()) {
      enter(child);  // `level` is not used past here: the vector may move
    } else {
      AppendJsonScalar(out, child);
    }
  }
}

namespace format_detail {

void FormatInto(std::string& out, std::string_view tmpl, const Arg* args, size_t n) {
  size_t next = 0;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t pct = tmpl.find('%', i);
    if (pct == std::string_view::npos || pct + 1 >= tmpl.size()) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, pct - i));
    char verb = tmpl[pct + 1];
    i = pct + 2;
    switch (verb) {
      case '%':
        out.push_back('%');
        break;
      case 's':
      case 'd':
      case 'v':
        if (next >= n) {
          out.append("%!");
          out.push_back(verb);
          out.append("(MISSING)");
          break;
        }
        if (verb == 'v') {
          args[next].deflt(out, args[next].value);
        } else {
          args[next].text(out, args[next].value);
        }
        ++next;
        break;
      default:
        out.push_back('%');
        out.push_back(verb);
        break;
    }
  }
}

}  // namespace format_detail
}  // namespace utils
