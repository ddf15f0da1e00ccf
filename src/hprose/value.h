#pragma once

// The dynamic value that Hprose calls and replies carry.
//
// A Value is cheap to copy: scalars are held inline; texts, byte strings,
// GUIDs, big integers, lists, maps and objects behind a shared pointer to
// immutable content. So a value read many times over through references costs
// its bytes once. Two Values copied from one list share it, which is how the
// writer recognises "the very same list" and may write a reference for the
// second occurrence.
//
// Integers: every integer that fits int64 is held as kInt, whatever type it
// was built from; kUint holds only values above the int64 range; kBigInt keeps
// the decimal digits of integers beyond 64 bits that arrive on the wire.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/status.h"

namespace hprose {

// Raw bytes on the wire and in byte-string values.
using Bytes = std::string;

class Value;
using List = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;  // pairs in wire order
struct Object;

// A date-time or time of day as the wire carries it: fields, not an instant,
// so nothing depends on the reader's time zone.
struct DateTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;       // 0 .. 999999999
  bool utc = true;          // false: local time of the reader ("...;")
  bool time_only = false;   // a time of day ("T..." without a date)

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Tag types for the two payload-less kinds.
struct NullTag {
  friend bool operator==(NullTag, NullTag) { return true; }
};
struct EmptyTag {
  friend bool operator==(EmptyTag, EmptyTag) { return true; }
};

class Value {
 public:
  enum class Kind {
    kNull,      // n
    kEmpty,     // e: empty text / empty bytes
    kBool,      // t f
    kInt,       // 0-9 i l within int64
    kUint,      // l above int64 max
    kBigInt,    // l beyond 64 bits: decimal digits kept as text
    kDouble,    // d N I+ I-
    kString,    // u s (UTF-8)
    kBytes,     // b
    kDateTime,  // D T
    kGuid,      // g{...}: the 36 characters between the braces
    kList,      // a
    kMap,       // m
    kObject,    // c/o
  };

