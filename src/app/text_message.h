#pragma once

// The value of a login or enter/exit message: one JSON object whose members
// are all texts. A member that is null or absent reads as empty text; a member
// of any other JSON type fails the decoding.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace app {

class TextMessage {
 public:
  // Decodes `value`; on failure the message is left empty and the decoder's
  // error is given. A value of null decodes to an empty message.
  utils::Status Decode(std::string_view value);

  // The member's text; empty when it is absent or null. A member given twice
  // reads as its later value. The view holds until the next Decode.
  std::string_view Get(std::string_view name) const;

  // Distinct member names (for tests).
  size_t size() const;

 private:
  // Offsets into texts_, which grows while the members are read.
  struct Member {
    size_t name;
    size_t name_size;
    size_t text;
    size_t text_size;
  };
  // A message has a handful of members: they are kept in document order in
  // room of the object itself, and a lookup scans them from the last one, so
  // that decoding sorts nothing and allocates only texts_. Members beyond
  // that room go to more_.
  static constexpr size_t kInline = 16;

  size_t count() const { return inline_count_ + more_.size(); }
  const Member& at(size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  void Add(std::string_view name, std::string_view text);
  void Clear();

  Member inline_[kInline];
  size_t inline_count_ = 0;
  std::vector<Member> more_;
  // The names and texts of all members, one after the other.
  std::string texts_;
};

}  // namespace app
