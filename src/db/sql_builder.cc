#include "db/sql_builder.h"

#include "db/literal.h"
#include "utils/format.h"
#include "xlog/plain_logger.h"

namespace db {

namespace {

// A column name between back-quotes, back-quotes inside it doubled.
void AppendColumn(std::string& text, std::string_view name) {
  text.append(WrapSymbol);
  if (name.find('`') == std::string_view::npos) {
    text.append(name);  // the usual name: nothing to double
  } else {
    for (char c : name) {
      if (c == '`') text.push_back('`');
      text.push_back(c);
    }
  }
  text.append(WrapSymbol);
}

// A map the caller owns, shared without taking ownership.
std::shared_ptr<SBValues> Borrow(SBValues& values) {
  return std::shared_ptr<SBValues>(std::shared_ptr<SBValues>(), &values);
}

}  // namespace

SB::SB(int kind) : db_(Obj()), t_(kind) {}

SB Insert(bool ignore) {
  SB sb(SB::kInsert);
  sb.values_ = std::make_shared<SBValues>();
  sb.ignore_ = ignore;
  return sb;
}

SB Delete() { return SB(SB::kDelete); }

SB Update() {
  SB sb(SB::kUpdate);
  sb.Value(SBValues());
  return sb;
}

SB Select(std::string columns) {
  SB sb(SB::kSelect);
  sb.field_ = std::move(columns);
  return sb;
}

SB InsertOrUpdate() { return SB(SB::kInsertOrUpdate); }

SB& SB::Value(SBValues& values) {
  values_ = Borrow(values);
  return *this;
}
SB& SB::Value2(SBValues& values) {
  values2_ = Borrow(values);
  return *this;
}
SB& SB::Value(SBValues&& values) {
  values_ = std::make_shared<SBValues>(std::move(values));
  return *this;
}
SB& SB::Value2(SBValues&& values) {
  values2_ = std::make_shared<SBValues>(std::move(values));
  return *this;
}

SB& SB::AddValue(std::string column, db::Value v) {
  if (!values_) values_ = std::make_shared<SBValues>();
  values_->Add(std::move(column), std::move(v));
  return *this;
}

SB& SB::AddValue2(std::string column, db::Value v) {
  if (!values2_) values2_ = std::make_shared<SBValues>();
  values2_->Add(std::move(column), std::move(v));
  return *this;
}

bool SB::IsMySQL() const {
  return db_ == nullptr || db_->Type.empty() || db_->Type == dbType;
}

void SB::AppendColumnList(std::string& text) {
  std::string markers;
  bool first = true;
  for (const auto& [name, v] : *values_) {
    if (!first) {
      text.push_back(',');
      markers.push_back(',');
    }
    first = false;
    AppendColumn(text, name);
    markers.push_back('?');
    // An insert stores an increment's amount; an insert-or-update passes it on.
    const IncVal* inc = v.If<IncVal>();
    if (inc != nullptr && t_ == kInsert) {
      args_.emplace_back(inc->Val);
    } else {
      args_.push_back(v);
    }
  }
  text.append(") VALUES (");
  text.append(markers);
}

void SB::AppendAssignments(std::string& text, const SBValues& values) {
  bool first = true;
  for (const auto& [name, v] : values) {
    if (!first) text.push_back(',');
    first = false;
    AppendColumn(text, name);
    text.push_back('=');
    if (const IncVal* inc = v.If<IncVal>()) {
      AppendColumn(text, inc->BaseField.empty() ? std::string_view(name) : std::string_view(inc->BaseField));
      if (inc->Val >= 0) text.push_back('+');
      text.append(std::to_string(inc->Val));
    } else {
      text.push_back('?');
      args_.push_back(v);
    }
  }
}

utils::Result<std::string> SB::ToSql() {
  args_.clear();
  std::string text;
  // Room for the usual statement and its arguments, so that neither is
  // grown piece by piece.
  text.reserve(256);
  args_.reserve((values_ ? values_->size() : 0) + (values2_ ? values2_->size() : 0));
  switch (t_) {
    case kInsert:
      if (table_.empty()) return utils::Status::InvalidArgument("table cannot be empty");
      if (!values_ || values_->empty()) return utils::Status::InvalidArgument("values cannot be empty");
      text = ignore_ ? "INSERT IGNORE INTO " : "INSERT INTO ";
      text.append(table_);
      text.append(" (");
      AppendColumnList(text);
      text.push_back(')');
      break;
    case kDelete:
      if (table_.empty()) break;
      if (where_.empty() && !unsafe_) return utils::Status::InvalidArgument("deleting all data is not safe");
      text = "DELETE " + table_ + " FROM " + table_;
      if (!where_.empty()) text.append(" WHERE ").append(where_);
      break;
    case kUpdate:
      if (table_.empty()) break;
      if (where_.empty() && !unsafe_) return utils::Status::InvalidArgument("updating all data is not safe");
      text.append("UPDATE ").append(table_).append(" SET ");
      if (values_) AppendAssignments(text, *values_);
      if (!where_.empty()) text.append(" WHERE ").append(where_);
      break;
    case kSelect:
      text.append("SELECT ").append(field_);
      if (!table_.empty()) text.append(" FROM ").append(table_);
      if (!where_.empty()) text.append(" WHERE ").append(where_);
      if (!group_.empty()) text.append(" GROUP BY ").append(group_);
      if (!order_.empty()) text.append(" ORDER BY ").append(order_);
      if (!limit_.empty() && IsMySQL()) text.append(" LIMIT ").append(limit_);
      break;
    case kInsertOrUpdate:
      if (table_.empty()) break;
      text = "INSERT INTO " + table_ + " (";
      if (values_) {
        AppendColumnList(text);
      } else {
        text.append(") VALUES (");
      }
      text.append(") ON DUPLICATE KEY UPDATE ");
      if (values2_) AppendAssignments(text, *values2_);
      break;
    default:
      break;
  }
  return text;
}

utils::Result<std::string> SB::ToSql(bool return_full_sql) {
  auto text = ToSql();
  if (!text.ok() || !return_full_sql) return text;
  return db::FullSql(*text, args_);
}

utils::Status SB::NoHandle() const {
  return utils::Status::Internal("sql: statement builder has no database handle");
}

void SB::PrintDebug(const std::string& text, const Args* own, const Args& caller) const {
  // Operands joined by single blanks, as one plain log line.
  std::string line = "\n\tSQL prepare statement:\n\t ";
  line.append(text);
  if (own != nullptr) {
    line.append(" \n\tMap args:\n\t ");
    line.append(ArgsText(*own));
  }
  line.append(" \n\tParams:\n\t ");
  line.append(ArgsText(caller));
  line.push_back('\n');
  xlog::PlainStderr().Print(line);
}

SBResult SB::Exec(const Args& args) {
  SBResult r;
  auto built = ToSql();
  if (!built.ok()) {
    r.Err = built.status();
    return r;
  }
  r.Sql = std::move(built).value();
  if (debug_) PrintDebug(r.Sql, &args_, args);
  Args all;
  const Args* run_args = &args_;
  if (!args.empty()) {
    all.reserve(args_.size() + args.size());
    all = args_;
    all.insert(all.end(), args.begin(), args.end());
    run_args = &all;
  }
  std::string full;
  if (fullsql_) {
    auto text = db::FullSql(r.Sql, *run_args);
    if (!text.ok()) {
      r.Err = text.status();
      return r;
    }
    full = std::move(text).value();
  }
  if (db_ == nullptr) {
    r.Err = NoHandle();
    return r;
  }
  utils::Result<ExecResult> res = fullsql_ ? db_->Exec(full) : db_->Exec(r.Sql, *run_args);
  if (!res.ok()) {
    r.Err = res.status();
    return r;
  }
  r.Success = true;
  if (t_ == kInsert) {
    if (dbType == "mysql") r.LastID = res->LastInsertId;
  } else if (t_ == kDelete || t_ == kUpdate || t_ == kInsertOrUpdate) {
    r.Affected = res->RowsAffected;
  }
  return r;
}

utils::Result<Results> SB::Query(const Args& args) {
  auto built = ToSql();
  if (!built.ok()) return built.status();
  if (debug_) PrintDebug(*built, nullptr, args);
  if (db_ == nullptr) return NoHandle();
  return db_->Select(*built, args);
}

utils::Result<OneRow> SB::QueryOne(const Args& args) {
  Limit(1, 0);
  auto built = ToSql();
  if (!built.ok()) return built.status();
  if (debug_) PrintDebug(*built, nullptr, args);
  if (db_ == nullptr) return NoHandle();
  return db_->SelectOne(*built, args);
}

utils::Result<Rows> SB::QueryAllRow(const Args& args) {
  auto built = ToSql();
  if (!built.ok()) return built.status();
  if (debug_) PrintDebug(*built, nullptr, args);
  if (db_ == nullptr) return NoHandle();
  return db_->Query(*built, args);
}

std::optional<Row> SB::QueryRow(const Args& args) {
  auto built = ToSql();
  if (!built.ok()) return std::nullopt;
  if (debug_) PrintDebug(*built, nullptr, args);
  if (db_ == nullptr) return Row(NoHandle());
  return db_->QueryRow(*built, args);
}

}  // namespace db
