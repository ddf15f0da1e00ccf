#include "db/bind.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utils/format.h"
#include "utils/overload.h"

namespace db {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Bytes at which the marker scan has something to decide: a quote, the start
// of a comment, a marker. Everything else is passed over by one table look-up
// per byte, which is most of every statement text.
constexpr std::array<bool, 256> NotableBytes() {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("'\"`#-/?")) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kNotable = NotableBytes();

// The first notable byte of sql at or after i, or the end.
size_t NextNotable(std::string_view sql, size_t i) {
  const size_t n = sql.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time while they last (a statement is mostly names and
  // keywords): each compared with the seven notable bytes at once.
  const __m128i apostrophe = _mm_set1_epi8('\''), quote = _mm_set1_epi8('"'), backquote = _mm_set1_epi8('`'),
                hash = _mm_set1_epi8('#'), dash = _mm_set1_epi8('-'), slash = _mm_set1_epi8('/'),
                mark = _mm_set1_epi8('?');
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sql.data() + i));
    const __m128i quotes =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, apostrophe), _mm_cmpeq_epi8(b, quote)), _mm_cmpeq_epi8(b, backquote));
    const __m128i others = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, hash), _mm_cmpeq_epi8(b, dash)),
                                        _mm_or_si128(_mm_cmpeq_epi8(b, slash), _mm_cmpeq_epi8(b, mark)));
    const int hits = _mm_movemask_epi8(_mm_or_si128(quotes, others));
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  while (i < n && !kNotable[static_cast<unsigned char>(sql[i])]) ++i;
  return i;
}

// Shortest text that reads back as the same double; the server reads an
// exponent form as a double and a plain one as an exact decimal, either of
// which converts back to this double.
bool AppendBoundFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  if (r.ec != std::errc()) return false;
  out.append(buf, static_cast<size_t>(r.ptr - buf));
  return true;
}

// Digits are appended by pointer and count: append(first, last) goes
// through std::string's general replace, about 30 instructions more a call.
template <class I>
void AppendInteger(std::string& out, I v) {
  char buf[24];  // the 20 digits of the largest 64-bit value and a sign
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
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

// The literal of one argument, the value's alternative looked at once. Null,
// booleans and integers are written as the full-text mode writes them
// (AppendLiteral); texts are escaped by the connection, bytes written in hex,
// floating-point numbers in their shortest form.
bool AppendBound(std::string& out, const Value& v, const Escaper& esc) {
  return std::visit(utils::Overload{
                        [&out](std::monostate) {
                          out.append("NULL");
                          return true;
                        },
                        [&out](bool b) {
                          out.append(b ? "true" : "false");
                          return true;
                        },
                        [&out](double d) { return AppendBoundFloat(out, d); },
                        [&out](float f) { return AppendBoundFloat(out, static_cast<double>(f)); },
                        [&out, &esc](const std::string& s) {
                          out.push_back('\'');
                          if (!esc.AppendEscaped(out, s)) return false;
                          out.push_back('\'');
                          return true;
                        },
                        [&out](const Bytes& b) {
                          const size_t at = out.size();
                          out.resize(at + 3 + 2 * b.size());
                          char* p = out.data() + at;
                          *p++ = 'X';
                          *p++ = '\'';
                          for (uint8_t c : b) {
                            *p++ = kHex[c >> 4];
                            *p++ = kHex[c & 15];
                          }
                          *p = '\'';
                          return true;
                        },
                        [](const IncVal&) { return false; },
                        [](const Unsupported&) { return false; },
                        [&out](auto i) {
                          AppendInteger(out, i);  // integers of every width
                          return true;
                        },
                    },
                    v.storage());
}

// Index just past the end of the quoted part that starts at i (sql[i] is the
// quote character). A doubled quote stands for itself; in strings (not in
// names) a backslash escapes the next character unless the server mode
// says otherwise.
size_t SkipQuoted(std::string_view sql, size_t i, bool backslash_escapes) {
  const char q = sql[i++];
  if (q == '`' || !backslash_escapes) {
    // Only the quote itself ends the part: found by memchr.
    for (;;) {
      const size_t end = sql.find(q, i);
      if (end == std::string_view::npos) return sql.size();
      if (end + 1 < sql.size() && sql[end + 1] == q) {
        i = end + 2;
        continue;
      }
      return end + 1;
    }
  }
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\\') {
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
  const size_t n = sql.size();
  size_t i = 0;
  for (;;) {
    i = NextNotable(sql, i);
    if (i >= n) return;
    const char c = sql[i];
    if (c == '?') {
      f(i);
      ++i;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      i = SkipQuoted(sql, i, backslash_escapes);
      continue;
    }
    const char next = i + 1 < n ? sql[i + 1] : '\0';
    if (c == '#') {
      i = SkipToLineEnd(sql, i);
    } else if (c == '-' && next == '-' &&
               (i + 2 == n || sql[i + 2] == ' ' || sql[i + 2] == '\t' || sql[i + 2] == '\n' ||
                sql[i + 2] == '\r')) {
      i = SkipToLineEnd(sql, i);
    } else if (c == '/' && next == '*' && !(i + 2 < n && (sql[i + 2] == '!' || sql[i + 2] == 'M'))) {
      // An ordinary comment; executable comments (/*! and /*M!) hold SQL.
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else {
      ++i;  // a lone '-' or '/', or an executable comment's opening
    }
  }
}

}  // namespace

size_t NextScanStop(std::string_view sql, size_t i) { return NextNotable(sql, i); }

utils::Status BindArgs(std::string_view sql, std::span<const Value> args, const Escaper& esc,
                       std::string* out) {
  return BindArgList(sql, ArgList(args), nullptr, esc, out);
}

utils::Status BindArgList(std::string_view sql, const ArgList& args, const KnownMarkers* known, const Escaper& esc,
                          std::string* out) {
  out->clear();
  // Without known places the text is scanned once: the markers' places are
  // kept (on the stack for the usual few) for the binding below, which
  // follows the count check.
  constexpr size_t kKept = 64;
  size_t kept[kKept];
  std::vector<size_t> more;
  size_t markers = 0;
  if (known != nullptr) {
    markers = known->at.size();
  } else {
    ForEachMarker(sql, !esc.NoBackslashEscapes(), [&](size_t pos) {
      if (markers < kKept) {
        kept[markers] = pos;
      } else {
        more.push_back(pos);
      }
      ++markers;
    });
  }
  if (markers != args.size()) {
    return utils::Status::InvalidArgument(
        utils::Sprintf("sql: expected %d arguments, got %d", markers, args.size()));
  }
  out->reserve(sql.size() + args.size() * 12);
  size_t copied = 0;
  for (size_t next = 0; next < markers; ++next) {
    const size_t pos = known != nullptr ? known->at[next] : next < kKept ? kept[next] : more[next - kKept];
    out->append(sql.data() + copied, pos - copied);
    copied = pos + 1;
    if (!AppendBound(*out, args[next], esc)) {
      out->clear();
      return ConvertError(next, args[next]);
    }
  }
  out->append(sql.data() + copied, sql.size() - copied);
  return utils::Status::Ok();
}

std::vector<size_t> FindMarkers(std::string_view sql, bool backslash_escapes) {
  std::vector<size_t> at;
  ForEachMarker(sql, backslash_escapes, [&at](size_t pos) { at.push_back(pos); });
  return at;
}

}  // namespace db
