#pragma once

// Strict decoding of flat JSON objects: the documents whose members the core
// reads one by one (message values of the login and enter/exit topics, game
// tallies, share statistics).
//
// The rules are those of the standard JSON decoding the producers rely on:
//   - the whole text must be one JSON value; a syntax error is reported before
//     any type error;
//   - null at the top leaves the target as it is, without error;
//   - a top-level value that is not an object is a type error;
//   - each member reaches the callback with views of its key and its value,
//     valid for the call; a key or text that needs no decoding (no escape,
//     valid UTF-8) may be a view of `doc` itself;
//     nested objects and arrays arrive as kinds only (their contents are
//     checked for syntax and skipped);
//   - the callback gives a type error text, or empty text when the member is
//     taken; decoding goes on after a type error, and the first one is the
//     result when the text is otherwise valid;
//   - bytes that are not valid UTF-8 are taken as U+FFFD each, inside strings
//     as elsewhere.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace app::flatjson {

struct Value {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kObject, kArray };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;       // kInt
  uint64_t u = 0;      // kUint (too large for int64)
  double d = 0;        // kFloat
  std::string_view text;  // kString: the decoded text; numbers: their literal
};

// The kind's name in decoder messages: "string", "number", "bool", "object",
// "array" or "null".
std::string_view KindName(Value::Kind kind);

// "json: cannot unmarshal <kind> into value of type <target>" (a number also
// names its literal).
std::string TypeError(const Value& v, std::string_view target);

using MemberFn = std::function<std::string(std::string_view key, const Value& value)>;

struct Outcome {
  utils::Status status;       // the syntax error, else the first type error
  bool syntax_error = false;  // the text is not JSON: no member reached the callback
                              // as part of a valid document, so the target is to be
                              // left as it was
  bool was_null = false;      // the document is null
};

// Decodes `doc` as described above. `target` names the decoded type in the
// message of a top-level type error.
Outcome DecodeObject(std::string_view doc, std::string_view target, const MemberFn& member);

// Integer member of the standard rules: a number literal without fraction or
// exponent that fits in 64 signed bits. Empty text when taken, else the error.
std::string TakeInt64(const Value& v, std::string_view target, int64_t* out);

// Whether `s` is valid UTF-8 (no overlong forms, no surrogates); a text of
// ASCII alone is seen to be so eight bytes at a time.
bool IsValidUtf8(std::string_view s);

// The usual document, read in one pass without the general reader: one
// object whose members are plain texts (no escapes, no control characters),
// integers of at most 18 digits (no fraction, no exponent, no "-0"), booleans
// or null, with blanks between, and at most kRoom of them. Any other text
// (nesting, escapes, other numbers, too many members, a syntax error) is not
// read here and goes to the general reader, which gives the same members and
// values for the documents read here. A text that is not valid UTF-8 is not
// read here either.
class PlainObject {
 public:
  static constexpr size_t kRoom = 32;

  // Whether `doc` is such a document; its members are then in document
  // order, duplicates included, as views of `doc`.
  bool Read(std::string_view doc);

  size_t size() const { return count_; }
  // Places the reading found within doc_: views without a bounds check.
  std::string_view key(size_t i) const { return {doc_.data() + found_[i].key.start, found_[i].key.size}; }
  // kString (the text as written), kInt (the literal in text), kBool or kNull.
  Value value(size_t i) const;
  // The member's kind, and its text (a number's literal) as written.
  Value::Kind kind(size_t i) const { return found_[i].kind; }
  std::string_view text(size_t i) const { return {doc_.data() + found_[i].text.start, found_[i].text.size}; }

 private:
  // Filled as each member is read; left uninitialised before, since setting
  // up all the room would cost more than reading a usual document. Places
  // in `doc` rather than views: a view would set itself up empty.
  struct Span {
    size_t start;
    size_t size;
  };
  struct Member {
    Span key;
    Span text;  // a text, or a number's literal
    Value::Kind kind;
    bool b;
  };
  Member found_[kRoom];
  size_t count_ = 0;
  std::string_view doc_;
};

}  // namespace app::flatjson
