#pragma once

// Serialises Values in the Hprose 2.0 format.
//
// Integers go out as a digit (0-9), "i" (int32 range) or "l" (anything else),
// doubles as the shortest text that reads back the same, NaN/infinities as
// N/I+/I-, texts as e/u/s by their length in UTF-16 units. Unless the writer
// is in simple mode it writes references: for texts by equal content and for
// lists, maps and objects when the very same shared content appears again.
// Class definitions are written once per scope in either mode.
// A value that cannot be written (text that is not UTF-8, a date out of
// range, a malformed GUID or big integer, nesting too deep) is
// InvalidArgument: it fails the same way every time.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hprose/value.h"
#include "utils/status.h"

namespace hprose {

class Writer {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out, bool simple = false) : out_(out), simple_(simple) {}

  // Appends one value. Fails on a text that is not valid UTF-8, a GUID that is
  // not 36 characters, a date out of range or nesting deeper than kMaxDepth;
  // on failure `out` may hold a partial value.
  utils::Status Write(const Value& v);

  // Starts a new scope: empty reference and class tables.
  void Reset();

  // Typed shortcuts for values the caller already has in C++ form.
  void WriteInt(int64_t i);
  void WriteUint(uint64_t u);
  void WriteDouble(double d);
  void WriteBool(bool b) { out_.push_back(b ? 't' : 'f'); }
  void WriteNull() { out_.push_back('n'); }
  utils::Status WriteString(std::string_view s);
  void WriteBytes(std::string_view b);
  // A list held outside a Value (takes a slot; never written as a reference).
  utils::Status WriteList(const List& items);

  static constexpr int kMaxDepth = 256;

 private:
  utils::Status WriteAt(const Value& v, int depth);
  utils::Status WriteDateTime(const DateTime& dt);
  utils::Status WriteGuid(const std::string& g);
  utils::Status WriteObject(const Value& v, int depth);
  bool WriteRef(const void* identity);  // true when a reference was written
  void TakeSlot(const void* identity);
  void TakeTextSlot(std::string_view s);
  void AppendCount(size_t n);  // omitted when 0

  std::string& out_;
  bool simple_;
  int next_slot_ = 0;
  std::unordered_map<const void*, int> refs_;
  std::unordered_map<std::string, int> text_refs_;
  std::unordered_map<std::string, int> classes_;  // class key -> index
};

// Number of UTF-16 code units of a UTF-8 text, or an error when the text is
// not valid UTF-8.
utils::Result<size_t> Utf16Length(std::string_view utf8);

// One value in a fresh scope.
utils::Result<Bytes> Encode(const Value& v, bool simple = false);

}  // namespace hprose
