#include "db/database.h"

#include <mariadb/errmsg.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <vector>

#include "utils/convert.h"
#include "utils/format.h"
#include "utils/mutex.h"
#include "xlog/xlog.h"

namespace db {

namespace {

const char kNoPool[] = "sql: database is closed";

// Statement texts with their arguments written in are built in a buffer per
// thread, so a statement costs no allocation for its text.
std::string& BindBuffer() {
  thread_local std::string buf;
  return buf;
}

}  // namespace

utils::Status Database::Send(std::string_view sql, const ArgList& args, const KnownMarkers* known, Stage stage,
                             Lease* lease) const {
  if (!DB) return utils::Status::Unavailable(kNoPool);
  // A statement that only reads may take a briefly idle connection unchecked:
  // should the server have closed it, the statement goes again below.
  auto got = DB->Acquire(stage == Stage::kRead ? Reuse::kMayBeClosed : Reuse::kMustBeOpen);
  if (!got.ok()) return got.status();
  *lease = std::move(got).value();
  std::string& text = BindBuffer();
  for (int attempt = 0;; ++attempt) {
    std::string_view stmt = sql;
    if (!args.empty()) {
      utils::Status st = BindArgList(sql, args, known, *lease->get(), &text);
      if (!st.ok()) return st;
      stmt = text;
    }
    // A line about the statement shows its form, not the values bound in.
    utils::Status st = (*lease)->Send(stmt, stage, sql);
    if (st.ok()) return st;
    // 2006 comes from a failed write: the server never saw the statement, so
    // it may go again on a fresh connection. Anything later (2013, lost while
    // reading the answer) may have run and is reported, never repeated: as
    // UnknownOutcome after a statement that may change something, as
    // Unavailable after one that only reads (see ErrorKind). A second 2006,
    // or a failed dial in its place, is Unavailable: nothing ran. A statement
    // that only reads, lost on a connection reused unchecked (which the
    // server may have closed while it was idle), changed nothing either and
    // goes again the same way.
    const unsigned err = (*lease)->last_errno();
    const bool resend = err == CR_SERVER_GONE_ERROR ||
                        (lease->unchecked() && (err == CR_SERVER_LOST || err == CR_SERVER_LOST_EXTENDED));
    if (!resend || attempt > 0) return st;
    utils::Status re = lease->Replace();
    if (!re.ok()) return re;
  }
}

std::chrono::steady_clock::time_point Database::ObserveStart() const {
  // Without an observer nothing is timed: no clock is read.
  if (observer_.load(std::memory_order_acquire) == nullptr) return {};
  return std::chrono::steady_clock::now();
}

void Database::Observe(std::chrono::steady_clock::time_point began, const utils::Status& result,
                       const Lease& lease) const {
  StatementObserver* o = observer_.load(std::memory_order_acquire);
  if (o == nullptr || began == std::chrono::steady_clock::time_point()) return;
  const bool connected = static_cast<bool>(lease);
  o->Statement(std::chrono::steady_clock::now() - began, result, connected ? lease->last_errno() : 0, connected);
}

void Database::SetObserver(std::shared_ptr<StatementObserver> observer) {
  static utils::Mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<StatementObserver>>();  // lives until exit
  utils::MutexLock lock(mu);
  StatementObserver* raw = observer.get();
  if (observer) kept->push_back(std::move(observer));
  observer_.store(raw, std::memory_order_release);
}

utils::Result<ExecResult> Database::Exec(std::string_view sql, const Args& args) const {
  return ExecArgs(sql, ArgList(args));
}

utils::Result<ExecResult> Database::ExecArgs(std::string_view sql, const ArgList& args,
                                             const KnownMarkers* known) const {
  const auto began = ObserveStart();
  Lease lease;
  utils::Status st = Send(sql, args, known, Stage::kWrite, &lease);
  if (!st.ok()) {
    Observe(began, st, lease);
    return st;
  }
  MYSQL* m = lease->mysql();
  if (mysql_field_count(m) > 0) {
    // A statement that returns rows: read them away to keep the connection usable.
    MYSQL_RES* res = mysql_store_result(m);
    if (res == nullptr) {
      utils::Status err = lease->Error();
      Observe(began, err, lease);
      return err;
    }
    mysql_free_result(res);
  }
  Observe(began, utils::Status::Ok(), lease);
  ExecResult r;
  r.RowsAffected = static_cast<int64_t>(mysql_affected_rows(m));
  r.LastInsertId = static_cast<int64_t>(mysql_insert_id(m));
  return r;
}

utils::Result<Rows> Database::QueryOn(std::string_view sql, const ArgList& args, const KnownMarkers* known,
                                      CursorUse use) const {
  // A SELECT changes nothing, so a connection lost while it ran (or while its
  // rows stream in, see Rows::Next) leaves nothing undecided; anything else
  // sent this way (a procedure call) may have changed something.
  // Timed to the server's first answer; the rows stream in afterwards.
  const auto began = ObserveStart();
  Lease lease;
  utils::Status st = Send(sql, args, known, ReadsOnly(sql) ? Stage::kRead : Stage::kWrite, &lease);
  if (!st.ok()) {
    Observe(began, st, lease);
    return st;
  }
  MYSQL* m = lease->mysql();
  MYSQL_RES* res = mysql_use_result(m);
  if (res == nullptr) {
    if (mysql_field_count(m) == 0) {
      Observe(began, utils::Status::Ok(), lease);
      return Rows();  // no result set: no rows
    }
    utils::Status err = lease->Error();
    Observe(began, err, lease);
    return err;
  }
  Observe(began, utils::Status::Ok(), lease);
  const bool caller = use == CursorUse::kCaller;
  return Rows(caller ? DB : nullptr, std::move(lease), res, caller);
}

utils::Result<Rows> Database::Query(std::string_view sql, const Args& args) const {
  return QueryOn(sql, ArgList(args), nullptr, CursorUse::kCaller);
}

Row Database::QueryRow(std::string_view sql, const Args& args) const {
  auto rows = QueryOn(sql, ArgList(args), nullptr, CursorUse::kCaller);
  if (!rows.ok()) return Row(rows.status());
  return Row(std::move(rows).value());
}

void Database::Close() {
  if (DB) DB->Close();
}

utils::Result<int64_t> Database::Update(std::string_view sql, const Args& args) const {
  auto r = Exec(sql, args);
  if (!r.ok()) return r.status();
  return r->RowsAffected;
}

utils::Result<int64_t> Database::Delete(std::string_view sql, const Args& args) const {
  return Update(sql, args);
}

utils::Result<int64_t> Database::Insert(std::string_view sql, const Args& args) const {
  auto r = Exec(sql, args);
  if (!r.ok()) return r.status();
  return r->LastInsertId;
}

namespace {

// The columns of a result in name order, which is the order of every row's
// columns (see OneRow): a name given twice counts once, with the text of its
// last column, as setting the columns one after the other leaves it.
class ColumnOrder {
 public:
  explicit ColumnOrder(const Rows& rows) : rows_(rows) {
    const size_t n = rows.ColumnCount();
    if (n > kSmall) large_.resize(n);
    order_ = n > kSmall ? large_.data() : small_;
    for (size_t i = 0; i < n; ++i) order_[i] = i;
    auto by_name = [&rows](size_t a, size_t b) { return rows.Name(a) < rows.Name(b); };
    if (n > kSmall) {
      std::stable_sort(order_, order_ + n, by_name);
    } else {
      // Insertion sort, stable and without the temporary buffer
      // std::stable_sort takes, for the usual few columns.
      for (size_t i = 1; i < n; ++i) {
        for (size_t j = i; j > 0 && by_name(order_[j], order_[j - 1]); --j) std::swap(order_[j], order_[j - 1]);
      }
    }
    // Of equal names (next to each other, in column order) the last stays.
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && rows.Name(order_[i]) == rows.Name(order_[i + 1])) continue;
      order_[count_++] = order_[i];
    }
  }
  ColumnOrder(const ColumnOrder&) = delete;
  ColumnOrder& operator=(const ColumnOrder&) = delete;

