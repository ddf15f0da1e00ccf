#include "db/bind.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "db/literal.h"
#include "utils/format.h"

namespace db {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Shortest text that reads back as the same double; the server reads an
// exponent form as a double and a plain one as an exact decimal, either of
// which converts back to this double.
bool AppendBoundFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  if (r.ec != std::errc()) return false;
  out.append(buf, r.ptr);
  return true;
}

utils::Status ConvertError(size_t index, const Value& v) {
  if (v.If<double>() || v.If<float>()) {
    return utils::Status::InvalidArgument(utils::Sprintf(
        "sql: converting argument $%d type: %v is not a value the server can store", index + 1,
        ValueText(v)));
  }
  if (v.If<std::string>()) {
    return utils::Status::InvalidArgument(utils::Sprintf(
        "sql: converting argument $%d type: text not valid in the connection's character set",
        index + 1));
  }
  return utils::Status::InvalidArgument(utils::Sprintf(
      "sql: converting argument $%d type: unsupported type %s", index + 1, TypeName(v)));
}

bool AppendBound(std::string& out, const Value& v, const Escaper& esc) {
  if (const auto* s = v.If<std::string>()) {
    out.push_back('\'');
    if (!esc.AppendEscaped(out, *s)) return false;
    out.push_back('\'');
    return true;
  }
  if (const auto* b = v.If<Bytes>()) {
    out.append("X'");
    for (uint8_t c : *b) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    out.push_back('\'');
    return true;
  }
  if (const auto* d = v.If<double>()) return AppendBoundFloat(out, *d);
  if (const auto* f = v.If<float>()) return AppendBoundFloat(out, static_cast<double>(*f));
  return AppendLiteral(out, v);  // null, booleans, integers; false for the rest
}

// Index just past the end of the quoted part that starts at i (sql[i] is the
// quote character). A doubled quote stands for itself; in strings (not in
// names) a backslash escapes the next character unless the server mode
// says otherwise.
size_t SkipQuoted(std::string_view sql, size_t i, bool backslash_escapes) {
  const char q = sql[i++];
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\\' && backslash_escapes && q != '`') {
      i += 2;
      continue;
    }
    if (c == q) {
      if (i + 1 < sql.size() && sql[i + 1] == q) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return sql.size();
}

size_t SkipToLineEnd(std::string_view sql, size_t i) {
  size_t nl = sql.find('\n', i);
  return nl == std::string_view::npos ? sql.size() : nl + 1;
}

// Calls f(position) for each marker of sql, in order.
template <class F>
void ForEachMarker(std::string_view sql, bool backslash_escapes, F&& f) {
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    const char n = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (c == '\'' || c == '"' || c == '`') {
      i = SkipQuoted(sql, i, backslash_escapes);
    } else if (c == '#') {
      i = SkipToLineEnd(sql, i);
    } else if (c == '-' && n == '-' &&
               (i + 2 == sql.size() || sql[i + 2] == ' ' || sql[i + 2] == '\t' ||
                sql[i + 2] == '\n' || sql[i + 2] == '\r')) {
      i = SkipToLineEnd(sql, i);
    } else if (c == '/' && n == '*' &&
               !(i + 2 < sql.size() && (sql[i + 2] == '!' || sql[i + 2] == 'M'))) {
      // An ordinary comment; executable comments (/*! and /*M!) hold SQL.
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      if (c == '?') f(i);
      ++i;
    }
  }
}

}  // namespace

utils::Status BindArgs(std::string_view sql, const Args& args, const Escaper& esc,
                       std::string* out) {
  out->clear();
  const bool backslash_escapes = !esc.NoBackslashEscapes();
  // The text is scanned once: the markers' places are kept (on the stack for
  // the usual few) for the binding below, which follows the count check.
  constexpr size_t kKept = 32;
  size_t kept[kKept];
  std::vector<size_t> more;
  size_t markers = 0;
  ForEachMarker(sql, backslash_escapes, [&](size_t pos) {
    if (markers < kKept) {
      kept[markers] = pos;
    } else {
      more.push_back(pos);
    }
    ++markers;
  });
  if (markers != args.size()) {
    return utils::Status::InvalidArgument(
        utils::Sprintf("sql: expected %d arguments, got %d", markers, args.size()));
  }
  out->reserve(sql.size() + args.size() * 12);
  size_t copied = 0;
  for (size_t next = 0; next < markers; ++next) {
    const size_t pos = next < kKept ? kept[next] : more[next - kKept];
    out->append(sql.substr(copied, pos - copied));
    copied = pos + 1;
    if (!AppendBound(*out, args[next], esc)) {
      out->clear();
      return ConvertError(next, args[next]);
    }
  }
  out->append(sql.substr(copied));
  return utils::Status::Ok();
}

}  // namespace db
