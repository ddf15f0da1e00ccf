/*
 * Serialises Values into Hprose wire bytes appended to out_. Write enters WriteAt, which picks the
 * encoding by kind and recurses into lists, maps and objects. Unless simple_ is set, each
 * referable item takes the next slot number as it is written, and later occurrences of the same
 * text or shared container become "r<slot>;". The numbering therefore has to follow the output
 * order exactly. An error may leave a partial value in the output, which the caller has to
 * discard.
 */
#include "hprose/writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace hprose {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void AppendDecimal(std::string& out, uint64_t n) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, p);
}

// Pads with zeros to width, so 7 at width 2 gives "07". A longer number is not shortened, so
// callers check ranges first.
void AppendFixed(std::string& out, int v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  out += buf;
}

}  // namespace

// Counts the UTF-16 code units of a UTF-8 text and validates it on the way. The bytes c3 a9 give
// (0x03 << 6) | 0x29 = 0xe9, one unit; any four-byte character gives two.
utils::Result<size_t> Utf16Length(std::string_view s) {
  size_t units = 0;
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      ++units;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return utils::Status::InvalidArgument("hprose: invalid UTF-8 text");
    }
    // Has to come before the continuation bytes are read, or a text cut in mid-character would be
    // read past its end.
    if (n - i < len) return utils::Status::InvalidArgument("hprose: invalid UTF-8 text");
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return utils::Status::InvalidArgument("hprose: invalid UTF-8 text");
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. The overlong
    // pair c0 80 decodes to 0, below 0x80, and is refused, as are surrogates and values above
    // 0x10ffff.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return utils::Status::InvalidArgument("hprose: invalid UTF-8 text");
    }
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

// Restarts numbering for an independent stream without touching the output. The counter and the
// tables have to be cleared together, since a leftover entry would refer to a slot or class absent
// from the new stream.
void Writer::Reset() {
  next_slot_ = 0;
  refs_.clear();
  text_refs_.clear();
  classes_.clear();
}

// Zero is written as no digits at all, so an empty list is a{} and not a0{}.
void Writer::AppendCount(size_t n) {
  if (n != 0) AppendDecimal(out_, n);
}

// A single digit stands alone, without tag or terminator: 7 gives 7, -1 gives i-1; and 3000000000,
// beyond 32 bits, gives l3000000000;.
void Writer::WriteInt(int64_t i) {
  if (i >= 0 && i <= 9) {
    out_.push_back(static_cast<char>('0' + i));
    return;
  }
  out_.push_back(i >= INT32_MIN && i <= INT32_MAX ? 'i' : 'l');
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, p);
  out_.push_back(';');
}

void Writer::WriteUint(uint64_t u) {
  // Shares the encoding of WriteInt, so a number gives the same bytes whichever integer type it
  // came from.
  if (u <= static_cast<uint64_t>(INT64_MAX)) {
    WriteInt(static_cast<int64_t>(u));
    return;
  }
  out_.push_back('l');
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, p);
  out_.push_back(';');
}

void Writer::WriteDouble(double d) {
  if (std::isnan(d)) {
    out_.push_back('N');
    return;
  }
  if (std::isinf(d)) {
    out_ += d > 0 ? "I+" : "I-";
    return;
  }
  out_.push_back('d');
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double: 0.1
  // becomes d0.1;.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, p);
  out_.push_back(';');
}

// The counter advances even for a null identity: such an item cannot be referenced but still
// occupies a number, and skipping it would shift every later reference. refs_ is searched by
// address, so containers have to stay alive until Reset.
void Writer::TakeSlot(const void* identity) {
  if (simple_) return;
  if (identity != nullptr) refs_.emplace(identity, next_slot_);
  ++next_slot_;
}

void Writer::TakeTextSlot(std::string_view s) {
  if (simple_) return;
  // emplace keeps the first slot when a text is already known, as with a repeated field name; the
  // slot is used up all the same.
  text_refs_.emplace(std::string(s), next_slot_);
  ++next_slot_;
}

// Callers try this before writing a tag; a reference takes no slot itself. A list holding the same
// shared list [1] twice gives a2{a1{1}r1;}, the outer list being slot 0 and the inner one slot 1.
bool Writer::WriteRef(const void* identity) {
  if (simple_ || identity == nullptr) return false;
  auto it = refs_.find(identity);
  if (it == refs_.end()) return false;
  out_.push_back('r');
  AppendDecimal(out_, static_cast<uint64_t>(it->second));
  out_.push_back(';');
  return true;
}

