#include "db/sql_builder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "db/literal.h"
#include "utils/format.h"
#include "xlog/plain_logger.h"

namespace db {

namespace {

// `lead`, a column name between back-quotes (back-quotes inside it
// doubled), and `tail`: one append for the usual short name without
// back-quotes instead of one per character written.
void AppendColumn(std::string& text, std::string_view lead, std::string_view name, std::string_view tail) {
  static_assert(WrapSymbol == "`");
  char piece[128];
  const size_t n = lead.size() + name.size() + tail.size() + 2;
  if (n <= sizeof piece && name.find('`') == std::string_view::npos) {
    char* p = piece;
    if (!lead.empty()) p = std::copy(lead.begin(), lead.end(), p);
    *p++ = '`';
    if (!name.empty()) p = static_cast<char*>(std::memcpy(p, name.data(), name.size())) + name.size();
    *p++ = '`';
    std::copy(tail.begin(), tail.end(), p);
    text.append(piece, n);
    return;
  }
  text.append(lead);
  text.push_back('`');
  for (char c : name) {
    if (c == '`') text.push_back('`');
    text.push_back(c);
  }
  text.push_back('`');
  text.append(tail);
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

// An object the thread keeps between uses, so that its storage is reused:
// taken for one use and given back after it; a use nested in it (a query an
// observer runs, say) gets one of its own. A query's text is built in one, so
// that a query costs no allocation for its text, and a run's lists are.
template <class T>
class ThreadKept {
 public:
  ThreadKept() : value_(std::move(Kept())) {}
  ~ThreadKept() { Kept() = std::move(value_); }
  ThreadKept(const ThreadKept&) = delete;
  ThreadKept& operator=(const ThreadKept&) = delete;
  T& get() { return value_; }

 private:
  static T& Kept() {
    thread_local T kept;
    return kept;
  }
  T value_;
};

using QueryText = ThreadKept<std::string>;

}  // namespace

// The arguments of a run by reference: the builder's values where they are,
// the amounts an insert stores for increments (made here, in room reserved
// first so that none moves), then the caller's.
struct SB::RunArgs {
  std::vector<const db::Value*> refs;
  std::vector<db::Value> made;
};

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

void SB::NoteMarker(size_t at) {
  if (mark_count_ < kKnownMarkers && at <= UINT32_MAX) {
    marks_[mark_count_] = static_cast<uint32_t>(at);
  } else {
    marks_known_ = false;
  }
  ++mark_count_;
}

void SB::AppendClause(std::string& text, std::string_view keyword, std::string_view given) {
  if (given.empty()) return;
  text.append(keyword);
  AppendGiven(text, given);
}

void SB::AppendGiven(std::string& text, std::string_view given) {
  const size_t at = text.size();
  text.append(given);
  for (size_t i = NextScanStop(given, 0); marks_known_ && i < given.size(); i = NextScanStop(given, i + 1)) {
    if (given[i] != '?') {
      // A quote, comment or dash may hide or join markers: the whole text
      // is scanned when bound.
      marks_known_ = false;
      return;
    }
    NoteMarker(at + i);
  }
}

const KnownMarkers* SB::Known(KnownMarkers* k) const {
  if (!marks_known_ || mark_count_ > kKnownMarkers) return nullptr;
  k->at = std::span<const uint32_t>(marks_, mark_count_);
  return k;
}

std::optional<std::vector<uint32_t>> SB::KnownMarkerPlaces() const {
  KnownMarkers k;
  if (Known(&k) == nullptr) return std::nullopt;
  return std::vector<uint32_t>(k.at.begin(), k.at.end());
}

void SB::AddArg(const db::Value& v) {
  if (run_ != nullptr) {
    run_->refs.push_back(&v);
  } else {
    args_.push_back(v);
  }
}

void SB::AddArg(int64_t v) {
  if (run_ != nullptr) {
    run_->made.emplace_back(v);  // within the room reserved: nothing moves
    run_->refs.push_back(&run_->made.back());
  } else {
    args_.emplace_back(v);
  }
}

void SB::AppendColumnList(std::string& text) {
  bool first = true;
  for (const auto& [name, v] : *values_) {
    AppendColumn(text, first ? std::string_view() : std::string_view(","), name, "");
    first = false;
    // An insert stores an increment's amount; an insert-or-update passes it on.
    const IncVal* inc = v.If<IncVal>();
    if (inc != nullptr && t_ == kInsert) {
      AddArg(inc->Val);
    } else {
      AddArg(v);
    }
  }
  text.append(") VALUES (");
  for (size_t i = 0; i < values_->size(); ++i) {
    text.append(i == 0 ? "?" : ",?");
    NoteMarker(text.size() - 1);
  }
}

void SB::AppendAssignments(std::string& text, const SBValues& values) {
  bool first = true;
  for (const auto& [name, v] : values) {
    // Views of the literals themselves: a choice between two pointers would
    // be measured with strlen at each column.
    const std::string_view lead = first ? std::string_view() : std::string_view(",");
    first = false;
    if (const IncVal* inc = v.If<IncVal>()) {
      AppendColumn(text, lead, name, "=");
      // The column it adds to, then the signed amount.
      char amount[24];  // a sign and the 19 digits of the largest 64-bit value
      char* p = amount;
      if (inc->Val >= 0) *p++ = '+';
      p = std::to_chars(p, amount + sizeof amount, inc->Val).ptr;
      AppendColumn(text, "", inc->BaseField.empty() ? std::string_view(name) : std::string_view(inc->BaseField),
                   std::string_view(amount, static_cast<size_t>(p - amount)));
    } else {
      AppendColumn(text, lead, name, "=?");
      NoteMarker(text.size() - 1);
      AddArg(v);
    }
  }
}

utils::Status SB::Build(std::string& text, size_t more, RunArgs* run) {
  if (run == nullptr) args_.clear();  // a run by reference leaves the list of the last ToSql
  text.clear();
  mark_count_ = 0;
  marks_known_ = true;
  run_ = run;
  struct EndRun {
    RunArgs*& run;
    ~EndRun() { run = nullptr; }
  } end_run{run_};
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
  if (run != nullptr) {
    run->refs.clear();
    run->made.clear();
    run->refs.reserve(values);
    run->made.reserve(values);
  } else {
    args_.reserve(values);
  }
  switch (t_) {
    case kInsert:
      if (table_.empty()) return utils::Status::InvalidArgument("table cannot be empty");
      if (!values_ || values_->empty()) return utils::Status::InvalidArgument("values cannot be empty");
      text.append(ignore_ ? "INSERT IGNORE INTO " : "INSERT INTO ");
      AppendGiven(text, table_);
      text.append(" (");
      AppendColumnList(text);
      text.push_back(')');
      break;
    case kDelete:
      if (table_.empty()) break;
      if (where_.empty() && !unsafe_) return utils::Status::InvalidArgument("deleting all data is not safe");
      text.append("DELETE ");
      AppendGiven(text, table_);
      text.append(" FROM ");
      AppendGiven(text, table_);
      AppendClause(text, " WHERE ", where_);
      break;
    case kUpdate:
      if (table_.empty()) break;
      if (where_.empty() && !unsafe_) return utils::Status::InvalidArgument("updating all data is not safe");
      text.append("UPDATE ");
      AppendGiven(text, table_);
      text.append(" SET ");
      if (values_) AppendAssignments(text, *values_);
      AppendClause(text, " WHERE ", where_);
      break;
    case kSelect:
      text.append("SELECT ");
      AppendGiven(text, field_);
      AppendClause(text, " FROM ", table_);
      AppendClause(text, " WHERE ", where_);
      AppendClause(text, " GROUP BY ", group_);
      AppendClause(text, " ORDER BY ", order_);
      if (IsMySQL()) AppendClause(text, " LIMIT ", limit_);
      break;
    case kInsertOrUpdate:
      if (table_.empty()) break;
      text.append("INSERT INTO ");
      AppendGiven(text, table_);
      text.append(" (");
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
  return db_->ExecArgs(sql, ArgList(std::span<const db::Value>(args_)));
}

SBResult SB::Exec(const Args& args) { return ExecWith(args); }

SBResult SB::ExecWith(std::span<const db::Value> args) {
  SBResult r;
  // The debug print and the full-text mode show and write the builder's own
  // list; a plain run points to the values where they are, copying none.
  if (!debug_ && !fullsql_) {
    ThreadKept<RunArgs> run;
    if (utils::Status st = Build(r.Sql, args.size(), &run.get()); !st.ok()) {
      r.Sql.clear();
      r.Err = std::move(st);
      return r;
    }
    if (db_ == nullptr) {
      r.Err = NoHandle();
      return r;
    }
    for (const db::Value& a : args) run.get().refs.push_back(&a);
    KnownMarkers known;
    utils::Result<ExecResult> res =
        db_->ExecArgs(r.Sql, ArgList(std::span<const db::Value* const>(run.get().refs)), Known(&known));
    Finish(res, r);
    return r;
  }
  // The builder's own arguments given back (Exec(GetArgs())) are copied
  // first: the build below makes them anew.
  Args given;
  const std::less<const db::Value*> before;
  if (!args.empty() && !before(args.data(), args_.data()) && before(args.data(), args_.data() + args_.size())) {
    given.assign(args.begin(), args.end());
    args = given;
  }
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
  Finish(res, r);
  return r;
}

void SB::Finish(const utils::Result<ExecResult>& res, SBResult& r) const {
  if (!res.ok()) {
    r.Err = res.status();
    return;
  }
  r.Success = true;
  if (t_ == kInsert) {
    if (dbType == "mysql") r.LastID = res->LastInsertId;
  } else if (t_ == kDelete || t_ == kUpdate || t_ == kInsertOrUpdate) {
    r.Affected = res->RowsAffected;
  }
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
  KnownMarkers known;
  return db_->SelectOneArgs(text.get(), ArgList(args), Known(&known));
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
