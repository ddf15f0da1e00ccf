#pragma once

#include <string>
#include <utility>

#include "utils/fields.h"

namespace hulvoclient {

// A field-table entry whose only tag is its JSON key, as every record of the
// account service declares its members.
template <class R, class M>
utils::FieldEntry<R> JsonField(std::string name, M R::*member, std::string key) {
  return utils::Field(std::move(name), member, {{"json", std::move(key)}});
}

}  // namespace hulvoclient