  // The current row of the result; NULL reads as empty text.
  OneRow Row() const {
    size_t bytes = 0;
    for (size_t k = 0; k < count_; ++k) bytes += OneRow::RecordSize(rows_.Name(order_[k]), rows_.Text(order_[k]));
    OneRow row;
    row.Reserve(bytes);
    for (size_t k = 0; k < count_; ++k) row.Append(rows_.Name(order_[k]), rows_.Text(order_[k]));
    return row;
  }

 private:
  static constexpr size_t kSmall = 32;
  const Rows& rows_;
  size_t small_[kSmall];
  std::vector<size_t> large_;
  size_t* order_ = nullptr;
  size_t count_ = 0;
};

}  // namespace

utils::Result<Results> Database::Select(std::string_view sql, const Args& args) const {
  auto rows = QueryOn(sql, ArgList(args), nullptr, CursorUse::kWithin);
  if (!rows.ok()) return rows.status();
  const ColumnOrder order(*rows);
  Results out;
  while (rows->Next()) out.push_back(order.Row());
  if (!rows->Err().ok()) return rows->Err();
  return out;
}

utils::Result<OneRow> Database::SelectOne(std::string_view sql, const Args& args) const {
  return SelectOneArgs(sql, ArgList(args));
}

utils::Result<OneRow> Database::SelectOneArgs(std::string_view sql, const ArgList& args,
                                              const KnownMarkers* known) const {
  // Select's first row: the rest is read (a result broken off there fails
  // the whole, as in Select) but not kept.
  auto rows = QueryOn(sql, args, known, CursorUse::kWithin);
  if (!rows.ok()) return rows.status();
  const ColumnOrder order(*rows);
  OneRow first;
  bool found = false;
  while (rows->Next()) {
    if (!found) first = order.Row();
    found = true;
  }
  if (!rows->Err().ok()) return rows->Err();
  return first;
}

