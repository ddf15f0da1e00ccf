#pragma once

// SQL literals: a statement with "?" markers and its arguments turned into one
// text with every argument written in as a literal (the builder's full-text
// mode), and the quoting of text values for it.

#include <string>
#include <string_view>

#include "db/value.h"
#include "utils/status.h"

namespace db {

// Every "?" of str is a marker, also one inside a quoted string or a comment.
// A text without markers comes back unchanged whatever the arguments. A value
// with no literal form (bytes, IncVal, ...) fails with "invalid sql argument
// type: <type> => <value> (sql: <str>)"; so does a number of arguments other
// than the number of markers, because dropping or appending a value would run
// a statement other than the one written.
utils::Result<std::string> FullSql(std::string_view str, const Args& args);

// The text made safe between single quotes: each "'" doubled and each
// backslash doubled, so the server reads back exactly the original text
// (for a server that treats the backslash as an escape, the default).
std::string Quote(std::string_view s);

// The literal of one value; false when it has none. The argument binding
// writes null, booleans and integers the same way (and texts, bytes and
// floating-point numbers its own way).
bool AppendLiteral(std::string& out, const Value& v);

// The shortest decimal text that reads back as the same double, without an
// exponent (1e21 is written with its 21 zeros). False for NaN and infinities.
bool AppendFloatLiteral(std::string& out, double v);

}  // namespace db
