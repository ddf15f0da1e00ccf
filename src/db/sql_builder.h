#pragma once

// The statement builder: one statement over one table described by its parts,
// turned into MySQL text with "?" markers and the argument list, and run on a
// database handle (the default handle Obj unless DB names another).
//
//   db::SBValues vals;
//   vals.Add("lastlogintime", msg.time);
//   vals.Add("onlinetime_today", db::IncVal{played, ""});   // column + played
//   db::SBResult r = db::Update().Table("promotion.users").Value(vals)
//                        .Where("id=?").Exec({user_id});
//   if (!r.Success) log(r.Err.message());
//   else if (r.Affected != 1) ...
//
//   auto row = db::Select("lastlogintime").From("promotion.users")
//                  .Where("id=?").QueryOne({user_id});
//   if (row.ok()) last = row->Get("lastlogintime");
//
// Columns of the column and assignment lists come in name order.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/sb_values.h"
#include "db/value.h"
#include "utils/format.h"
#include "utils/status.h"

namespace db {

// The outcome of a write.
struct SBResult {
  std::string Sql;      // the text with markers, as built
  utils::Status Err;    // the first error met
  int64_t LastID = 0;   // insert: the generated id
  int64_t Affected = 0; // delete, update, insert-or-update: rows changed
  int Code = 0;         // never set
  bool Success = false; // the statement ran without error
};

class SB {
 public:
  // Statement kinds.
  enum Kind : int { kInsert = 1, kDelete = 2, kUpdate = 3, kSelect = 4, kInsertOrUpdate = 5 };

  explicit SB(int kind);

  SB& DB(Database* db) { db_ = db; return *this; }
  SB& DB(const std::shared_ptr<Database>& db) { db_ = db.get(); return *this; }
  SB& From(std::string table) { table_ = std::move(table); return *this; }
  SB& Table(std::string table) { table_ = std::move(table); return *this; }
  SB& Where(std::string cond) { where_ = std::move(cond); return *this; }
  SB& Group(std::string list) { group_ = std::move(list); return *this; }
  SB& Order(std::string list) { order_ = std::move(list); return *this; }
  // "offset,count"; without an offset "0,count"; only the first offset counts.
  template <class... O>
  SB& Limit(int64_t count, O... offset) {
    int64_t given[] = {static_cast<int64_t>(offset)..., 0};
    limit_.clear();
    utils::AppendInt(limit_, given[0]);
    limit_.push_back(',');
    utils::AppendInt(limit_, count);
    return *this;
  }
  // With exactly one argument, set to it; with none or several, set to true.
  template <class... B>
  SB& Unsafe(B... flag) { unsafe_ = Flag(flag...); return *this; }
  template <class... B>
  SB& Debug(B... flag) { debug_ = Flag(flag...); return *this; }
  template <class... B>
  SB& FullSql(B... flag) { fullsql_ = Flag(flag...); return *this; }

  // The caller's map itself: later changes to it show in later runs. The map
  // must outlive the builder's runs.
  SB& Value(SBValues& values);
  SB& Value2(SBValues& values);
  // A map the builder keeps.
  SB& Value(SBValues&& values);
  SB& Value2(SBValues&& values);
  SB& AddValue(std::string_view column, db::Value v);
  SB& AddValue2(std::string_view column, db::Value v);
  // The arguments of the last ToSql (or Query...); a run of Exec without
  // Debug or FullSql points to the values where they are and leaves this
  // list as it was.
  const Args& GetArgs() const { return args_; }

  // The places of the last built text's markers when the builder knows
  // them without a scan (the binding then scans nothing), else nothing.
  std::optional<std::vector<uint32_t>> KnownMarkerPlaces() const;

  // The statement with markers; with ToSql(true), with the arguments written
  // in as literals.
  utils::Result<std::string> ToSql();
  utils::Result<std::string> ToSql(bool return_full_sql);

  // Runs a write; args answer the markers of the condition. Failures come
  // back in Err with Success false.
  SBResult Exec(const Args& args = {});
  // The same for arguments written in the call (Exec({id})), which then
  // need no list of their own.
  SBResult Exec(std::initializer_list<db::Value> args) { return ExecWith(args); }
  utils::Result<Results> Query(const Args& args = {});
  // At most one row (LIMIT 0,1 on a MySQL handle); an empty row when none.
  utils::Result<OneRow> QueryOne(const Args& args = {});
  utils::Result<OneRow> QueryOne(std::initializer_list<db::Value> args) { return QueryOneWith(args); }
  utils::Result<Rows> QueryAllRow(const Args& args = {});
  // Empty when the text cannot be built.
  std::optional<Row> QueryRow(const Args& args = {});

 private:
  template <class... B>
  static bool Flag(B... flag) {
    bool given[] = {static_cast<bool>(flag)..., true};
    return sizeof...(B) == 1 ? given[0] : true;
  }
  bool IsMySQL() const;
  // The arguments of one run, pointed to instead of copied into args_.
  struct RunArgs;
  // The text with markers into text (emptied first), and the arguments with
  // room for `more` that the caller adds: into args_, or with `run` into it.
  utils::Status Build(std::string& text, size_t more = 0, RunArgs* run = nullptr);
  void AppendColumnList(std::string& text);
  void AppendAssignments(std::string& text, const SBValues& values);
  // Pieces of the text, each keeping the markers' places: a marker the
  // builder wrote at `at`, and a text it was given (table, condition, ...).
  void NoteMarker(size_t at);
  void AppendGiven(std::string& text, std::string_view given);
  // `keyword` and `given` when `given` is not empty (" WHERE ", the condition).
  void AppendClause(std::string& text, std::string_view keyword, std::string_view given);
  void AddArg(const db::Value& v);
  void AddArg(int64_t v);
  // The places of the last built text's markers, when known (else null).
  const KnownMarkers* Known(KnownMarkers* k) const;
  void PrintDebug(const std::string& text, const Args* own, std::span<const db::Value> caller) const;
  SBResult ExecWith(std::span<const db::Value> args);
  // A run's outcome into r.
  void Finish(const utils::Result<ExecResult>& res, SBResult& r) const;
  utils::Result<OneRow> QueryOneWith(std::span<const db::Value> args);
  // Runs a write of the text built, with args_ as its arguments.
  utils::Result<ExecResult> Run(const std::string& sql) const;
  utils::Status NoHandle() const;

  Database* db_;
  std::string field_;
  std::string table_;
  std::string where_;
  std::string group_;
  std::string order_;
  std::string limit_;
  std::shared_ptr<SBValues> values_;
  std::shared_ptr<SBValues> values2_;
  Args args_;
  RunArgs* run_ = nullptr;  // while a run builds
  // The places of the markers of the text last built, known while every
  // text the builder was given holds none of the bytes at which a marker
  // scan stops other than "?" (so no quote, comment or dash can hide or
  // join any marker), and there are at most kKnownMarkers.
  static constexpr size_t kKnownMarkers = 64;
  uint32_t marks_[kKnownMarkers];
  size_t mark_count_ = 0;
  bool marks_known_ = false;
  int t_;
  bool ignore_ = false;
  bool fullsql_ = false;
  bool debug_ = false;
  bool unsafe_ = false;

  friend SB Insert(bool ignore);
  friend SB Select(std::string columns);
};

// Constructors; each binds the builder to Obj().
SB Insert(bool ignore = false);
SB Delete();
SB Update();
SB Select(std::string columns = "*");
SB InsertOrUpdate();

}  // namespace db