  Value() = default;  // null
  Value(NullTag) {}   // NOLINT
  Value(EmptyTag) : v_(EmptyTag{}) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else if (static_cast<uint64_t>(i) <= static_cast<uint64_t>(INT64_MAX)) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = UintBox{static_cast<uint64_t>(i)};
    }
  }
  Value(double d) : v_(d) {}                                  // NOLINT
  Value(const char* s) : v_(Text(s)) {}                       // NOLINT
  Value(std::string s) : v_(Text(std::move(s))) {}            // NOLINT
  Value(std::string_view s) : v_(Text(std::string(s))) {}     // NOLINT
  Value(List items);                                          // NOLINT
  Value(Map pairs);                                           // NOLINT
  Value(Object obj);                                          // NOLINT
  Value(DateTime dt) : v_(dt) {}                              // NOLINT

  static Value Null() { return Value(); }
  static Value Empty() { return Value(EmptyTag{}); }
  static Value FromBytes(std::string_view b) { Value v; v.v_ = ByteBox(std::string(b)); return v; }
  static Value FromBytes(const std::vector<uint8_t>& b) {
    return FromBytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  static Value FromGuid(std::string_view g) { Value v; v.v_ = GuidBox(std::string(g)); return v; }
  // digits: optional "-" then decimal digits, beyond the 64-bit ranges.
  static Value FromBigInt(std::string_view digits) { Value v; v.v_ = BigBox(std::string(digits)); return v; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsEmpty() const { return kind() == Kind::kEmpty; }
  bool IsInteger() const { return kind() == Kind::kInt || kind() == Kind::kUint; }

  // Direct access; the kind must match (checked, throws std::bad_variant_access).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<UintBox>(v_).v; }
  double AsDouble() const { return std::get<double>(v_); }
  const std::string& AsString() const { return *std::get<Text>(v_).s; }
  const std::string& AsBytes() const { return *std::get<ByteBox>(v_).s; }
  const std::string& AsGuid() const { return *std::get<GuidBox>(v_).s; }
  const std::string& AsBigInt() const { return *std::get<BigBox>(v_).s; }
  const DateTime& AsDateTime() const { return std::get<DateTime>(v_); }
  const List& AsList() const;
  const Map& AsMap() const;
  const Object& AsObject() const;

  // Identity of a shared list, map or object (nullptr for other kinds); the
  // writer keys its references on it.
  const void* Identity() const;

  // Forgiving conversions into C++ types, by the reading rules of the format:
  // integers exactly (error outside the target range), integral doubles as
  // integers, null and empty as 0, decimal texts parsed, booleans as 1 / 0.
  utils::Result<int64_t> ToInt64() const;
  utils::Result<uint64_t> ToUint64() const;
  utils::Result<double> ToDouble() const;
  // Text of texts, byte strings, GUIDs and numbers; "" for null and empty.
  utils::Result<std::string> ToText() const;
  // Booleans; integers and doubles by != 0; null and empty as false; texts
  // "true"/"false"/"1"/"0"/"".
  utils::Result<bool> ToBool() const;

  // Map entry whose key is the text `key` (nullptr when absent or not a map);
  // for an object, the field of that name.
  const Value* Find(std::string_view key) const;
  // Map entry whose key is the integer `key` (integer or decimal-text keys).
  const Value* Find(int64_t key) const;

  // Readable rendering for logs, error texts and test failures (not a wire
  // format). It stops after kDebugStringLimit bytes and then ends in "...": a
  // value shared many times over through references renders in bounded time
  // and space.
  std::string DebugString() const;
  static constexpr size_t kDebugStringLimit = 1024;

  // Structural equality; NaN equals NaN so decoded values compare with the
  // expected ones.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Immutable bytes behind a shared pointer, compared by content; the tag
  // keeps the four kinds that hold bytes apart in the variant.
  template <int Tag>
  struct SharedBytes {
    explicit SharedBytes(std::string b) : s(std::make_shared<const std::string>(std::move(b))) {}
    std::shared_ptr<const std::string> s;  // never null
    friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.s == b.s || *a.s == *b.s; }
  };
  using Text = SharedBytes<0>;
  using ByteBox = SharedBytes<1>;
  using GuidBox = SharedBytes<2>;
  using BigBox = SharedBytes<3>;
  struct UintBox {
    uint64_t v;
    bool operator==(const UintBox&) const = default;
  };
  // Order must match Kind.
  std::variant<NullTag, EmptyTag, bool, int64_t, UintBox, BigBox, double, Text, ByteBox, DateTime, GuidBox,
               std::shared_ptr<const List>, std::shared_ptr<const Map>, std::shared_ptr<const Object>>
      v_;
};

// The class of an object: its name and field names in order. It never changes
// once built, so every object of one class shares a single definition (the
// reader builds one per class definition on the wire, not one per object).
struct ObjectClass {
  std::string name;
  std::vector<std::string> fields;
  friend bool operator==(const ObjectClass&, const ObjectClass&) = default;
};

// An object of a named class: the class and the field values in class order.
struct Object {
  Object();  // class "" without fields, no values
  Object(std::string class_name, std::vector<std::string> fields, std::vector<Value> values);
  Object(std::shared_ptr<const ObjectClass> cls, std::vector<Value> values);

  const std::string& class_name() const { return cls_->name; }
  const std::vector<std::string>& fields() const { return cls_->fields; }
  // The shared definition; never null.
  const std::shared_ptr<const ObjectClass>& object_class() const { return cls_; }

  std::vector<Value> values;

  // The value of field `name`, or nullptr.
  const Value* Field(std::string_view name) const;
  // Equal class names, field names and values.
  friend bool operator==(const Object& a, const Object& b);

 private:
  std::shared_ptr<const ObjectClass> cls_;
};

// gtest and log rendering.
void PrintTo(const Value& v, std::ostream* os);

}  // namespace hprose
