#pragma once

// The generic decoder: a generic value (maps, lists, numbers, booleans, text,
// null, as nlohmann::json holds them) into a record through its declared field
// table, matching map keys by the key a field declares under a tag name.
//
// Rules:
//  - A map decodes into a record field by field. A field's key is its tag under
//    the tag name (the field name when it has none); the map key equal to it is
//    taken, failing that one that differs only in letter case. Unknown map keys
//    are ignored; fields without a key keep their value.
//  - Null leaves the member as it was; an optional section stays absent.
//  - Text members take only text, integer members integers and floating-point
//    numbers (the fraction is cut off), boolean members only booleans, float
//    members any number, lists element by element, maps key by key.
//  - Anything else fails the whole decode with an error naming the key path
//    and both types. No value is ever quoted in an error: it may be a secret.
//    Members decoded before the failure keep what they got.

#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/fields.h"
#include "utils/status.h"

namespace tesmar {

utils::Status DecodeValue(const nlohmann::json& value, const utils::Slot& slot, std::string_view tag_name);

template <class R>
utils::Status DecodeRecord(const nlohmann::json& value, R& record, std::string_view tag_name) {
  return DecodeValue(value, utils::RecordSlot(record), tag_name);
}

// The name of a generic value's type as decode errors print it.
const char* GenericTypeName(const nlohmann::json& value);

}  // namespace tesmar
