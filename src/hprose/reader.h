#pragma once

// Reads Hprose 2.0 values from a byte string.
//
// Everything the format can carry is accepted, including references ("r"),
// class definitions and objects, dates, GUIDs and zero counts written
// explicitly. Malformed input gives an error, never a crash: truncation, an
// unexpected tag, a count larger than the bytes left, a reference out of
// range or to a container still being read, nesting deeper than kMaxDepth.
// Every such error is a utils::Status of kind Internal whose message starts
// with "hprose: ".
//
// Allocation is bounded by the bytes actually read, not by the counts the
// input announces: a count is checked against the bytes left (every element
// takes at least one) and reserves at most a few elements; objects share
// their class definition; a reference shares the value it names (texts, byte
// strings and containers are shared, not copied).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hprose/value.h"
#include "utils/status.h"

namespace hprose {

class Reader {
 public:
  // `data` must outlive the reader.
  explicit Reader(std::string_view data) : data_(data) {}

  // Reads one value at the current position.
  utils::Result<Value> Read();
  // Reads one value that must be a text (e, u, s, or a reference to one).
  utils::Result<std::string> ReadString();
  // Reads one value that must be a list (a or a reference to one).
  utils::Result<List> ReadList();

  // Starts a new scope: empty reference and class tables.
  void Reset();

  size_t position() const { return pos_; }
  bool AtEnd() const { return pos_ >= data_.size(); }
  // The next byte without consuming it; 0 at the end.
  char Peek() const { return AtEnd() ? '\0' : data_[pos_]; }
  void Skip() {
    if (!AtEnd()) ++pos_;
  }
  std::string_view rest() const { return data_.substr(pos_); }

  static constexpr int kMaxDepth = 256;

 private:
  utils::Result<Value> ReadAt(int depth);
  utils::Result<Value> ReadInteger(char tag);
  utils::Result<Value> ReadDoubleText();
  utils::Result<Value> ReadInfinity();
  utils::Result<Value> ReadUtf8Char();
  utils::Result<Value> ReadStringBody();
  utils::Result<std::string> ReadUnits(size_t units);
  utils::Result<Value> ReadBytesBody();
  utils::Result<Value> ReadDate(bool with_date);
  utils::Result<Value> ReadGuid();
  utils::Result<Value> ReadListBody(int depth);
  utils::Result<Value> ReadMapBody(int depth);
  utils::Status ReadClass();
  utils::Result<Value> ReadObjectBody(int depth);
  utils::Result<Value> ReadRef();
  // Digits then `terminator`; no digits reads as 0 unless `need_digits`.
  utils::Result<size_t> ReadCount(char terminator, bool need_digits = false);
  utils::Status Expect(char c);
  utils::Status Malformed(std::string_view what) const;
  size_t NewSlot();  // reserves a slot whose value is filled in later
  size_t remaining() const { return data_.size() - pos_; }

  std::string_view data_;
  size_t pos_ = 0;
  std::vector<Value> slots_;
  std::vector<bool> pending_;  // slot taken by a container still being read
  std::vector<std::shared_ptr<const ObjectClass>> classes_;
};

// Exactly one value filling the whole input, in a fresh scope.
utils::Result<Value> Decode(std::string_view bytes);

}  // namespace hprose
