#include "db/sql_builder.h"

#include <algorithm>
#include <cstddef>
#include <functional>

#include "db/literal.h"
#include "utils/format.h"
#include "xlog/plain_logger.h"

namespace db {

namespace {

// A column name between back-quotes, back-quotes inside it doubled.
void AppendColumn(std::string& text, std::string_view name) {
  static_assert(WrapSymbol == "`");
  text.push_back('`');
  if (name.find('`') == std::string_view::npos) {
    text.append(name);  // the usual name: nothing to double
  } else {
    for (char c : name) {
      if (c == '`') text.push_back('`');
      text.push_back(c);
    }
  }
  text.push_back('`');
}

// Room for the text of one column in a column or assignment list: the name
// twice for an increment of itself, quotes, signs and the amount.
size_t ColumnRoom(const std::string& name, const Value& v) {
  size_t room = name.size() + 6;
  if (const IncVal* inc = v.If<IncVal>()) room += std::max(name.size(), inc->BaseField.size()) + 24;
  return room;
}

// A map the caller owns, shared without taking ownership.
std::shared_ptr<SBValues> Borrow(SBValues& values) {
  return std::shared_ptr<SBValues>(std::shared_ptr<SBValues>(), &values);
}

// The text of a query, built in a buffer the thread keeps, so that a query
// costs no allocation for its text. The buffer is taken for the query and
// given back after it: a query run meanwhile on the same thread (by an
// observer, say) builds in one of its own.
class QueryText {
 public:
  QueryText() : text_(std::move(Kept())) {}
  ~QueryText() { Kept() = std::move(text_); }
  QueryText(const QueryText&) = delete;
  QueryText& operator=(const QueryText&) = delete;
  std::string& get() { return text_; }

 private:
  static std::string& Kept() {
    thread_local std::string kept;
    return kept;
  }
  std::string text_;
};

}  // namespace

SB::SB(int kind) : db_(Obj()), t_(kind) {}

SB Insert(bool ignore) {
  SB sb(SB::kInsert);
  sb.values_ = std::make_shared<SBValues>();
  sb.ignore_ = ignore;
  return sb;
}

SB Delete() { return SB(SB::kDelete); }

SB Update() { return SB(SB::kUpdate); }  // no columns until Value or AddValue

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

SB& SB::AddValue(std::string_view column, db::Value v) {
  if (!values_) values_ = std::make_shared<SBValues>();
  values_->Add(column, std::move(v));
  return *this;
}

SB& SB::AddValue2(std::string_view column, db::Value v) {
  if (!values2_) values2_ = std::make_shared<SBValues>();
  values2_->Add(column, std::move(v));
  return *this;
}

bool SB::IsMySQL() const {
  return db_ == nullptr || db_->Type.empty() || db_->Type == dbType;
}

void SB::AppendColumnList(std::string& text) {
  bool first = true;
  for (const auto& [name, v] : *values_) {
    if (!first) text.push_back(',');
    first = false;
    AppendColumn(text, name);
    // An insert stores an increment's amount; an insert-or-update passes it on.
    const IncVal* inc = v.If<IncVal>();
    if (inc != nullptr && t_ == kInsert) {
      args_.emplace_back(inc->Val);
    } else {
      args_.push_back(v);
    }
  }
  text.append(") VALUES (");
  for (size_t i = 0; i < values_->size(); ++i) text.append(i == 0 ? "?" : ",?");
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
      utils::AppendInt(text, inc->Val);
    } else {
      text.push_back('?');
      args_.push_back(v);
    }
  }
}

