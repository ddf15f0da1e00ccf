/*
 * Walks a result row by row over a leased connection and turns column texts into the caller's
 * typed variables. Next loads a row, Scan converts the loaded one, and Close frees the result
 * before the connection goes back to the pool. They share the row pointer, which is null before
 * the first Next, after the last row and after Close. Row wraps such a cursor for a single use: it
 * scans the first row, keeps the outcome and closes.
 */
#include "db/rows.h"

#include <mariadb/errmsg.h>

#include <charconv>
#include <limits>

#include "utils/convert.h"
#include "utils/format.h"
#include "utils/overload.h"

namespace db {

namespace {


// Compares the whole text, so "2", "tRUE" or an empty text fails and leaves *out as it was.
bool ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

template <class T>
bool ParseInteger(std::string_view s, T* out) {
  // from_chars accepts no leading plus, so it is dropped here and "+42" reads as 42.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || (std::is_unsigned_v<T> && s[0] == '-')) return false;
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Both tests are needed: "300" into an int8_t sets an error, while "12a" sets none and only
  // stops early at the "a". *out is written only after both pass.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

// Parses as double for either type and narrows at the end, so a float target gets the double
// rounded to float.
template <class T>
bool ParseFloating(std::string_view s, T* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  *out = static_cast<T>(v);
  return true;
}

}  // namespace

Rows::Rows(std::shared_ptr<Pool> keep, Lease lease, MYSQL_RES* res, bool copy_names)
    : keep_(std::move(keep)),
      lease_(std::move(lease)),
      res_(res),
      fields_(mysql_fetch_fields(res)),
      field_count_(mysql_num_fields(res)) {
  if (!copy_names) return;
  // Copied names stay readable through Columns() after Close, whereas Name() reads the result's
  // own memory.
  columns_.reserve(field_count_);
  for (size_t i = 0; i < field_count_; ++i) columns_.emplace_back(Name(i));
}

Rows::Rows(Rows&& o) noexcept
    : keep_(std::move(o.keep_)),
      lease_(std::move(o.lease_)),
      res_(o.res_),
      fields_(o.fields_),
      field_count_(o.field_count_),
      columns_(std::move(o.columns_)),
      row_(o.row_),
      lengths_(o.lengths_),
      err_(std::move(o.err_)) {
  // The new object now owns the result; without this the Close in the old one's destructor would
  // free it a second time.
  o.res_ = nullptr;
  o.row_ = nullptr;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // The result held so far must be freed while its own lease and pool are still in place.
    Close();
    keep_ = std::move(o.keep_);
    lease_ = std::move(o.lease_);
    res_ = o.res_;
    fields_ = o.fields_;
    field_count_ = o.field_count_;
    columns_ = std::move(o.columns_);
    row_ = o.row_;
    lengths_ = o.lengths_;
    err_ = std::move(o.err_);
    o.res_ = nullptr;
    o.row_ = nullptr;
  }
  return *this;
}

bool Rows::Next() {
  if (res_ == nullptr) return false;
  row_ = mysql_fetch_row(res_);
  if (row_ == nullptr) {
    // A null row means either the end or a failure; only the connection's error number tells them
    // apart.
    if (mysql_errno(lease_->mysql()) != 0) err_ = lease_->Error();
    return false;
  }
  // The lengths belong to the row just fetched, so they are asked for again after each fetch.
  lengths_ = mysql_fetch_lengths(res_);
  return true;
}

// The order matters: freeing the result uses the connection, Release looks at the broken mark to
// close or return it, and that calls into the pool, which keep_ may be the last to hold. A second
// call finds nothing left to do.
void Rows::Close() {
  if (res_ != nullptr) {
    mysql_free_result(res_);  // reads away the rows not yet fetched
    res_ = nullptr;
    row_ = nullptr;
    fields_ = nullptr;
    unsigned e = mysql_errno(lease_->mysql());
    // Errors in the client library's range mean the connection itself can no longer be relied on;
    // an error the server reported leaves it fit for reuse.
    if (e >= CR_MIN_ERROR && e <= CR_MAX_ERROR) lease_->MarkBroken();
  }
  lease_.Release();
  keep_.reset();
}

utils::Status Rows::Scan(std::initializer_list<ScanDest> dest) const {
  if (row_ == nullptr) return utils::Status::Internal("sql: Scan called without calling Next");
  if (dest.size() != field_count_) {
    return utils::Status::InvalidArgument(utils::Sprintf("sql: expected %d destination arguments in Scan, not %d",
                                               field_count_, dest.size()));
  }
  size_t i = 0;
  // Stops at the first column that fails; destinations before it have already been written.
  for (const ScanDest& d : dest) {
    const bool null = IsNull(i);
    const std::string_view text = Text(i);
    // The last handler takes the integer pointers; bool, float and double have exact handlers,
    // which overload resolution prefers.
    bool ok = std::visit(utils::Overload{
                             [&](std::optional<std::string>* p) {
                               if (null) {
                                 p->reset();
                               } else {
                                 p->emplace(text);
                               }
                               return true;
                             },
                             [&](std::string* p) {
                               if (null) return false;
                               p->assign(text);
                               return true;
                             },
                             [&](Bytes* p) {
                               if (null) return false;
                               p->assign(text.begin(), text.end());
                               return true;
                             },
                             [&](bool* p) { return !null && ParseBool(text, p); },
                             [&](float* p) { return !null && ParseFloating(text, p); },
                             [&](double* p) { return !null && ParseFloating(text, p); },
                             [&](auto* p) { return !null && ParseInteger(text, p); },
                         },
                         d);
    if (!ok) {
      std::string target = std::visit(
          utils::Overload{
              [](std::optional<std::string>*) -> std::string { return "*string"; },
              [](std::string*) -> std::string { return "string"; },
              [](Bytes*) -> std::string { return "[]uint8"; },
              [](bool*) -> std::string { return "bool"; },
              [](float*) -> std::string { return "float32"; },
              [](double*) -> std::string { return "float64"; },
              [](auto* p) -> std::string {
                using T = std::remove_pointer_t<decltype(p)>;
                // Builds the name from sign and width: int32_t gives "int32", uint8_t gives
                // "uint8".
                return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
              },
          },
          d);
      if (null) {
        return utils::Status::InvalidArgument(utils::Sprintf(
            "sql: Scan error on column index %d, name \"%s\": converting NULL to %s is unsupported", i,
            Name(i), target));
      }
      return utils::Status::InvalidArgument(utils::Sprintf(
          "sql: Scan error on column index %d, name \"%s\": converting \"%s\" to a %s: invalid syntax",
          i, Name(i), text, target));
    }
    ++i;
  }
  return utils::Status::Ok();
}

// A query error is returned on every call. Otherwise the first call uses up the cursor, so a
// second one reports no rows.
utils::Status Row::Scan(std::initializer_list<ScanDest> dest) {
  if (!err_.ok()) return err_;
  if (!rows_) return utils::Status::NotFound("sql: no rows in result set");
  utils::Status st;
  if (rows_->Next()) {
    st = rows_->Scan(dest);
  } else if (!rows_->Err().ok()) {
    // Without this test, a connection lost before the first row would pass for an empty result.
    st = rows_->Err();
  } else {
    st = utils::Status::NotFound("sql: no rows in result set");
  }
  // st already holds its own copy of the outcome, so the cursor and its error can go.
  rows_->Close();
  rows_.reset();
  return st;
}

}  // namespace db
