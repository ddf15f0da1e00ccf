#pragma once

// YAML 1.1 documents read into generic values.

#include <string_view>

#include <nlohmann/json.hpp>

namespace tesmar {

// Parses the first document of text into a generic value. Plain scalars are
// typed as YAML 1.1 reads them: integers (decimal, 0-octal, 0x, 0b, with "_"
// separators), floats (also .inf and .nan), booleans (y/n, yes/no, true/false,
// on/off in their three spellings) and null (~, null, empty); quoted and block
// scalars stay text. Map keys become their text. Gives false when the text
// does not parse.
bool ParseYAML(std::string_view text, nlohmann::json* out);

// The type of one plain scalar as YAML 1.1 resolves it.
nlohmann::json ResolvePlainScalar(const std::string& scalar);

}  // namespace tesmar