utils::Status SB::Build(std::string& text, size_t more) {
  args_.clear();
  text.clear();
  // Room for the whole text and every argument, so that neither is grown
  // piece by piece.
  size_t room = 64 + table_.size() * 2 + field_.size() + where_.size() + group_.size() + order_.size() + limit_.size();
  size_t values = more;
  for (const SBValues* m : {values_.get(), values2_.get()}) {
    if (m == nullptr) continue;
    values += m->size();
    for (const auto& [name, v] : *m) room += ColumnRoom(name, v);
  }
  text.reserve(room);
  args_.reserve(values);
  switch (t_) {
    case kInsert:
      if (table_.empty()) return utils::Status::InvalidArgument("table cannot be empty");
      if (!values_ || values_->empty()) return utils::Status::InvalidArgument("values cannot be empty");
      text.append(ignore_ ? "INSERT IGNORE INTO " : "INSERT INTO ");
      text.append(table_);
      text.append(" (");
      AppendColumnList(text);
      text.push_back(')');
      break;
    case kDelete:
      if (table_.empty()) break;
      if (where_.empty() && !unsafe_) return utils::Status::InvalidArgument("deleting all data is not safe");
      text.append("DELETE ").append(table_).append(" FROM ").append(table_);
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
      text.append("INSERT INTO ").append(table_).append(" (");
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
  return utils::Status::Ok();
}

utils::Result<std::string> SB::ToSql() {
  std::string text;
  if (utils::Status st = Build(text); !st.ok()) return st;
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

void SB::PrintDebug(const std::string& text, const Args* own, std::span<const db::Value> caller) const {
  // Operands joined by single blanks, as one plain log line.
  std::string line = "\n\tSQL prepare statement:\n\t ";
  line.append(text);
  if (own != nullptr) {
    line.append(" \n\tMap args:\n\t ");
    line.append(ArgsText(*own));
  }
  line.append(" \n\tParams:\n\t ");
  line.append(ArgsText(Args(caller.begin(), caller.end())));
  line.push_back('\n');
  xlog::PlainStderr().Print(line);
}

utils::Result<ExecResult> SB::Run(const std::string& sql) const {
  if (fullsql_) {
    auto text = db::FullSql(sql, args_);
    if (!text.ok()) return text.status();
    if (db_ == nullptr) return NoHandle();
    return db_->Exec(*text);
  }
  if (db_ == nullptr) return NoHandle();
  return db_->ExecArgs(sql, args_);
}

SBResult SB::Exec(const Args& args) { return ExecWith(args); }

SBResult SB::ExecWith(std::span<const db::Value> args) {
  // The builder's own arguments given back (Exec(GetArgs())) are copied
  // first: the build below makes them anew.
  Args given;
  const std::less<const db::Value*> before;
  if (!args.empty() && !before(args.data(), args_.data()) && before(args.data(), args_.data() + args_.size())) {
    given.assign(args.begin(), args.end());
    args = given;
  }
  SBResult r;
  if (utils::Status st = Build(r.Sql, args.size()); !st.ok()) {
    r.Sql.clear();
    r.Err = std::move(st);
    return r;
  }
  if (debug_) PrintDebug(r.Sql, &args_, args);
  // The caller's arguments follow the builder's for the run and are taken
  // off after it, so that GetArgs() keeps giving the builder's own.
  const size_t own = args_.size();
  args_.insert(args_.end(), args.begin(), args.end());
  utils::Result<ExecResult> res = Run(r.Sql);
  args_.erase(args_.begin() + static_cast<std::ptrdiff_t>(own), args_.end());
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
  QueryText text;
  if (utils::Status st = Build(text.get()); !st.ok()) return st;
  if (debug_) PrintDebug(text.get(), nullptr, args);
  if (db_ == nullptr) return NoHandle();
  return db_->Select(text.get(), args);
}

utils::Result<OneRow> SB::QueryOne(const Args& args) { return QueryOneWith(args); }

utils::Result<OneRow> SB::QueryOneWith(std::span<const db::Value> args) {
  Limit(1, 0);
  QueryText text;
  if (utils::Status st = Build(text.get()); !st.ok()) return st;
  if (debug_) PrintDebug(text.get(), nullptr, args);
  if (db_ == nullptr) return NoHandle();
  return db_->SelectOneArgs(text.get(), args);
}

utils::Result<Rows> SB::QueryAllRow(const Args& args) {
  QueryText text;
  if (utils::Status st = Build(text.get()); !st.ok()) return st;
  if (debug_) PrintDebug(text.get(), nullptr, args);
  if (db_ == nullptr) return NoHandle();
  return db_->Query(text.get(), args);
}

std::optional<Row> SB::QueryRow(const Args& args) {
  QueryText text;
  if (!Build(text.get()).ok()) return std::nullopt;
  if (debug_) PrintDebug(text.get(), nullptr, args);
  if (db_ == nullptr) return Row(NoHandle());
  return db_->QueryRow(text.get(), args);
}

}  // namespace db
