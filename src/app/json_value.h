#pragma once

// Parsing of the message values of the login2 and promotion topics into a
// generic JSON value, with the standard decoder's treatment of text bytes:
// bytes that are not valid UTF-8 read as U+FFFD each instead of failing the
// document. Parser messages are cut short, so that a megabyte-long value never
// ends up whole in a log line.
//
// Nothing here recurses over the document: parsing, walking and rendering keep
// their own stacks, and nlohmann destroys values without recursion. Parse
// still refuses documents nested deeper than kMaxDepth arrays and objects, so
// that a decoded value stays within what its users may walk.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/status.h"

namespace app::jsonvalue {

// The deepest nesting of arrays and objects Parse accepts, as the standard
// decoder has it; deeper documents fail with "json: exceeded max depth of
// 10000 nested arrays and objects".
inline constexpr size_t kMaxDepth = 10000;

utils::Result<nlohmann::json> Parse(std::string_view text);

// Walks the members of a top-level object in document order, calling
// `member` with each key and value. A nested array or object arrives as an
// empty one of its kind (its contents are checked for syntax only). A syntax
// error is the result; otherwise, when the document is not an object,
// `top_kind` tells its kind ("null" for null) and no member is walked.
// Without the whole document held in memory, a megabyte-long value with many
// members costs one pass.
using MemberFn = std::function<void(const std::string& key, const nlohmann::json& value)>;
utils::Status WalkObject(std::string_view text, const MemberFn& member, std::string* top_kind);

// The JSON kind of a value as decoder messages name it: "string", "number",
// "bool", "array", "object" or "null".
std::string_view KindName(const nlohmann::json& v);

// A number's text for decoder messages.
std::string NumberText(const nlohmann::json& v);

// The compact text of a value, exactly as nlohmann's dump() writes it, built
// with a stack of its own instead of one call per level.
std::string Dump(const nlohmann::json& v);

}  // namespace app::jsonvalue
