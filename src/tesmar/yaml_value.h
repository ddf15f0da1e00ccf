#pragma once

// YAML 1.1 documents read into generic values, and the limits on one
// namespace document (YAML or JSON).

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/status.h"

namespace tesmar {

// A configuration document is a few KB; these limits are far above any real
// one and keep a hostile document from exhausting memory, time or the stack.
//
// The largest document read, in bytes: hundreds of times a real one, and
// small enough that the YAML parser (about a microsecond per node) is done
// with the worst document in a few seconds.
inline constexpr size_t kMaxDocumentBytes = size_t{1} << 20;
// The deepest nesting of maps and lists: the top-level value is at depth 0,
// and no value may be deeper than this.
inline constexpr int kMaxDocumentDepth = 256;
// Aliases let a small document stand for a huge value (a few hundred bytes of
// nested aliases expand to billions of nodes). The generic value of a YAML
// document may cost at most this much plus twice the document's size, where
// each node (map, list, scalar, null) costs 1 and each byte of scalar or key
// text costs 1. A document without aliases stays within that (it takes at
// least about half a byte of the document to make a node or a byte of text),
// so only the repetition that aliases add is limited: 100,000 leaves room to
// reuse an anchored section of a real configuration hundreds of times, and
// stops a bomb within milliseconds and a few MB.
inline constexpr size_t kAliasExpansionAllowance = 100000;

// Reads the first document of text into a generic value. Plain scalars are
// typed as YAML 1.1 reads them: integers (decimal, 0-octal, 0x, 0b, with "_"
// separators), floats (also .inf and .nan), booleans (y/n, yes/no, true/false,
// on/off in their three spellings) and null (~, null, empty); quoted and block
// scalars stay text. Map keys become their text.
// Text that does not parse gives success and a discarded value
// (out->is_discarded()), and the parser's reason in *parse_error when given.
// A document over one of the limits above gives an invalid-argument error
// saying which, and leaves *out discarded.
utils::Status ReadYAML(std::string_view text, nlohmann::json* out, std::string* parse_error = nullptr);

// As ReadYAML, but false for every failure (text that does not parse or a
// document over a limit).
bool ParseYAML(std::string_view text, nlohmann::json* out);

// The type of one plain scalar as YAML 1.1 resolves it. Linear in the length
// of the scalar.
nlohmann::json ResolvePlainScalar(const std::string& scalar);

}  // namespace tesmar
