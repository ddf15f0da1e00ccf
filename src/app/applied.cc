#include "app/applied.h"

#include <mariadb/mysqld_error.h>

#include <atomic>
#include <optional>
#include <vector>

#include "app/fold.h"
#include "app/store.h"
#include "app/sync_user.h"
#include "db/database.h"
#include "db/sql_builder.h"
#include "db/tx.h"
#include "utils/cap_text.h"
#include "utils/format.h"
#include "utils/thread_name.h"
#include "xlog/xlog.h"

namespace app::applied {

namespace {

namespace users = store::users;

std::atomic<bool> g_enabled{false};

constexpr char kRecordSql[] =
    "INSERT INTO promotion.consumer_applied (topic, partition_no, offset_no) VALUES (?, ?, ?)";
constexpr char kPruneSql[] =
    "DELETE FROM promotion.consumer_applied WHERE topic=? AND partition_no=? AND offset_no<? LIMIT ";

// The outcome's result, its lines written.
kafka::HandlerResult Told(const fold::Outcome& o) {
  fold::Emit(o.lines);
  return o.result;
}

db::Statement Record(const kafka::Message& msg) {
  return {kRecordSql, {msg.Topic, int64_t{msg.Partition}, msg.Offset}};
}

// The built statement as text and arguments; `where` answers the markers of
// the condition.
utils::Result<db::Statement> Built(db::SB& sb, const db::Args& where) {
  auto text = sb.ToSql();
  if (!text.ok()) return text.status();
  db::Statement s{std::move(text).value(), sb.GetArgs()};
  s.args.insert(s.args.end(), where.begin(), where.end());
  return s;
}

utils::Result<db::Statement> UserUpdate(db::SBValues& vals, uint64_t userID) {
  db::SB sb = db::Update().Table(users::kTable).Value(vals).Where(users::kWhereId);
  return Built(sb, {userID});
}

// What one transaction of a message gave.
struct Outcome {
  utils::Status error;
  bool duplicate = false;           // the message was recorded before
  fold::Outcome before;             // then its outcome (its line written)
  std::vector<int64_t> changed;     // rows changed by each write after the record
};

// Record and writes in one transaction, committed when `keep` (given the rows
// each write changed) says so, rolled back otherwise.
// `read_committed`: for writes that may look for a row that is not there.
template <class Keep>
Outcome ApplyOnce(const kafka::Message& msg, std::vector<db::Statement> writes, Keep keep,
                  bool read_committed = false) {
  Outcome out;
  db::Database* h = store::DefaultDB();
  if (h == nullptr) {
    // Start-up refuses exactly_once without a database: not having one here
    // is a broken invariant, not a database that may come back.
    out.error = utils::Status::Internal("sql: database is closed");
    return out;
  }
  auto tx = db::Tx::Begin(*h, read_committed);
  if (!tx.ok()) {
    out.error = tx.status();
    return out;
  }
  std::vector<db::Statement> batch;
  batch.reserve(writes.size() + 1);
  batch.push_back(Record(msg));
  for (auto& w : writes) batch.push_back(std::move(w));
  auto changed = tx->Exec(batch);
  if (!changed.ok()) {
    if (tx->failed_index() == 0 && tx->failed_errno() == ER_DUP_ENTRY) {
      out.duplicate = true;
      out.before = fold::AppliedBefore(msg.Topic, msg.Partition, msg.Offset);
      fold::Emit(out.before.lines);
      return out;
    }
    out.error = changed.status();
    return out;
  }
  out.changed.assign(changed->begin() + 1, changed->end());
  if (!keep(out.changed)) {
    tx->Rollback();
    return out;
  }
  out.error = tx->Commit();
  return out;
}

}  // namespace

bool Enabled() { return g_enabled.load(std::memory_order_acquire); }
void SetEnabled(bool on) { g_enabled.store(on, std::memory_order_release); }

utils::Status CheckTable(const db::Database& db) {
  auto fail = [](const std::string& why) {
    return utils::Status::Error(utils::Sprintf(
        "exactly_once is on, but %s is not usable: %s; create it with deploy/schema.sql", kTable, why));
  };
  // A record no message can have.
  const db::Args probe{std::string(""), int64_t{-1}, int64_t{-1}};
  {
    // Recorded and pruned, then undone.
    auto tx = db::Tx::Begin(db);
    if (!tx.ok()) return fail(tx.status().message());
    auto r = tx->Exec({{kRecordSql, probe}, {std::string(kPruneSql) + "1", {std::string(""), int64_t{-1}, int64_t{0}}}});
    if (!r.ok()) return fail(r.status().message());
    if ((*r)[1] != 1) return fail("the record could not be pruned");
    tx->Rollback();
  }
  {
    // A second record of one message refused as a duplicate.
    auto tx = db::Tx::Begin(db);
    if (!tx.ok()) return fail(tx.status().message());
    auto r = tx->Exec({{kRecordSql, probe}, {kRecordSql, probe}});
    if (r.ok()) {
      return fail("a second record of one message was not refused (the key must be topic, partition_no, offset_no)");
    }
    if (tx->failed_index() != 1 || tx->failed_errno() != ER_DUP_ENTRY) return fail(r.status().message());
  }
  auto left = db.SelectOne("SELECT COUNT(*) AS n FROM promotion.consumer_applied WHERE topic=? AND partition_no=?",
                           {std::string(""), int64_t{-1}});
  if (!left.ok()) return fail(left.status().message());
  if (left->Get("n") != "0") return fail("a rolled-back record stayed (the table must be InnoDB)");
  return utils::Status::Ok();
}

kafka::HandlerResult updateOnce(const kafka::Message& msg, uint64_t userID, db::SBValues& vals) {
  auto update = UserUpdate(vals, userID);
  if (!update.ok()) return fold::OncePromotionFailed(update.status()).result;
  std::vector<db::Statement> writes;
  writes.push_back(std::move(update).value());
  Outcome o = ApplyOnce(msg, std::move(writes), [](const std::vector<int64_t>&) { return true; });
  if (!o.error.ok()) return fold::OncePromotionFailed(o.error).result;
  if (o.duplicate) return o.before.result;
  return fold::Applied().result;
}

kafka::HandlerResult updateOrSyncUserOnce(const kafka::Message& msg, uint64_t userID, db::SBValues& vals) {
  // The handler's columns as they are before the synchronisation adds the
  // profile to them.
  const db::SBValues own = vals;
  auto update = UserUpdate(vals, userID);
  // A statement that cannot be built is no failure to retry: told at once.
  if (!update.ok()) return Told(fold::OnceUpdateFailed(update.status()));
  std::vector<db::Statement> writes;
  writes.push_back(update.value());
  // The update changed the row: committed. Otherwise rolled back before the
  // synchronisation's remote calls, so that no transaction waits on them.
  Outcome o = ApplyOnce(msg, std::move(writes), [](const std::vector<int64_t>& n) { return n[0] == 1; });
  if (!o.error.ok()) return Told(fold::OnceUpdateFailed(o.error));
  if (o.duplicate) return o.before.result;
  if (o.changed[0] == 1) return fold::Applied().result;

  // The record, the update (the row may have come meanwhile) and the insert
  // of the synchronised row in one transaction: exactly one of the two writes
  // changes something, since the insert ignores an existing row.
  std::optional<utils::Status> written;
  std::optional<kafka::HandlerResult> duplicate;  // the record was found by the insert's transaction
  auto insert = [&](db::SBValues& full) {
    db::SBResult r;
    db::SBValues again = own;
    auto up = UserUpdate(again, userID);
    db::SB ins = db::Insert(true).Table(users::kTable).Value(full);
    auto in = Built(ins, {});
    if (in.ok()) r.Sql = in->sql;
    if (!up.ok() || !in.ok()) {
      r.Err = !up.ok() ? up.status() : in.status();
      written = r.Err;
      return r;
    }
    std::vector<db::Statement> w;
    w.push_back(std::move(up).value());
    w.push_back(std::move(in).value());
    Outcome s = ApplyOnce(msg, std::move(w), [](const std::vector<int64_t>&) { return true; }, true);
    written = s.error;
    if (s.duplicate) duplicate = s.before.result;
    r.Err = s.error;
    r.Success = s.error.ok();
    return r;
  };
  std::shared_ptr<kafka::Wait> wait;
  utils::Status st = syncUser(userID, vals, nullptr, insert, &wait);
  // Nothing of the message was kept (its record was rolled back with the
  // update): it runs again from the start once the answers have come.
  if (wait) return kafka::WaitFor(std::move(wait));
  if (!st.ok()) {
    // The insert's kind goes with the synchronisation's message.
    if (written.has_value() && !written->ok()) st = utils::Status::WithCode(written->code(), st.message());
    return Told(fold::OnceSyncFailed(st));
  }
  if (duplicate) return *duplicate;
  return fold::Applied().result;
}

Pruner::Pruner(const db::Database* db, PrunerOptions options)
    : db_(db), options_(options), thread_([this] {
        utils::NameThisThread("applied-prune");
        Run();
      }) {}

Pruner::~Pruner() { Stop(); }

void Pruner::Committed(const std::string& topic, int32_t partition, int64_t committed) {
  if (committed <= 0) return;
  {
    utils::MutexLock lock(mu_);
    if (stop_) return;
    int64_t& at = pending_[{topic, partition}];
    if (committed > at) at = committed;
  }
  cv_.NotifyAll();
}

bool Pruner::Drain(std::chrono::milliseconds timeout) {
  utils::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [this]() REQUIRES(mu_) { return stop_ || (pending_.empty() && !busy_); });
}

