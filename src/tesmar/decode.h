#pragma once

// From the namespaces of the configuration centre to the caller's record.

#include <string_view>

#include <nlohmann/json.hpp>

#include "tesmar/cache.h"
#include "utils/fields.h"
#include "utils/status.h"

namespace tesmar {

// The generic value of every namespace, by namespace name:
//  - a name containing ".yaml": its "content" read as YAML, when there is
//    non-empty content (text that does not parse gives an empty map);
//  - else a name containing ".json": the same with JSON, numbers as
//    floating-point values;
//  - any other name: its keys and text values, also when it has none.
nlohmann::json BuildNamespaceValues(const namespaceCache& caches);

// Decodes the namespaces into the record behind slot. With one-namespace mode
// on and exactly one namespace contributing, that namespace's value alone is
// decoded; otherwise the map whose top-level keys are the namespace names.
utils::Status decode(const namespaceCache& caches, const utils::Slot& record, bool one_namespace_mode,
                     std::string_view tag_name);

}  // namespace tesmar