// Validates first, so a bad text writes nothing. The empty and one-unit forms take no slot and are
// never referenced. Writing "ab" twice at the start of a stream gives s2"ab" and then r0;.
utils::Status Writer::WriteString(std::string_view s) {
  auto units = Utf16Length(s);
  if (!units.ok()) return units.status();
  if (*units == 0) {
    out_.push_back('e');
    return {};
  }
  if (*units == 1) {
    out_.push_back('u');
    out_ += s;
    return {};
  }
  if (!simple_) {
    auto it = text_refs_.find(std::string(s));
    if (it != text_refs_.end()) {
      out_.push_back('r');
      AppendDecimal(out_, static_cast<uint64_t>(it->second));
      out_.push_back(';');
      return {};
    }
  }
  out_.push_back('s');
  AppendCount(*units);
  out_.push_back('"');
  out_ += s;
  out_.push_back('"');
  TakeTextSlot(s);
  return {};
}

void Writer::WriteBytes(std::string_view b) {
  out_.push_back('b');
  // Counts bytes, unlike texts, which count UTF-16 units. Equal byte strings are written in full
  // each time, because no identity is recorded for them.
  AppendCount(b.size());
  out_.push_back('"');
  out_ += b;
  out_.push_back('"');
  TakeSlot(nullptr);
}

utils::Status Writer::WriteDateTime(const DateTime& t) {
  // A second of 60 is allowed for leap seconds. The day is checked against 31 whatever the month.
  bool ok = t.year >= 0 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
            t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 60 &&
            t.nanosecond >= 0 && t.nanosecond <= 999999999;
  if (!ok) return utils::Status::InvalidArgument("hprose: date or time out of range");
  // A date at exactly midnight is written without a time part, for example D20240305Z, while a
  // time of day keeps it even when zero: T000000Z.
  bool with_time = t.time_only || t.hour != 0 || t.minute != 0 || t.second != 0 || t.nanosecond != 0;
  if (!t.time_only) {
    out_.push_back('D');
    AppendFixed(out_, t.year, 4);
    AppendFixed(out_, t.month, 2);
    AppendFixed(out_, t.day, 2);
  }
  if (with_time) {
    out_.push_back('T');
    AppendFixed(out_, t.hour, 2);
    AppendFixed(out_, t.minute, 2);
    AppendFixed(out_, t.second, 2);
    if (t.nanosecond != 0) {
      out_.push_back('.');
      // Uses the shortest of 3, 6 or 9 digits that loses nothing: 5000000 ns gives .005, and 1500
      // ns, not a whole number of microseconds, gives .000001500.
      if (t.nanosecond % 1000000 == 0) {
        AppendFixed(out_, t.nanosecond / 1000000, 3);
      } else if (t.nanosecond % 1000 == 0) {
        AppendFixed(out_, t.nanosecond / 1000, 6);
      } else {
        AppendFixed(out_, t.nanosecond, 9);
      }
    }
  }
  out_.push_back(t.utc ? 'Z' : ';');
  TakeSlot(nullptr);
  return {};
}

utils::Status Writer::WriteGuid(const std::string& g) {
  bool ok = g.size() == 36;
  for (size_t i = 0; ok && i < g.size(); ++i) {
    ok = (i == 8 || i == 13 || i == 18 || i == 23) ? g[i] == '-' : IsHex(g[i]);
  }
  if (!ok) return utils::Status::InvalidArgument("hprose: malformed GUID");
  out_ += "g{";
  out_ += g;
  out_.push_back('}');
  TakeSlot(nullptr);
  return {};
}

// Writes the class definition on first use, then the object referring to it by index. A class P
// with field x and value 5 gives c1"P"1{s1"x"}o0{5}, where the field name takes slot 0 and the
// object slot 1.
utils::Status Writer::WriteObject(const Value& v, int depth) {
  const Object& o = v.AsObject();
  if (o.fields().size() != o.values.size()) {
    return utils::Status::InvalidArgument("hprose: object of class " + o.class_name() + " has " +
                                std::to_string(o.values.size()) + " values for " + std::to_string(o.fields().size()) +
                                " fields");
  }
  // Classes are matched by content, not by pointer. The NUL separator keeps fields "ab","c" apart
  // from "a","bc".
  std::string key = o.class_name();
  for (const std::string& f : o.fields()) {
    key.push_back('\0');
    key += f;
  }
  auto it = classes_.find(key);
  int index;
  if (it == classes_.end()) {
    auto units = Utf16Length(o.class_name());
    if (!units.ok()) return units.status();
    index = static_cast<int>(classes_.size());
    classes_.emplace(std::move(key), index);
    out_.push_back('c');
    AppendCount(*units);
    out_.push_back('"');
    out_ += o.class_name();
    out_.push_back('"');
    AppendCount(o.fields().size());
    out_.push_back('{');
    for (const std::string& f : o.fields()) {
      auto fu = Utf16Length(f);
      if (!fu.ok()) return fu.status();
      // Field names always use the s form, even at one unit or when repeated, and each takes a
      // slot ahead of the object.
      out_.push_back('s');
      AppendCount(*fu);
      out_.push_back('"');
      out_ += f;
      out_.push_back('"');
      TakeTextSlot(f);
    }
    out_.push_back('}');
  } else {
    index = it->second;
  }
  out_.push_back('o');
  AppendDecimal(out_, static_cast<uint64_t>(index));
  out_.push_back('{');
  // The slot is taken before the values are written, so that the object is numbered ahead of its
  // contents.
  TakeSlot(v.Identity());
  for (const Value& e : o.values) {
    utils::Status s = WriteAt(e, depth + 1);
    if (!s.ok()) return s;
  }
  out_.push_back('}');
  return {};
}

