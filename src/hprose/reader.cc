/*
 * Decodes hprose-serialised bytes into Value trees. One cursor, pos_, moves forward over data_;
 * the public readers enter ReadAt, which takes a tag byte and hands the rest to the matching body
 * reader, and containers call back into ReadAt one level deeper. Strings, bytes, dates, GUIDs and
 * containers are numbered in the order they start, in slots_ and its parallel pending_, so that a
 * later reference can name them; class definitions collect in classes_. These tables last across
 * reads until Reset. An error returns at once and leaves the cursor and tables as they were at
 * that point.
 */
#include "hprose/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace hprose {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Input that cannot be read is the sender's fault, and reading it again gives
// the same result: Internal ("a peer's answer this process cannot read").
utils::Status Truncated() { return utils::Status::Internal("hprose: unexpected end of input"); }

// What a container reserves before reading its elements: the count from the
// wire, but never more than a few elements. Deeper elements may hold
// containers that reserve too, so reserving the full count (even a count the
// remaining bytes could back) at every level of nesting would multiply the
// input by the depth; past this size the vector grows by what was read.
constexpr size_t kMaxReserve = 16;
size_t InitialCapacity(size_t count) { return std::min(count, kMaxReserve); }

}  // namespace

// Clears the three tables together, so later reference and class indices count from 0 again. The
// cursor stays where it is, which lets the next value in the same input start a fresh numbering.
void Reader::Reset() {
  slots_.clear();
  pending_.clear();
  classes_.clear();
}

// Reports pos_ as it is at the call, so a caller that has already stepped over the bad byte must
// step back first if the offset is to name it.
utils::Status Reader::Malformed(std::string_view what) const {
  return utils::Status::Internal("hprose: malformed input at offset " + std::to_string(pos_) + ": " + std::string(what));
}

// Consumes the byte only when it matches; on a mismatch the cursor still points at the unexpected
// byte.
utils::Status Reader::Expect(char c) {
  if (AtEnd()) return Truncated();
  if (data_[pos_] != c) return Malformed(std::string("expected '") + c + "'");
  ++pos_;
  return {};
}

// No digits read as 0, so "a{}" is an empty list. Indices pass need_digits, because there a
// missing number would silently mean entry 0.
utils::Result<size_t> Reader::ReadCount(char terminator, bool need_digits) {
  size_t n = 0;
  size_t digits = 0;
  while (!AtEnd() && IsDigit(data_[pos_])) {
    // Eighteen digits stay below 10^18, so n cannot wrap in a 64-bit size_t. Leading zeros count
    // towards the limit.
    if (++digits > 18) return Malformed("count too long");
    n = n * 10 + static_cast<size_t>(data_[pos_] - '0');
    ++pos_;
  }
  if (need_digits && digits == 0) return Malformed("missing index");
  utils::Status s = Expect(terminator);
  if (!s.ok()) return s;
  return n;
}

// Claims the container's number before its children are read, so an outer list gets slot 0 and the
// first string inside it slot 1. Returns an index because nested reads append to slots_ meanwhile.
// If the container fails, its slot stays pending.
size_t Reader::NewSlot() {
  slots_.emplace_back();
  pending_.push_back(true);
  return slots_.size() - 1;
}

utils::Result<Value> Reader::Read() { return ReadAt(0); }

utils::Result<std::string> Reader::ReadString() {
  if (AtEnd()) return Truncated();
  char tag = data_[pos_];
  // The tag is only peeked at, since ReadAt consumes it. Null is refused here, while a reference
  // passes and has its target's kind checked below.
  if (tag != 'e' && tag != 'u' && tag != 's' && tag != 'r') return Malformed("expected a text");
  auto v = ReadAt(0);
  if (!v.ok()) return v.status();
  // The empty text is a Value kind of its own, so without this case it would be rejected as not a
  // text.
  if (v->kind() == Value::Kind::kEmpty) return std::string();
  if (v->kind() != Value::Kind::kString) return Malformed("reference to a value that is not a text");
  return v->AsString();
}

