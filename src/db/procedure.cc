// Stored-procedure calls in the form a SQL Server expects ("EXEC name ?,?"),
// run on any handle.

#include "db/database.h"
#include "db/queue.h"

namespace db {

namespace {

// Only the number of arguments shapes the text; the values are handed on separately. Two arguments
// to p give "EXEC p ?,?", and none gives "EXEC p " with the blank left at the end.
std::string ProcText(std::string_view name, size_t count) {
  std::string text = "EXEC ";
  text.append(name);
  text.push_back(' ');
  text.append(Database::GetProcPlaceholder(static_cast<int>(count)));
  return text;
}

}  // namespace

// Gives "?,?,?" for 3 and an empty text for 0 or less.
std::string Database::GetProcPlaceholder(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

utils::Result<int64_t> Database::ExecProc(std::string_view name, const Args& args) const {
  auto r = Exec(ProcText(name, args.size()), args);
  if (!r.ok()) return r.status();
  // A MySQL server always reports a last insert id (0 when none was made).
  return r->LastInsertId;
}

utils::Status Database::GetExecProcErr(std::string_view name, const Args& args) const {
  return ExecProc(name, args).status();
}

utils::Result<Rows> Database::ProcQuery(std::string_view name, const Args& args) const {
  return Query(ProcText(name, args.size()), args);
}

Row Database::ProcQueryRow(std::string_view name, const Args& args) const {
  return QueryRow(ProcText(name, args.size()), args);
}

utils::Result<Results> Database::ProcSelect(std::string_view name, const Args& args) const {
  return Select(ProcText(name, args.size()), args);
}

utils::Result<OneRow> Database::ProcSelectOne(std::string_view name, const Args& args) const {
  return SelectOne(ProcText(name, args.size()), args);
}

// Needs a first row of exactly two columns, a number that fits 32 bits and a text that is not
// NULL: (0, "done") gives {0, "done"}. A failed query, no row or a NULL message gives -99 with the
// error's text, and a status already scanned is dropped.
std::pair<int, std::string> Database::ProcStatus(std::string_view name, const Args& args) const {
  int32_t status = 0;
  std::string message;
  utils::Status st = ProcQueryRow(name, args).Scan({&status, &message});
  if (!st.ok()) return {-99, st.message()};
  return {status, message};
}

// The item holds a bare pointer to this handle, which the worker thread uses later, so the handle
// must outlive every item it has queued.
void Database::Queue(std::string query, Args args) const {
  WriteQueue().Push(std::make_shared<QueueItem>(QueueItem{this, std::move(query), std::move(args)}));
}

}  // namespace db
