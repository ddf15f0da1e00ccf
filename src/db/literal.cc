/*
 * Writes arguments into a statement's text in place of its "?" markers. FullSql counts the
 * markers, then copies the text in one pass and hands each marker's value to AppendLiteral, which
 * chooses the form by the type the value holds. Texts go through Quote, both floating-point widths
 * through AppendFloatLiteral. A false from AppendLiteral becomes FullSql's error, so a half-built
 * text is never returned.
 */
#include "db/literal.h"

#include <charconv>
#include <cmath>

#include "utils/format.h"
#include "utils/overload.h"

namespace db {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    // The extra copy goes in first: it's becomes it''s.
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

// A float arrives here widened, so 0.1f is written as 0.10000000149011612, the shortest digits of
// that double.
bool AppendFloatLiteral(std::string& out, double v) {
  // to_chars would write these as words such as inf or nan, which are no SQL numbers.
  if (!std::isfinite(v)) return false;
  // Fixed notation of the shortest round-trip digits: at most 309 integer
  // digits plus sign, or "0." and up to 324 fraction digits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return false;
  out.append(buf, static_cast<size_t>(r.ptr - buf));
  return true;
}

bool AppendLiteral(std::string& out, const Value& v) {
  // An exact match wins over the generic lambda at the end, so a bool is written as a word and not
  // as an integer.
  return std::visit(utils::Overload{
                        [&out](std::monostate) {
                          out.append("NULL");
                          return true;
                        },
                        [&out](bool b) {
                          out.append(b ? "true" : "false");
                          return true;
                        },
                        [&out](double d) { return AppendFloatLiteral(out, d); },
                        [&out](float f) { return AppendFloatLiteral(out, static_cast<double>(f)); },
                        [&out](const std::string& s) {
                          out.push_back('\'');
                          out.append(Quote(s));
                          out.push_back('\'');
                          return true;
                        },
                        [](const Bytes&) { return false; },
                        [](const IncVal&) { return false; },
                        [](const Unsupported&) { return false; },
                        [&out](auto i) {
                          utils::AppendValue(out, i);  // integers of every width
                          return true;
                        },
                    },
                    v.storage());
}

utils::Result<std::string> FullSql(std::string_view str, const Args& args) {
  if (str.find('?') == std::string_view::npos) return std::string(str);
  size_t markers = 0;
  for (char c : str) markers += c == '?';
  if (markers != args.size()) {
    return utils::Status::InvalidArgument(utils::Sprintf("sql: expected %d arguments, got %d (sql: %s)",
                                               markers, args.size(), str));
  }
  std::string out;
  out.reserve(str.size() + args.size() * 8);
  size_t next = 0;
  for (char c : str) {
    if (c != '?') {
      out.push_back(c);
      continue;
    }
    // The count check above keeps next below args.size().
    const Value& v = args[next++];
    if (!AppendLiteral(out, v)) {
      return utils::Status::InvalidArgument(utils::Sprintf("invalid sql argument type: %v => %v (sql: %s)",
                                                 TypeName(v), ValueText(v), str));
    }
  }
  return out;
}

}  // namespace db
