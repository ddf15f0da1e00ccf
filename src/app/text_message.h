#pragma once

// The value of a login or enter/exit message: one JSON object whose members
// are all texts. A member that is null or absent reads as empty text; a member
// of any other JSON type fails the decoding.

#include <cstddef>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace app {

class TextMessage {
 public:
  TextMessage() = default;
  // Members point into the object's own text: a copy or move would leave
  // them pointing into the original.
  TextMessage(const TextMessage&) = delete;
  TextMessage& operator=(const TextMessage&) = delete;

  // Decodes `value`; on failure the message is left empty and the decoder's
  // error is given. A value of null decodes to an empty message.
  utils::Status Decode(std::string_view value);
  // The same without a copy of `value`: names and texts that need no
  // decoding are views of `value` itself, which must stay as it is while
  // the message is read (a handler's message value, for the handler's call).
  utils::Status DecodeInPlace(std::string_view value);

  // The member's text; empty when it is absent or null. A member given twice
  // reads as its later value. The view holds until the next Decode.
  std::string_view Get(std::string_view name) const;

  // Distinct member names (for tests).
  size_t size() const;

 private:
  // A member's name and text: views of doc_, or of decoded_ when the reader
  // had to decode them. Pointers and sizes, not views, so that the room
  // below costs nothing to set up.
  struct Member {
    const char* name;
    size_t name_size;
    const char* text;
    size_t text_size;
  };
  // A message has a handful of members: they are kept in document order in
  // room of the object itself, and a lookup scans them from the last one, so
  // that decoding sorts nothing. Members beyond that room go to more_.
  static constexpr size_t kInline = 16;

  size_t count() const { return inline_count_ + more_.size(); }
  const Member& at(size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  // `s` where it stays for the life of the message.
  std::string_view Keep(std::string_view s);
  void Add(std::string_view name, std::string_view text);
  // Add for a name and text that stay as they are for the life of the message.
  void Put(std::string_view name, std::string_view text);
  void Clear();

  Member inline_[kInline];
  size_t inline_count_ = 0;
  std::vector<Member> more_;
  // Decodes text_.
  utils::Status DecodeText();

  // The value as given, which the reader reads: names and texts that need no
  // decoding are views of it, and cost no copy of their own. A copy in doc_,
  // or the caller's own text (DecodeInPlace).
  std::string doc_;
  std::string_view text_;
  // Names and texts the reader decoded; in a list, so that they stay where
  // they are while more are added, and nothing is allocated when empty.
  std::forward_list<std::string> decoded_;
};

}  // namespace app