utils::Result<List> Reader::ReadList() {
  if (AtEnd()) return Truncated();
  char tag = data_[pos_];
  if (tag != 'a' && tag != 'r') return Malformed("expected a list");
  auto v = ReadAt(0);
  if (!v.ok()) return v.status();
  if (v->kind() != Value::Kind::kList) return Malformed("reference to a value that is not a list");
  return v->AsList();
}

utils::Result<Value> Reader::ReadAt(int depth) {
  // Bounds the recursion, and with it the stack that nested input can use. Depth kMaxDepth itself
  // is still accepted.
  if (depth > kMaxDepth) return Malformed("values nested too deeply");
  // Loops only for class definitions, which yield no value. Going round again instead of recursing
  // keeps a run of definitions from deepening the stack.
  for (;;) {
    if (AtEnd()) return Truncated();
    char tag = data_[pos_++];
    switch (tag) {
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return Value(static_cast<int64_t>(tag - '0'));
      case 'i':
      case 'l': return ReadInteger(tag);
      case 'd': return ReadDoubleText();
      case 'N': return Value(std::numeric_limits<double>::quiet_NaN());
      case 'I': return ReadInfinity();
      case 'n': return Value::Null();
      case 'e': return Value::Empty();
      case 't': return Value(true);
      case 'f': return Value(false);
      case 'u': return ReadUtf8Char();
      case 's': return ReadStringBody();
      case 'b': return ReadBytesBody();
      case 'D': return ReadDate(true);
      case 'T': return ReadDate(false);
      case 'g': return ReadGuid();
      case 'a': return ReadListBody(depth);
      case 'm': return ReadMapBody(depth);
      case 'o': return ReadObjectBody(depth);
      case 'r': return ReadRef();
      case 'c': {
        // A class definition stands right before a value (its first object).
        utils::Status s = ReadClass();
        if (!s.ok()) return s;
        continue;
      }
      default:
        --pos_;
        // The masks keep both indices within 0 to 15 even where char is signed and the byte is
        // above 0x7f.
        return Malformed(std::string("unexpected tag 0x") + "0123456789abcdef"[(tag >> 4) & 0xf] +
                         "0123456789abcdef"[tag & 0xf]);
    }
  }
}

// Tries 64 bits first, unsigned without a minus and signed with one, and falls back to a big
// integer. So 18446744073709551615 is still read as uint64_t, and 18446744073709551616 becomes
// text for FromBigInt.
utils::Result<Value> Reader::ReadInteger(char tag) {
  size_t start = pos_;
  bool negative = false;
  if (!AtEnd() && (data_[pos_] == '+' || data_[pos_] == '-')) {
    negative = data_[pos_] == '-';
    ++pos_;
  }
  size_t digits_start = pos_;
  while (!AtEnd() && IsDigit(data_[pos_])) ++pos_;
  if (AtEnd()) return Truncated();
  if (pos_ == digits_start || data_[pos_] != ';') return Malformed("bad integer");
  std::string_view digits = data_.substr(digits_start, pos_ - digits_start);
  ++pos_;  // ';'
  (void)start;
  (void)tag;
  if (!negative) {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    // The text holds nothing but digits, so the one possible failure is a value out of range,
    // which falls through to the big integer.
    if (ec == std::errc()) return Value(u);
  } else {
    // Parse with the sign so INT64_MIN fits.
    std::string_view signed_text = data_.substr(digits_start - 1, digits.size() + 1);
    int64_t i = 0;
    auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), i);
    if (ec == std::errc()) return Value(i);
  }
  // Beyond 64 bits: keep the digits (without leading zeros).
  size_t nz = digits.find_first_not_of('0');
  std::string text = negative ? "-" : "";
  text += digits.substr(nz == std::string_view::npos ? digits.size() - 1 : nz);
  return Value::FromBigInt(text);
}