utils::Status Writer::Write(const Value& v) { return WriteAt(v, 0); }

// Writes a bare list that is not held in a Value. It takes a slot but has no identity, so nothing
// can refer back to it. Its elements start at depth 1, as they would under Write.
utils::Status Writer::WriteList(const List& items) {
  out_.push_back('a');
  AppendCount(items.size());
  out_.push_back('{');
  TakeSlot(nullptr);
  for (const Value& e : items) {
    utils::Status s = WriteAt(e, 1);
    if (!s.ok()) return s;
  }
  out_.push_back('}');
  return {};
}

utils::Status Writer::WriteAt(const Value& v, int depth) {
  // Bounds the recursion, and with it the stack. The top value is at depth 0 and each container
  // adds one.
  if (depth > kMaxDepth) return utils::Status::InvalidArgument("hprose: value nested too deeply");
  switch (v.kind()) {
    case Value::Kind::kNull: out_.push_back('n'); return {};
    case Value::Kind::kEmpty: out_.push_back('e'); return {};
    case Value::Kind::kBool: WriteBool(v.AsBool()); return {};
    case Value::Kind::kInt: WriteInt(v.AsInt()); return {};
    case Value::Kind::kUint: WriteUint(v.AsUint()); return {};
    case Value::Kind::kBigInt: {
      const std::string& d = v.AsBigInt();
      // FromBigInt stores its text unchecked, so the digits are verified here: "-" alone or an
      // empty text fails before anything is written.
      size_t start = (!d.empty() && d[0] == '-') ? 1 : 0;
      bool ok = d.size() > start;
      for (size_t i = start; ok && i < d.size(); ++i) ok = d[i] >= '0' && d[i] <= '9';
      if (!ok) return utils::Status::InvalidArgument("hprose: malformed big integer");
      out_.push_back('l');
      out_ += d;
      out_.push_back(';');
      return {};
    }
    case Value::Kind::kDouble: WriteDouble(v.AsDouble()); return {};
    case Value::Kind::kString: return WriteString(v.AsString());
    case Value::Kind::kBytes: WriteBytes(v.AsBytes()); return {};
    case Value::Kind::kDateTime: return WriteDateTime(v.AsDateTime());
    case Value::Kind::kGuid: return WriteGuid(v.AsGuid());
    case Value::Kind::kList: {
      if (WriteRef(v.Identity())) return {};
      const List& l = v.AsList();
      out_.push_back('a');
      AppendCount(l.size());
      out_.push_back('{');
      TakeSlot(v.Identity());
      for (const Value& e : l) {
        utils::Status s = WriteAt(e, depth + 1);
        if (!s.ok()) return s;
      }
      out_.push_back('}');
      return {};
    }
    case Value::Kind::kMap: {
      if (WriteRef(v.Identity())) return {};
      const Map& m = v.AsMap();
      out_.push_back('m');
      AppendCount(m.size());
      out_.push_back('{');
      TakeSlot(v.Identity());
      for (const auto& [k, e] : m) {
        // Key and value are written in turn, and both may take slots, so this order also fixes the
        // numbering.
        utils::Status s = WriteAt(k, depth + 1);
        if (!s.ok()) return s;
        s = WriteAt(e, depth + 1);
        if (!s.ok()) return s;
      }
      out_.push_back('}');
      return {};
    }
    case Value::Kind::kObject:
      if (WriteRef(v.Identity())) return {};
      return WriteObject(v, depth);
  }
  return utils::Status::Internal("hprose: unknown value kind");
}

// Encodes one value with a new Writer, so references never reach beyond this result. On failure
// the partial bytes are dropped and only the status is returned.
utils::Result<Bytes> Encode(const Value& v, bool simple) {
  Bytes out;
  Writer w(out, simple);
  utils::Status s = w.Write(v);
  if (!s.ok()) return s;
  return out;
}

}  // namespace hprose
