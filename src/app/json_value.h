#pragma once

// Parsing of the message values of the login2 and promotion topics into a
// generic JSON value, with the standard decoder's treatment of text bytes:
// bytes that are not valid UTF-8 read as U+FFFD each instead of failing the
// document. Parser messages are cut short, so that a megabyte-long value never
// ends up whole in a log line.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/status.h"

namespace app::jsonvalue {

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

}  // namespace app::jsonvalue
