#pragma once

// Row cursors over a result that the server streams: Rows for any number of
// rows, Row for the first row of a query whose error shows when it is
// scanned. Every column value arrives as text or NULL.

#include <mariadb/mysql.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "db/value.h"
#include "utils/status.h"

namespace db {

// Where Scan puts one column. NULL goes only into an optional text; texts
// are parsed for numbers and booleans (1, 0, true, false, t, f, ...).
using ScanDest = std::variant<std::string*, std::optional<std::string>*, Bytes*, bool*, int8_t*,
                              int16_t*, int32_t*, int64_t*, uint8_t*, uint16_t*, uint32_t*,
                              uint64_t*, float*, double*>;

class Rows {
 public:
  Rows() = default;  // a statement that gave no result set
  // With copy_names false, Columns() stays empty: for a cursor read to its
  // end by the handle itself, which reads the names with Name().
  Rows(std::shared_ptr<Pool> keep, Lease lease, MYSQL_RES* res, bool copy_names = true);
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { Close(); }

  const std::vector<std::string>& Columns() const { return columns_; }
  // The number of columns and a column's name, while the result is open.
  size_t ColumnCount() const { return field_count_; }
  std::string_view Name(size_t column) const {
    return std::string_view(fields_[column].name, fields_[column].name_length);
  }

  // Moves to the next row; false at the end or on a failure (see Err).
  bool Next();
  bool IsNull(size_t column) const { return row_[column] == nullptr; }
  std::string_view Text(size_t column) const {
    return row_[column] == nullptr ? std::string_view() : std::string_view(row_[column], lengths_[column]);
  }

  // The current row into one destination per column.
  utils::Status Scan(std::initializer_list<ScanDest> dest) const;

  // The failure that ended Next, if any.
  const utils::Status& Err() const { return err_; }

  // Reads away the rest of the result and gives the connection back.
  void Close();

 private:
  std::shared_ptr<Pool> keep_;  // the pool outlives a cursor the caller holds
  Lease lease_;
  MYSQL_RES* res_ = nullptr;
  MYSQL_FIELD* fields_ = nullptr;  // the result's, freed with it
  size_t field_count_ = 0;
  std::vector<std::string> columns_;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  utils::Status err_;
};

class Row {
 public:
  explicit Row(utils::Status err) : err_(std::move(err)) {}
  explicit Row(Rows rows) : rows_(std::move(rows)) {}

  // The first row into the destinations, then the cursor closes. No row:
  // "sql: no rows in result set".
  utils::Status Scan(std::initializer_list<ScanDest> dest);
  const utils::Status& Err() const { return err_; }

 private:
  utils::Status err_;
  std::optional<Rows> rows_;
};

}  // namespace db