utils::Result<Value> Reader::ReadDoubleText() {
  size_t start = pos_;
  while (!AtEnd() && data_[pos_] != ';') {
    char c = data_[pos_];
    // Without this filter from_chars would also accept spellings such as "inf" and "nan".
    if (!IsDigit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return Malformed("bad double");
    ++pos_;
  }
  if (AtEnd()) return Truncated();
  std::string_view text = data_.substr(start, pos_ - start);
  ++pos_;  // ';'
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a leading minus itself, so after the first sign is stripped a text like "+-1"
  // would otherwise pass.
  if (text.empty() || text[0] == '+' || text[0] == '-') return Malformed("bad double");
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars stops at the first character it cannot use: "1.5.2" ends after "1.5" and is refused
  // here.
  if (p != text.data() + text.size()) return Malformed("bad double");
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as strtod does.
    size_t e = text.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return Malformed("bad double");
  }
  // Applying the sign last keeps "-0" as negative zero.
  return Value(negative ? -d : d);
}

utils::Result<Value> Reader::ReadInfinity() {
  if (AtEnd()) return Truncated();
  char c = data_[pos_++];
  if (c == '+') return Value(std::numeric_limits<double>::infinity());
  if (c == '-') return Value(-std::numeric_limits<double>::infinity());
  --pos_;
  return Malformed("bad infinity sign");
}

// Reads a single character with no length or closing quote. It takes no reference slot, unlike the
// 's' form, so adding one would shift every later index.
utils::Result<Value> Reader::ReadUtf8Char() {
  if (AtEnd()) return Truncated();
  auto c = static_cast<unsigned char>(data_[pos_]);
  // The lead byte's high bits give the length: 0xC3 masked with 0xe0 is 0xc0, so two bytes.
  // Continuation bytes (0x80 to 0xBF) and 0xF8 upwards give 0.
  size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (len == 0) return Malformed("bad UTF-8 lead byte");
  if (remaining() < len) return Truncated();
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(data_[pos_ + k]) & 0xc0) != 0x80) return Malformed("bad UTF-8 sequence");
  }
  Value v(std::string(data_.substr(pos_, len)));
  pos_ += len;
  return v;
}

// The length counts UTF-16 units, not bytes or characters: a four-byte sequence costs 2, any
// shorter one costs 1. The letter "a" followed by one four-byte character is therefore 3 units in
// 5 bytes.
utils::Result<std::string> Reader::ReadUnits(size_t units) {
  size_t start = pos_;
  while (units > 0) {
    if (AtEnd()) return Truncated();
    auto c = static_cast<unsigned char>(data_[pos_]);
    size_t len;
    size_t cost = 1;
    if (c < 0x80) {
      len = 1;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cost = 2;
    } else {
      return Malformed("bad UTF-8 lead byte");
    }
    // With 1 unit left, a four-byte character would need 2. Refusing it also keeps the unsigned
    // subtraction below from wrapping.
    if (cost > units) return Malformed("text length splits a character");
    if (remaining() < len) return Truncated();
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(data_[pos_ + k]) & 0xc0) != 0x80) return Malformed("bad UTF-8 sequence");
    }
    pos_ += len;
    units -= cost;
  }
  return std::string(data_.substr(start, pos_ - start));
}

utils::Result<Value> Reader::ReadStringBody() {
  auto units = ReadCount('"');
  if (!units.ok()) return units.status();
  // Each unit takes at least one byte, so a larger count can be refused before scanning.
  if (*units > remaining()) return Truncated();
  auto text = ReadUnits(*units);
  if (!text.ok()) return text.status();
  utils::Status s = Expect('"');
  if (!s.ok()) return s;
  Value v(std::move(*text));
  slots_.push_back(v);
  // pending_ must grow with every push to slots_, because ReadRef uses one index for both. A
  // string holds no nested values, so it can be entered once complete.
  pending_.push_back(false);
  return v;
}

utils::Result<Value> Reader::ReadBytesBody() {
  auto n = ReadCount('"');
  if (!n.ok()) return n.status();
  // Here the count is in bytes. The check keeps the cursor from moving past the end below.
  if (*n > remaining()) return Truncated();
  Value v = Value::FromBytes(data_.substr(pos_, *n));
  pos_ += *n;
  utils::Status s = Expect('"');
  if (!s.ok()) return s;
  slots_.push_back(v);
  pending_.push_back(false);
  return v;
}

