#include "app/flat_json.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "utils/utf8.h"

namespace app::flatjson {
namespace {

using Kind = Value::Kind;

// Parser messages can quote a whole token; a megabyte-long text must not end
// up in a log line.
constexpr size_t kMaxErrorText = 256;

std::string CleanParseError(const std::string& what) {
  std::string_view msg = what;
  if (msg.starts_with("[json.exception.")) {
    size_t close = msg.find("] ");
    if (close != std::string_view::npos) msg.remove_prefix(close + 2);
  }
  std::string out = "json: ";
  if (msg.size() > kMaxErrorText) {
    size_t cut = kMaxErrorText;
    // Do not split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
    out.append(msg.substr(0, cut));
    out.append("...");
  } else {
    out.append(msg);
  }
  return out;
}

class FlatSax {
 public:
  FlatSax(std::string_view target, const MemberFn& member) : target_(target), member_(member) {}

  bool null() { return Scalar(Value{}); }
  bool boolean(bool v) {
    Value x;
    x.kind = Kind::kBool;
    x.b = v;
    return Scalar(x);
  }
  bool number_integer(int64_t v) {
    std::string lit = std::to_string(v);
    Value x;
    x.kind = Kind::kInt;
    x.i = v;
    x.text = lit;
    return Scalar(x);
  }
  bool number_unsigned(uint64_t v) {
    std::string lit = std::to_string(v);
    Value x;
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      x.kind = Kind::kInt;
      x.i = static_cast<int64_t>(v);
    } else {
      x.kind = Kind::kUint;
      x.u = v;
    }
    x.text = lit;
    return Scalar(x);
  }
  bool number_float(double v, const std::string& raw) {
    Value x;
    x.kind = Kind::kFloat;
    x.d = v;
    x.text = raw;
    return Scalar(x);
  }
  bool string(std::string& v) {
    Value x;
    x.kind = Kind::kString;
    x.text = v;
    return Scalar(x);
  }
  bool binary(nlohmann::json::binary_t&) { return true; }  // not produced by the JSON reader

  bool start_object(std::size_t) { return Open(Kind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Kind::kArray); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    if (depth_ == 1) key_ = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_error_ = CleanParseError(e.what());
    return false;
  }

  const std::string& syntax_error() const { return syntax_error_; }
  const std::string& type_error() const { return type_error_; }
  bool was_null() const { return was_null_; }

 private:
  void NoteTypeError(std::string e) {
    if (type_error_.empty() && !e.empty()) type_error_ = std::move(e);
  }

  bool Scalar(const Value& v) {
    if (depth_ == 0) {
      if (v.kind == Kind::kNull) {
        was_null_ = true;
      } else {
        NoteTypeError(TypeError(v, target_));
      }
    } else if (depth_ == 1 && top_is_object_) {
      NoteTypeError(member_(key_, v));
    }
    return true;
  }

