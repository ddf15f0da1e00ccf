#pragma once

// The value of a login or enter/exit message: one JSON object whose members
// are all texts. A member that is null or absent reads as empty text; a member
// of any other JSON type fails the decoding.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/status.h"

namespace app {

class TextMessage {
 public:
  // Decodes `value`; on failure the message stays empty and the decoder's
  // error is given. A value of null decodes to an empty message.
  utils::Status Decode(std::string_view value);

  // The member's text; empty when it is absent or null.
  const std::string& Get(std::string_view name) const;

  size_t size() const { return members_.size(); }

 private:
  // By name. A message has a handful of members: one sorted vector costs one
  // allocation where a tree took one per member.
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace app
