#pragma once

// Client-side argument binding: the statement text with each "?" marker
// replaced by its argument as a literal, text values escaped by the
// connection itself, so that the statement goes to the server in one round
// trip and no value can change what the statement does.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The arguments of one statement: a list of values, or values held
// elsewhere and pointed to in order (the statement builder's columns, which
// so are not copied for a run).
class ArgList {
 public:
  ArgList() = default;
  explicit ArgList(std::span<const Value> values) : values_(values.data()), size_(values.size()) {}
  explicit ArgList(std::span<const Value* const> refs) : refs_(refs.data()), size_(refs.size()) {}
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Value& operator[](size_t i) const { return refs_ != nullptr ? *refs_[i] : values_[i]; }

 private:
  const Value* values_ = nullptr;
  const Value* const* refs_ = nullptr;
  size_t size_ = 0;
};

// The places of a text's markers when its writer knows them (the statement
// builder, which writes them itself): in increasing order, exactly the
// markers BindArgs finds, so that the text need not be scanned for them.
struct KnownMarkers {
  std::span<const uint32_t> at;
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
// The same for arguments of either form; with `known` (not null) the text
// is not scanned and its markers are those given.
utils::Status BindArgList(std::string_view sql, const ArgList& args, const KnownMarkers* known, const Escaper& esc,
                          std::string* out);

// The first byte of sql at or after i at which the marker scan of BindArgs
// has something to decide (a quote, the start of a comment, a dash, a
// marker), or sql.size(): a text whose only such bytes are "?" has a marker
// at each of them wherever it stands in a statement.
size_t NextScanStop(std::string_view sql, size_t i);

// The places of the markers BindArgs finds in sql.
std::vector<size_t> FindMarkers(std::string_view sql, bool backslash_escapes);

}  // namespace db
