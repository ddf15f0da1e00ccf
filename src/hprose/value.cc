/*
 * Implements the dynamic value: construction, forgiving conversions, lookups, equality and a
 * bounded debug rendering. Lists, maps and objects go once into shared immutable storage, and
 * Identity exposes the address of that storage so equality can skip a walk. The To* conversions
 * switch on the kind, return on success and otherwise fall out of the switch into ConversionError,
 * which quotes the value through DebugString. An Object pairs a shared class definition with its
 * own values, and lookups return pointers into that storage.
 */
#include "hprose/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>

namespace hprose {

namespace {

utils::Status ConversionError(const Value& v, const char* target) {
  // A value not of the type asked for: a reply this process cannot read.
  return utils::Status::Internal("hprose: cannot convert " + v.DebugString() + " to " + target);
}

// Parses a whole decimal text (optional sign) into T; false when it is not one.
template <class T>
bool ParseInteger(std::string_view s, T& out) {
  // std::from_chars accepts no leading plus, so "+42" is parsed as "42" and a lone "+" is refused
  // as empty.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests matter: ec reports overflow of T, while p catches a tail, as in "12x", where
  // parsing stops at the x with ec still clear.
  return ec == std::errc() && p == s.data() + s.size();
}

// Follows the steps of ParseInteger for doubles. from_chars also takes exponents and the words
// "inf" and "nan", and a magnitude outside the double range such as "1e999" gives false.
bool ParseDouble(std::string_view s, double& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// An integral double inside [lo, hi] as T.
template <class T>
bool IntegralDouble(double d, T& out) {
  // Infinities and NaN go first, then fractions: 3.0 passes and 3.5 does not. The range tests have
  // to precede the cast, because casting an out-of-range double to an integer is undefined
  // behaviour.
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // 2^63 and 2^64 are exactly representable; the ranges are half-open there.
  constexpr double kLimit = std::is_signed_v<T> ? 9223372036854775808.0 : 18446744073709551616.0;
  if (d >= kLimit) return false;
  // The lower bound is inclusive: -2^63 is a valid int64, while unsigned targets accept nothing
  // below zero.
  if (std::is_signed_v<T> ? d < -kLimit : d < 0) return false;
  out = static_cast<T>(d);
  return true;
}

// Appends with a budget: nothing more once `out` holds `limit` bytes, so a
// rendering never walks more of a value than it can show.
void AppendEscaped(std::string& out, std::string_view s, size_t limit) {
  for (unsigned char c : s) {
    // The budget is tested before a byte, not after, so one escape such as \x0a can overshoot the
    // limit by up to three bytes. DebugString cuts the excess.
    if (out.size() >= limit) return;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Recurses through containers and tests the budget on entry and before each element. A return from
// inside a loop leaves the bracket open, which is harmless because the text has then reached the
// limit and DebugString ends it in "...". Each nested container adds at least its opening bracket,
// so the budget bounds the recursion depth too.
void AppendDebug(std::string& out, const Value& v, size_t limit) {
  if (out.size() >= limit) return;
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; break;
    case Value::Kind::kEmpty: out += "empty"; break;
    case Value::Kind::kBool: out += v.AsBool() ? "true" : "false"; break;
    case Value::Kind::kInt: out += std::to_string(v.AsInt()); break;
    // The suffixes keep kinds apart in error texts: "u" for kUint, "n" for big integers and "d"
    // for doubles. Without the last, the double 1.0 would print as plain "1", just like the
    // integer.
    case Value::Kind::kUint: out += std::to_string(v.AsUint()) + "u"; break;
    case Value::Kind::kBigInt:
      AppendEscaped(out, v.AsBigInt(), limit);
      out += "n";
      break;
    case Value::Kind::kDouble: {
      double d = v.AsDouble();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "+Inf" : "-Inf";
      } else {
        char buf[64];
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, p);
        out += "d";
      }
      break;
    }
    case Value::Kind::kString:
      out += '"';
      AppendEscaped(out, v.AsString(), limit);
      out += '"';
      break;
    case Value::Kind::kBytes:
      out += "b\"";
      AppendEscaped(out, v.AsBytes(), limit);
      out += '"';
      break;
    case Value::Kind::kDateTime: {
      const DateTime& t = v.AsDateTime();
      char buf[80];
      // Prints the date fields even for a time of day, after the word "time". A default DateTime
      // gives 1970-01-01 00:00:00.000000000Z.
      std::snprintf(buf, sizeof buf, "%s%04d-%02d-%02d %02d:%02d:%02d.%09d%s", t.time_only ? "time " : "", t.year,
                    t.month, t.day, t.hour, t.minute, t.second, t.nanosecond, t.utc ? "Z" : " local");
      out += buf;
      break;
    }
    case Value::Kind::kGuid: out += "guid{" + v.AsGuid() + "}"; break;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (out.size() >= limit) return;
        if (!first) out += ", ";
        first = false;
        AppendDebug(out, e, limit);
      }
      out += ']';
      break;
    }
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (out.size() >= limit) return;
        if (!first) out += ", ";
        first = false;
        AppendDebug(out, k, limit);
        out += ": ";
        AppendDebug(out, e, limit);
      }
      out += '}';
      break;
    }
    case Value::Kind::kObject: {
      const Object& o = v.AsObject();
      AppendEscaped(out, o.class_name(), limit);
      out += "{";
      for (size_t i = 0; i < o.fields().size(); ++i) {
        if (out.size() >= limit) return;
        if (i) out += ", ";
        AppendEscaped(out, o.fields()[i], limit);
        out += ": ";
        // An object may hold fewer values than its class has fields; such a field prints its name
        // with nothing after the colon.
        if (i < o.values.size()) AppendDebug(out, o.values[i], limit);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// Each construction makes new storage. Copies of one Value share it, but two Values built
// separately from equal lists have different identities.
Value::Value(List items) : v_(std::make_shared<const List>(std::move(items))) {}
Value::Value(Map pairs) : v_(std::make_shared<const Map>(std::move(pairs))) {}
Value::Value(Object obj) : v_(std::make_shared<const Object>(std::move(obj))) {}

const List& Value::AsList() const { return *std::get<std::shared_ptr<const List>>(v_); }
const Map& Value::AsMap() const { return *std::get<std::shared_ptr<const Map>>(v_); }
const Object& Value::AsObject() const { return *std::get<std::shared_ptr<const Object>>(v_); }

// The address identifies content only while some Value still holds it; once freed, it can be
// reused by an unrelated list, map or object.
const void* Value::Identity() const {
  switch (kind()) {
    case Kind::kList: return std::get<std::shared_ptr<const List>>(v_).get();
    case Kind::kMap: return std::get<std::shared_ptr<const Map>>(v_).get();
    case Kind::kObject: return std::get<std::shared_ptr<const Object>>(v_).get();
    default: return nullptr;
  }
}

// kUint and kBigInt land in the error branch because they lie outside int64. The text "42" and the
// double 42.0 both give 42, whereas the text "42.0" fails, since texts are parsed as integers
// only.
utils::Result<int64_t> Value::ToInt64() const {
  int64_t out = 0;
  switch (kind()) {
    case Kind::kInt: return AsInt();
    case Kind::kNull:
    case Kind::kEmpty: return int64_t{0};
    case Kind::kBool: return int64_t{AsBool() ? 1 : 0};
    case Kind::kDouble:
      if (IntegralDouble(AsDouble(), out)) return out;
      break;
    case Kind::kString:
      if (ParseInteger(AsString(), out)) return out;
      break;
    default: break;
  }
  return ConversionError(*this, "int64");
}

utils::Result<uint64_t> Value::ToUint64() const {
  uint64_t out = 0;
  switch (kind()) {
    case Kind::kInt:
      if (AsInt() >= 0) return static_cast<uint64_t>(AsInt());
      break;
    case Kind::kUint: return AsUint();
    case Kind::kNull:
    case Kind::kEmpty: return uint64_t{0};
    case Kind::kBool: return uint64_t{AsBool() ? 1u : 0u};
    case Kind::kDouble:
      if (IntegralDouble(AsDouble(), out)) return out;
      break;
    case Kind::kString: {
      std::string_view s = AsString();
      // Refuses every text with a leading minus, "-0" included, while "+7" gives 7.
      if (!s.empty() && s[0] != '-' && ParseInteger(s, out)) return out;
      break;
    }
    default: break;
  }
  return ConversionError(*this, "uint64");
}

utils::Result<double> Value::ToDouble() const {
  double out = 0;
  switch (kind()) {
    // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992. No error is
    // raised for lost precision.
    case Kind::kInt: return static_cast<double>(AsInt());
    case Kind::kUint: return static_cast<double>(AsUint());
    case Kind::kBigInt:
      if (ParseDouble(AsBigInt(), out)) return out;
      break;
    case Kind::kDouble: return AsDouble();
    case Kind::kNull:
    case Kind::kEmpty: return 0.0;
    case Kind::kBool: return AsBool() ? 1.0 : 0.0;
    case Kind::kString:
      if (ParseDouble(AsString(), out)) return out;
      break;
    default: break;
  }
  return ConversionError(*this, "double");
}

// Numbers come out without the kind suffixes of the debug form, so 2.0 gives "2". Byte strings are
// returned as they are, with no UTF-8 check. Date-times, lists, maps and objects are errors.
utils::Result<std::string> Value::ToText() const {
  switch (kind()) {
    case Kind::kString: return AsString();
    case Kind::kBytes: return AsBytes();
    case Kind::kGuid: return AsGuid();
    case Kind::kBigInt: return AsBigInt();
    case Kind::kNull:
    case Kind::kEmpty: return std::string();
    case Kind::kInt: return std::to_string(AsInt());
    case Kind::kUint: return std::to_string(AsUint());
    case Kind::kBool: return std::string(AsBool() ? "true" : "false");
    case Kind::kDouble: {
      double d = AsDouble();
      if (std::isnan(d)) return std::string("NaN");
      if (std::isinf(d)) return std::string(d > 0 ? "+Inf" : "-Inf");
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, p);
    }
    default: break;
  }
  return ConversionError(*this, "text");
}

utils::Result<bool> Value::ToBool() const {
  switch (kind()) {
    case Kind::kBool: return AsBool();
    case Kind::kNull:
    case Kind::kEmpty: return false;
    case Kind::kInt: return AsInt() != 0;
    // kUint holds only values above the int64 range, so it cannot be zero.
    case Kind::kUint: return true;
    case Kind::kDouble: return AsDouble() != 0;
    case Kind::kString: {
      const std::string& s = AsString();
      if (s == "true" || s == "1") return true;
      if (s == "false" || s == "0" || s.empty()) return false;
      break;
    }
    default: break;
  }
  return ConversionError(*this, "bool");
}

// Scans in wire order, so the first of several equal keys wins and the cost grows with the map.
// The returned pointer refers to shared content and is good only while a Value holding that
// content exists.
const Value* Value::Find(std::string_view key) const {
  if (kind() == Kind::kObject) return AsObject().Field(key);
  if (kind() != Kind::kMap) return nullptr;
  for (const auto& [k, v] : AsMap()) {
    if (k.kind() == Kind::kString && k.AsString() == key) return &v;
    // An empty text can be held as kEmpty as well as kString, so a search for "" has to match
    // both.
    if (k.kind() == Kind::kEmpty && key.empty()) return &v;
  }
  return nullptr;
}

const Value* Value::Find(int64_t key) const {
  if (kind() != Kind::kMap) return nullptr;
  for (const auto& [k, v] : AsMap()) {
    // The kind filter is needed because ToInt64 also turns null, empty and booleans into 0 or 1,
    // which would let a key of true match 1. Doubles such as 7.0 do match 7.
    if (k.kind() == Kind::kInt || k.kind() == Kind::kString || k.kind() == Kind::kDouble) {
      auto n = k.ToInt64();
      if (n.ok() && *n == key) return &v;
    }
  }
  return nullptr;
}

std::string Value::DebugString() const {
  std::string out;
  AppendDebug(out, *this, kDebugStringLimit);
  // Reaching the limit exactly also counts as cut, so the result has at most 1027 bytes. The cut
  // is by bytes and may split a multi-byte character.
  if (out.size() >= kDebugStringLimit) {
    out.resize(kDebugStringLimit);
    out += "...";
  }
  return out;
}

// Kinds must agree before contents are compared: the integer 1 differs from the double 1.0, and
// kEmpty differs from a kString holding "".
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kDouble: {
      double x = a.AsDouble(), y = b.AsDouble();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      // The sign test separates 0.0 from -0.0, which == alone treats as equal.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Value::Kind::kList:
      // Shared storage is equal by definition, NaN elements included, so the identity test changes
      // no result. It spares walking the same content again each time it is referenced.
      return a.Identity() == b.Identity() || a.AsList() == b.AsList();
    case Value::Kind::kMap:
      return a.Identity() == b.Identity() || a.AsMap() == b.AsMap();
    case Value::Kind::kObject:
      return a.Identity() == b.Identity() || a.AsObject() == b.AsObject();
    default:
      return a.v_ == b.v_;
  }
}

