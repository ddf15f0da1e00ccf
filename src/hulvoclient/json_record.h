#pragma once

// Decoding of the account service's JSON texts into records with declared
// field tables, by the standard rules: a member is found by its "json" key,
// exactly or else in another letter case; unknown keys are ignored; null
// leaves a member as it was; a value of the wrong type (or out of the member's
// range) is skipped and reported as the first error while the other members
// are still filled; a text that is not JSON fills nothing.

#include <string>
#include <string_view>

#include "utils/fields.h"
#include "utils/status.h"

namespace hulvoclient {

// Decodes `text` into `*record` (a kRecord slot) without building a
// document; the first error, if any.
utils::Status DecodeJsonText(std::string_view text, const utils::Slot& record);

template <class R>
utils::Status JsonDecodeWithError(std::string_view text, R* record) {
  return DecodeJsonText(text, utils::RecordSlot(*record));
}

// As JsonDecodeWithError, but a failure is written as the line
// "Json Decode[<text>] Error:<message>" to standard error (plain line logger);
// the record keeps what was filled.
void LogJsonDecodeError(std::string_view text, const utils::Status& error);

template <class R>
void JsonDecode(std::string_view text, R* record) {
  utils::Status st = JsonDecodeWithError(text, record);
  if (!st.ok()) LogJsonDecodeError(text, st);
}

}  // namespace hulvoclient