utils::Result<Value> Reader::ReadDate(bool with_date) {
  // Reads exactly width digits and checks the range; the cursor and out change only on success.
  auto fixed = [this](int width, int lo, int hi, int& out) -> utils::Status {
    if (remaining() < static_cast<size_t>(width)) return Truncated();
    int v = 0;
    for (int k = 0; k < width; ++k) {
      char c = data_[pos_ + k];
      if (!IsDigit(c)) return Malformed("bad date or time digit");
      v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return Malformed("date or time field out of range");
    pos_ += width;
    out = v;
    return {};
  };
  DateTime t;
  t.time_only = !with_date;
  utils::Status s;
  if (with_date) {
    if (!(s = fixed(4, 0, 9999, t.year)).ok()) return s;
    if (!(s = fixed(2, 1, 12, t.month)).ok()) return s;
    if (!(s = fixed(2, 1, 31, t.day)).ok()) return s;
  }
  bool has_time = !with_date;
  if (with_date && Peek() == 'T') {
    ++pos_;
    has_time = true;
  }
  if (has_time) {
    if (!(s = fixed(2, 0, 23, t.hour)).ok()) return s;
    if (!(s = fixed(2, 0, 59, t.minute)).ok()) return s;
    // 60 is allowed for a leap second.
    if (!(s = fixed(2, 0, 60, t.second)).ok()) return s;
    if (Peek() == '.') {
      ++pos_;
      int part = 0;
      if (!(s = fixed(3, 0, 999, part)).ok()) return s;
      // The fraction comes in groups of three digits, up to nine: ".123456" gives 123 * 1000000 +
      // 456 * 1000 = 123456000 ns. A group once begun must be complete, so ".1234" fails.
      int ns = part * 1000000;
      if (IsDigit(Peek())) {
        if (!(s = fixed(3, 0, 999, part)).ok()) return s;
        ns += part * 1000;
        if (IsDigit(Peek())) {
          if (!(s = fixed(3, 0, 999, part)).ok()) return s;
          ns += part;
        }
      }
      t.nanosecond = ns;
    }
  }
  if (AtEnd()) return Truncated();
  char zone = data_[pos_];
  if (zone != 'Z' && zone != ';') return Malformed("bad time zone mark");
  ++pos_;
  t.utc = zone == 'Z';
  Value v(t);
  slots_.push_back(v);
  pending_.push_back(false);
  return v;
}

utils::Result<Value> Reader::ReadGuid() {
  utils::Status s = Expect('{');
  if (!s.ok()) return s;
  // 36 characters plus the closing brace.
  if (remaining() < 37) return Truncated();
  std::string_view g = data_.substr(pos_, 36);
  for (size_t i = 0; i < g.size(); ++i) {
    bool ok = (i == 8 || i == 13 || i == 18 || i == 23) ? g[i] == '-' : IsHex(g[i]);
    if (!ok) return Malformed("bad GUID");
  }
  pos_ += 36;
  if (!(s = Expect('}')).ok()) return s;
  Value v = Value::FromGuid(g);
  slots_.push_back(v);
  pending_.push_back(false);
  return v;
}

utils::Result<Value> Reader::ReadListBody(int depth) {
  auto n = ReadCount('{');
  if (!n.ok()) return n.status();
  if (*n > remaining()) return Truncated();  // every element takes at least one byte
  size_t slot = NewSlot();
  List items;
  items.reserve(InitialCapacity(*n));
  for (size_t k = 0; k < *n; ++k) {
    auto e = ReadAt(depth + 1);
    if (!e.ok()) return e.status();
    items.push_back(std::move(*e));
  }
  utils::Status s = Expect('}');
  if (!s.ok()) return s;
  Value v(std::move(items));
  // The slot is filled only after the closing brace. Until then it is pending, so a list that
  // refers to itself from inside is refused by ReadRef.
  slots_[slot] = v;
  pending_[slot] = false;
  return v;
}

utils::Result<Value> Reader::ReadMapBody(int depth) {
  auto n = ReadCount('{');
  if (!n.ok()) return n.status();
  if (*n > remaining() / 2) return Truncated();  // every pair takes at least two bytes
  size_t slot = NewSlot();
  Map pairs;
  pairs.reserve(InitialCapacity(*n));
  for (size_t k = 0; k < *n; ++k) {
    auto key = ReadAt(depth + 1);
    if (!key.ok()) return key.status();
    auto val = ReadAt(depth + 1);
    if (!val.ok()) return val.status();
    // Pairs are appended in wire order and keys are not compared, so duplicate keys pass through.
    pairs.emplace_back(std::move(*key), std::move(*val));
  }
  utils::Status s = Expect('}');
  if (!s.ok()) return s;
  Value v(std::move(pairs));
  slots_[slot] = v;
  pending_[slot] = false;
  return v;
}

// Reads the name, the field count and the field names, as in c3"Foo"1{s2"id"}. The class name goes
// through ReadUnits and takes no slot, but each field name does; reference indices after a
// definition depend on this difference.
utils::Status Reader::ReadClass() {
  auto units = ReadCount('"');
  if (!units.ok()) return units.status();
  if (*units > remaining()) return Truncated();
  auto name = ReadUnits(*units);
  if (!name.ok()) return name.status();
  utils::Status s = Expect('"');
  if (!s.ok()) return s;
  auto count = ReadCount('{');
  if (!count.ok()) return count.status();
  if (*count > remaining() / 3) return Truncated();  // a field name takes at least 3 bytes (s"")
  ObjectClass def;
  def.name = std::move(*name);
  def.fields.reserve(InitialCapacity(*count));
  for (size_t k = 0; k < *count; ++k) {
    if (AtEnd()) return Truncated();
    if (data_[pos_] != 's') return Malformed("class field name is not in the s form");
    ++pos_;
    auto f = ReadStringBody();  // takes a reference slot
    if (!f.ok()) return f.status();
    def.fields.push_back(f->AsString());
  }
  if (!(s = Expect('}')).ok()) return s;
  // One definition shared by every object of the class.
  classes_.push_back(std::make_shared<const ObjectClass>(std::move(def)));
  return {};
}

// The wire carries a class index and then bare values in field order, without a count of its own.
// The count comes from the definition, so a finished object has exactly one value per field.
utils::Result<Value> Reader::ReadObjectBody(int depth) {
  auto index = ReadCount('{', true);
  if (!index.ok()) return index.status();
  if (*index >= classes_.size()) return Malformed("object of an undefined class");
  // Held by value, not by reference into the table: a field value may define
  // a class of its own, and the table then grows under a reference.
  std::shared_ptr<const ObjectClass> cls = classes_[*index];
  size_t n = cls->fields.size();
  if (n > remaining()) return Truncated();  // every field value takes at least one byte
  size_t slot = NewSlot();
  std::vector<Value> values;
  values.reserve(InitialCapacity(n));
  for (size_t k = 0; k < n; ++k) {
    auto e = ReadAt(depth + 1);
    if (!e.ok()) return e.status();
    values.push_back(std::move(*e));
  }
  utils::Status s = Expect('}');
  if (!s.ok()) return s;
  Value v(Object(std::move(cls), std::move(values)));
  slots_[slot] = v;
  pending_[slot] = false;
  return v;
}

// In a2{s1"x"r1;} the list is slot 0 and "x" slot 1, so r1 yields "x", while r0 at that place
// would be refused as pending. A reference takes no slot itself.
utils::Result<Value> Reader::ReadRef() {
  auto index = ReadCount(';', true);
  if (!index.ok()) return index.status();
  if (*index >= slots_.size()) return Malformed("reference out of range");
  if (pending_[*index]) return Malformed("reference to a value still being read");
  return slots_[*index];
}

// Starts with empty tables and demands that one value fill the input. The bytes "12" fail, because
// '1' is already a whole value and '2' is left over; twelve is written "i12;".
utils::Result<Value> Decode(std::string_view bytes) {
  Reader r(bytes);
  auto v = r.Read();
  if (!v.ok()) return v;
  if (!r.AtEnd()) return utils::Status::Internal("hprose: trailing bytes after the value");
  return v;
}

}  // namespace hprose