namespace {

void FillField(const utils::Slot& slot, bool null, std::string_view text) {
  using Kind = utils::Slot::Kind;
  switch (slot.kind) {
    case Kind::kBool:
      slot.SetBool(!null && text != "false");
      break;
    case Kind::kInt: {
      int64_t v = 0;
      if (null || !utils::ParseInt64(text, &v)) v = 0;
      // A narrower field keeps the low bits, as a conversion to its width does.
      switch (slot.bits) {
        case 8: v = static_cast<int8_t>(v); break;
        case 16: v = static_cast<int16_t>(v); break;
        case 32: v = static_cast<int32_t>(v); break;
        default: break;
      }
      slot.SetInt(v);
      break;
    }
    case Kind::kFloat: {
      double v = 0;
      std::string_view s = text;
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (null || s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) v = 0;
      slot.SetFloat(v);
      break;
    }
    case Kind::kText:
      slot.text().assign(null ? std::string_view() : text);
      break;
    case Kind::kList:
      if (slot.type_name == "[]uint8" && !null) {
        slot.list_clear(slot.ptr);
        for (unsigned char c : text) slot.list_append(slot.ptr).SetUint(c);
      }
      break;
    default:
      break;  // unsigned integers, records, other lists, maps: never filled
  }
}

}  // namespace

utils::Status Database::FillRecords(std::string_view sql, const Args& args,
                                    const utils::RecordType& type, void* list,
                                    void* (*append)(void* list)) const {
  std::map<std::string, size_t, std::less<>> index;
  for (size_t f = 0; f < type.count(); ++f) {
    std::string_view tag = type.info(f).Tag("sql");
    if (!tag.empty()) index[std::string(tag)] = f;
  }
  auto rows = QueryOn(sql, ArgList(args), nullptr, CursorUse::kWithin);
  if (!rows.ok()) return rows.status();
  const size_t columns = rows->ColumnCount();
  std::vector<long> field_of(columns, -1);
  for (size_t i = 0; i < columns; ++i) {
    auto it = index.find(rows->Name(i));
    if (it != index.end()) field_of[i] = static_cast<long>(it->second);
  }
  while (rows->Next()) {
    void* rec = append(list);
    for (size_t i = 0; i < columns; ++i) {
      if (field_of[i] < 0) continue;
      FillField(type.slot(rec, static_cast<size_t>(field_of[i])), rows->IsNull(i), rows->Text(i));
    }
  }
  if (!rows->Err().ok()) return rows->Err();
  return utils::Status::Ok();
}

utils::Result<std::shared_ptr<Database>> OpenMySQL(const MySQLSettings& s) {
  ConnSettings cs;
  cs.host = s.host;
  cs.dbname = s.dbname;
  cs.user = s.user;
  cs.pass = s.pass;
  cs.charset = s.charset;
  cs.connect_timeout = s.connect_timeout;
  cs.read_timeout = s.read_timeout;
  cs.write_timeout = s.write_timeout;
  cs.lock_wait_timeout = s.lock_wait_timeout > 0 ? static_cast<unsigned>(s.lock_wait_timeout) : 0;
  cs.name = s.name;
  if (!s.port.empty()) {
    int64_t port = utils::Atoi64(s.port, -1);
    if (port <= 0 || port > 65535) {
      return utils::Status::InvalidArgument(utils::Sprintf("invalid port \"%s\" for host %s", s.port, s.host));
    }
    cs.port = static_cast<unsigned>(port);
  }
  PoolLimits limits;
  limits.max_idle = s.max_idle > 0 ? s.max_idle : 2;
  limits.max_conn = s.max_conn > 0 ? s.max_conn : 0;
  auto pool = std::make_shared<Pool>(std::move(cs), limits);
  // A lock wait that outlasts the read time-out ends as a lost connection,
  // which leaves a write's outcome unknown, instead of as a lock wait
  // time-out, which is retried.
  const PeerTimeouts t = EffectiveTimeouts(pool->settings());
  const unsigned lock_wait = EffectiveLockWaitTimeout(pool->settings());
  if (lock_wait >= t.read) {
    xlog::Warnf("%s: lock_wait_timeout %d s is not below read_timeout %d s: a statement waiting for a lock that long "
                "fails as a lost connection (a write's outcome unknown) instead of being retried",
                pool->peer().label(), lock_wait, t.read);
  }
  utils::Status st = pool->Ping();
  if (!st.ok()) return st;
  return std::make_shared<Database>(std::string(dbType), std::move(pool));
}

namespace {

std::atomic<Database*> g_obj{nullptr};

std::vector<std::shared_ptr<Database>>& KeptHandles() {
  static auto* kept = new std::vector<std::shared_ptr<Database>>();  // lives until exit
  return *kept;
}

}  // namespace

Database* Obj() { return g_obj.load(std::memory_order_acquire); }

void SetObj(std::shared_ptr<Database> db) {
  static utils::Mutex mu;
  utils::MutexLock lock(mu);
  Database* raw = db.get();
  if (db) KeptHandles().push_back(std::move(db));
  g_obj.store(raw, std::memory_order_release);
}

}  // namespace db
