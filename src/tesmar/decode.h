#pragma once

// From the namespaces of the configuration centre to the caller's record.

#include <string>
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
// A YAML or JSON document over the limits of yaml_value.h (size, nesting,
// alias expansion) fails the whole build with an invalid-argument error
// "namespace <name>: <what was exceeded>".
utils::Result<nlohmann::json> BuildNamespaceValues(const namespaceCache& caches);

// The generic value of one YAML or JSON document as BuildNamespaceValues
// builds it: a map (an empty one for text that does not parse or is not a
// map), or the error of a document over a limit.
utils::Result<nlohmann::json> YAMLDocumentValue(std::string_view content);
utils::Result<nlohmann::json> JSONDocumentValue(std::string_view content);

// Whether a namespace with these keys may be taken into the cache: a
// document namespace (".yaml" or ".json" in its name, as above) whose
// "content" does not parse, is over a limit, or is a value other than a map
// (a list, a text, a number; an empty document is fine) is refused with an
// invalid-argument error "namespace <name>: <why>", the parser's reason cut
// to utils::kShownBytes. Every other namespace is fine.
utils::Status CheckNamespaceContent(const std::string& ns, const KeyValues& configurations);

// Decodes the namespaces into the record behind slot. With one-namespace mode
// on and exactly one namespace contributing, that namespace's value alone is
// decoded; otherwise the map whose top-level keys are the namespace names.
utils::Status decode(const namespaceCache& caches, const utils::Slot& record, bool one_namespace_mode,
                     std::string_view tag_name);

}  // namespace tesmar