  bool Open(Kind kind) {
    if (depth_ == 0) {
      if (kind == Kind::kObject) {
        top_is_object_ = true;
      } else {
        Value v;
        v.kind = kind;
        NoteTypeError(TypeError(v, target_));
      }
    } else if (depth_ == 1 && top_is_object_) {
      Value v;
      v.kind = kind;
      NoteTypeError(member_(key_, v));
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  std::string_view target_;
  const MemberFn& member_;
  int depth_ = 0;
  bool top_is_object_ = false;
  bool was_null_ = false;
  std::string key_;
  std::string syntax_error_;
  std::string type_error_;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes that end the plain part of a text: its closing quote, an escape
// or a control character (the latter two send the text to the general reader).
constexpr auto kTextStop = [] {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 0x20; ++c) stop[c] = true;
  stop['"'] = true;
  stop['\\'] = true;
  return stop;
}();

// Whether every byte of `s` is ASCII, eight at a time: the usual document,
// which then needs no UTF-8 check.
bool AllAscii(std::string_view s) {
  size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    high |= w;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// The members of a plain object reach the callback only once the whole text
// has been seen to be one, so that anything else (nesting, escapes, other
// numbers, a syntax error) goes to the general reader from the start, which
// gives the same members, in the same order, for the documents taken here.
bool QuickDecode(std::string_view doc, const MemberFn& member, std::string* type_error) {
  PlainObject plain;
  if (!plain.Read(doc)) return false;
  for (size_t k = 0; k < plain.size(); ++k) {
    std::string e = member(plain.key(k), plain.value(k));
    if (type_error->empty() && !e.empty()) *type_error = std::move(e);
  }
  return true;
}

}  // namespace

bool IsValidUtf8(std::string_view s) { return AllAscii(s) || utils::IsValidUtf8(s); }

bool PlainObject::Read(std::string_view doc) {
  doc_ = doc;
  count_ = 0;
  size_t i = 0;
  const size_t n = doc.size();
  auto blanks = [&] {
    while (i < n && IsBlank(doc[i])) ++i;
  };
  // Whether a byte of a text is not ASCII: only then is the document checked
  // for UTF-8.
  bool wide = false;
  // doc[i] is the opening quote.
  auto text = [&](Span* out) {
    const size_t start = ++i;
    for (; i < n && !kTextStop[static_cast<unsigned char>(doc[i])]; ++i) {
      wide |= static_cast<unsigned char>(doc[i]) >= 0x80;
    }
    if (i == n || doc[i] != '"') return false;
    *out = Span{start, i - start};
    ++i;
    return true;
  };
  auto integer = [&](Member* m) {
    const size_t start = i;
    if (doc[i] == '-') ++i;
    const size_t digits = i;
    while (i < n && doc[i] >= '0' && doc[i] <= '9') ++i;
    const size_t len = i - digits;
    if (len == 0 || len > 18 || (doc[digits] == '0' && len > 1)) return false;
    if (i < n && (doc[i] == '.' || doc[i] == 'e' || doc[i] == 'E')) return false;
    m->text = Span{start, i - start};
    if (doc.substr(start, i - start) == "-0") return false;
    m->kind = Kind::kInt;
    return true;
  };
  auto word = [&](std::string_view w) {
    if (doc.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
  blanks();
  if (i >= n || doc[i] != '{') return false;
  ++i;
  blanks();
  if (i < n && doc[i] == '}') {
    ++i;
  } else {
    for (;;) {
      if (count_ == kRoom || i >= n || doc[i] != '"') return false;
      Member& m = found_[count_++];
      if (!text(&m.key)) return false;
      blanks();
      if (i >= n || doc[i] != ':') return false;
      ++i;
      blanks();
      if (i >= n) return false;
      const char c = doc[i];
      m.text = Span{0, 0};
      m.b = false;
      if (c == '"') {
        m.kind = Kind::kString;
        if (!text(&m.text)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!integer(&m)) return false;
      } else if (word("null")) {
        m.kind = Kind::kNull;
      } else if (word("true")) {
        m.kind = Kind::kBool;
        m.b = true;
      } else if (word("false")) {
        m.kind = Kind::kBool;
      } else {
        return false;
      }
      blanks();
      if (i < n && doc[i] == ',') {
        ++i;
        blanks();
        continue;
      }
      if (i < n && doc[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  blanks();
  if (i != n) return false;
  // Bytes outside texts are ASCII here; those inside must be UTF-8.
  return !wide || utils::IsValidUtf8(doc);
}

Value PlainObject::value(size_t k) const {
  const Member& m = found_[k];
  Value v;
  v.kind = m.kind;
  v.b = m.b;
  v.text = text(k);
  if (m.kind == Kind::kInt) std::from_chars(v.text.data(), v.text.data() + v.text.size(), v.i);
  return v;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
  }
  return "value";
}

std::string TypeError(const Value& v, std::string_view target) {
  std::string out = "json: cannot unmarshal ";
  out.append(KindName(v.kind));
  if ((v.kind == Kind::kInt || v.kind == Kind::kUint || v.kind == Kind::kFloat) && !v.text.empty() &&
      v.text.size() <= 64) {
    out.push_back(' ');
    out.append(v.text);
  }
  out.append(" into value of type ");
  out.append(target);
  return out;
}

std::string TakeInt64(const Value& v, std::string_view target, int64_t* out) {
  if (v.kind == Kind::kInt) {
    *out = v.i;
    return std::string();
  }
  // Null leaves the target as it is.
  if (v.kind == Kind::kNull) return std::string();
  // kUint does not fit; kFloat has a fraction or exponent (or is too large).
  return TypeError(v, target);
}

Outcome DecodeObject(std::string_view doc, std::string_view target, const MemberFn& member) {
  Outcome out;
  // The JSON reader would skip a byte order mark; the standard rules do not.
  if (doc.starts_with("\xEF\xBB\xBF")) {
    out.status = utils::Status::InvalidArgument("json: invalid character 'ï' looking for beginning of value");
    out.syntax_error = true;
    return out;
  }
  // The usual document, its UTF-8 checked on the way; a text that is not
  // UTF-8 is repaired first, and read again.
  std::string repaired;
  for (int pass = 0; pass < 2; ++pass) {
    if (std::string type_error; QuickDecode(doc, member, &type_error)) {
      if (!type_error.empty()) out.status = utils::Status::InvalidArgument(std::move(type_error));
      return out;
    }
    if (pass == 1 || IsValidUtf8(doc)) break;
    repaired = utils::ToValidUtf8(doc);
    doc = repaired;
  }
  FlatSax sax(target, member);
  nlohmann::json::sax_parse(doc.begin(), doc.end(), &sax, nlohmann::json::input_format_t::json,
                            /*strict=*/true);
  if (!sax.syntax_error().empty()) {
    out.status = utils::Status::InvalidArgument(sax.syntax_error());
    out.syntax_error = true;
    return out;
  }
  if (!sax.type_error().empty()) out.status = utils::Status::InvalidArgument(sax.type_error());
  out.was_null = sax.was_null();
  return out;
}

}  // namespace app::flatjson