namespace {

// One shared class with an empty name and no fields stands in wherever no class is given, which
// keeps cls_ non-null for the accessors that dereference it.
const std::shared_ptr<const ObjectClass>& NoClass() {
  static const std::shared_ptr<const ObjectClass> kNone = std::make_shared<const ObjectClass>();
  return kNone;
}

}  // namespace

Object::Object() : cls_(NoClass()) {}

Object::Object(std::string class_name, std::vector<std::string> fields, std::vector<Value> values)
    : values(std::move(values)),
      cls_(std::make_shared<const ObjectClass>(ObjectClass{std::move(class_name), std::move(fields)})) {}

// A null cls is replaced by NoClass(). The number of values is not compared with the number of
// fields here; Writer::WriteObject refuses a mismatch.
Object::Object(std::shared_ptr<const ObjectClass> cls, std::vector<Value> values)
    : values(std::move(values)), cls_(cls ? std::move(cls) : NoClass()) {}

bool operator==(const Object& a, const Object& b) {
  // Objects sharing one definition skip the comparison of names; separately built but equal
  // definitions still match.
  return (a.cls_ == b.cls_ || *a.cls_ == *b.cls_) && a.values == b.values;
}

const Value* Object::Field(std::string_view name) const {
  const std::vector<std::string>& names = fields();
  // Bounded by both sizes, so a field without a value gives nullptr, just like an unknown name.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (names[i] == name) return &values[i];
  }
  return nullptr;
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Value.
void PrintTo(const Value& v, std::ostream* os) { *os << v.DebugString(); }

}  // namespace hprose
