#pragma once

// The reference decoding of the account service's JSON texts for the tests:
// the record filled from a whole document.

#include <nlohmann/json.hpp>

#include "utils/fields.h"
#include "utils/status.h"

namespace hulvoclient::reference {

// Fills the record behind `slot` (a kRecord slot) from the document by the
// rules of hulvoclient/json_record.h; the first error, if any.
utils::Status FillRecordFromJson(const nlohmann::json& doc, const utils::Slot& slot);

}  // namespace hulvoclient::reference
