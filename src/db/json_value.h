#pragma once

// Statement values from decoded JSON: numbers, texts, booleans and null keep
// their kind; a list or an object has no column form and becomes an
// Unsupported value, which the statement that meets it reports as its error.

#include <nlohmann/json.hpp>

#include "db/value.h"

namespace db {

// Integers stay integers (signed or unsigned as decoded), other numbers are
// doubles; callers that want every number as a double convert first.
Value ValueFromJson(const nlohmann::json& j);

}  // namespace db
