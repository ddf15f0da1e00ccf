#pragma once

// Client-side argument binding: the statement text with each "?" marker
// replaced by its argument as a literal, text values escaped by the
// connection itself, so that the statement goes to the server in one round
// trip and no value can change what the statement does.

#include <span>
#include <string>
#include <string_view>

#include "db/value.h"
#include "utils/status.h"

namespace db {

// How one connection writes a text value between single quotes: it knows the
// connection's character set and whether the server treats the backslash as
// an escape.
class Escaper {
 public:
  virtual ~Escaper() = default;
  // False when the text cannot be written in the connection's character set.
  virtual bool AppendEscaped(std::string& out, std::string_view text) const = 0;
  virtual bool NoBackslashEscapes() const = 0;
};

// Markers are the "?" outside quoted strings, quoted names and comments (the
// places where a server-side prepared statement finds them too); their
// number must equal the number of arguments. Values without an SQL form (an
// IncVal, an unsupported value, NaN or an infinity) fail.
utils::Status BindArgs(std::string_view sql, std::span<const Value> args, const Escaper& esc,
                       std::string* out);
inline utils::Status BindArgs(std::string_view sql, const Args& args, const Escaper& esc, std::string* out) {
  return BindArgs(sql, std::span<const Value>(args), esc, out);
}

}  // namespace db
