#pragma once

// The one argument value of the data-access package: what a statement argument,
// a column value of the statement builder or a literal of the full-text mode can
// be. Each alternative is a distinct type, so that "the value is a signed 64-bit
// integer" is a plain question and never a conversion.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "utils/format.h"

namespace db {

using Bytes = utils::Bytes;

// Increment marker: as the value of an update's column it makes the column
// BaseField + Val (the column itself when BaseField is empty).
struct IncVal {
  int64_t Val = 0;
  std::string BaseField;

  auto FieldValues() const { return std::tie(Val, BaseField); }
  friend bool operator==(const IncVal&, const IncVal&) = default;
};

// A value no statement can take (a nested list or object of a decoded
// message, a record): carried as its type name and its default text so that
// the statement that meets it fails with a readable error instead of losing it.
struct Unsupported {
  std::string type_name;
  std::string text;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t,
                               uint16_t, uint32_t, uint64_t, float, double, std::string, Bytes,
                               IncVal, Unsupported>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(signed char v) : v_(static_cast<int8_t>(v)) {}
  Value(short v) : v_(static_cast<int16_t>(v)) {}
  Value(int v) : v_(static_cast<int32_t>(v)) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned char v) : v_(static_cast<uint8_t>(v)) {}
  Value(unsigned short v) : v_(static_cast<uint16_t>(v)) {}
  Value(unsigned int v) : v_(static_cast<uint32_t>(v)) {}
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  Value(float v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(IncVal v) : v_(std::move(v)) {}
  Value(Unsupported v) : v_(std::move(v)) {}
  // A char is neither a number nor a text here; a pointer other than a C
  // string would silently become a boolean.
  Value(char) = delete;
  template <class T>
  Value(T*) = delete;

  const Storage& storage() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }

  // The held value when it is exactly of type T, otherwise null.
  template <class T>
  const T* If() const {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

using Args = std::vector<Value>;

// The type's name as errors print it: int8 ... int64, uint8 ... uint64,
// float32, float64, bool, string, []uint8, db.IncVal; "<nil>" for null.
std::string TypeName(const Value& v);

// Default text form: numbers in their shortest decimal form, text as it is,
// bytes as "[1 2 3]", an IncVal as "{3 base}", null as "<nil>".
void AppendValueText(std::string& out, const Value& v);
std::string ValueText(const Value& v);

// A list in its default text form: "[" elements separated by blanks "]".
std::string ArgsText(const Args& args);

}  // namespace db