void Pruner::Stop() {
  {
    utils::MutexLock lock(mu_);
    stop_ = true;
    pending_.clear();
  }
  cv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void Pruner::Run() {
  utils::MutexLock lock(mu_);
  for (;;) {
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return stop_ || !pending_.empty(); });
    if (stop_) return;
    auto work = std::move(pending_);
    pending_.clear();
    busy_ = true;
    lock.Unlock();
    for (const auto& [where, below] : work) {
      Prune(where.first, where.second, below);
      utils::MutexLock check(mu_);
      if (stop_) break;
    }
    lock.Lock();
    busy_ = false;
    cv_.NotifyAll();
  }
}

void Pruner::Prune(const std::string& topic, int32_t partition, int64_t below) {
  if (db_ == nullptr) return;
  const std::string sql = kPruneSql + std::to_string(options_.batch);
  for (;;) {
    auto n = db_->Exec(sql, {topic, int64_t{partition}, below});
    if (!n.ok()) {
      // The rows stay until the partition's next commit brings the pruner back.
      xlog::Warnf("failed to prune applied records of %s[%d]: %s", topic, partition, n.status().message());
      return;
    }
    if (n->RowsAffected < options_.batch) return;
    utils::MutexLock lock(mu_);
    if (stop_) return;
  }
}

utils::Result<std::shared_ptr<Pruner>> Enable(const db::Database& db, kafka::Options* options) {
  if (utils::Status st = CheckTable(db); !st.ok()) return st;
  auto pruner = std::make_shared<Pruner>(&db);
  if (options != nullptr) {
    options->on_committed = [pruner](const std::string& topic, int32_t partition, int64_t committed) {
      pruner->Committed(topic, partition, committed);
    };
  }
  SetEnabled(true);
  return pruner;
}

}  // namespace app::applied
