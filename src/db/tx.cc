#include "db/tx.h"

#include <mariadb/errmsg.h>
#include <mariadb/mysqld_error.h>

#include <algorithm>

#include "db/bind.h"

namespace db {

namespace {

// The statements that open every transaction, sent ahead of the first batch.
// The transaction starts with autocommit off rather than with START
// TRANSACTION: when the server rolls the transaction back in the middle of a
// batch (a deadlock), the statements after it then wait for the ROLLBACK
// instead of committing one by one.
constexpr std::string_view kIsolation = "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
constexpr std::string_view kStart = "SET autocommit=0";
constexpr std::string_view kAutocommit = "SET autocommit=1";

bool ConnectionLost(unsigned e) {
  return e == CR_SERVER_LOST || e == CR_SERVER_GONE_ERROR || e == CR_CONNECTION_ERROR ||
         e == CR_CONN_HOST_ERROR || e == ER_CONNECTION_KILLED || e == ER_SERVER_SHUTDOWN;
}

// The failure with a kind: the one the connection gave, else the one its
// error number stands for. `committing`: COMMIT was among what was sent.
utils::Status Kinded(const utils::Status& st, unsigned e, bool committing) {
  if (st.code() != utils::Code::kUnknown) return st;
  if (ConnectionLost(e)) {
    // A write that failed never reached the server; a connection lost while
    // waiting for COMMIT's answer may have committed.
    bool unknown = committing && e != CR_SERVER_GONE_ERROR && e != CR_CONNECTION_ERROR && e != CR_CONN_HOST_ERROR;
    return utils::Status::WithCode(unknown ? utils::Code::kUnknownOutcome : utils::Code::kUnavailable,
                                   st.message());
  }
  if (e == ER_LOCK_DEADLOCK || e == ER_LOCK_WAIT_TIMEOUT) return utils::Status::Aborted(st.message());
  return st;
}

// The rows of a stored result, each with its columns in name order (of
// equal names the last stays), NULL as empty text.
void TakeRows(MYSQL_RES* res, Results* out) {
  const unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  auto name = [fields](size_t k) { return std::string_view(fields[k].name, fields[k].name_length); };
  std::vector<size_t> order(n);
  for (size_t k = 0; k < n; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return name(a) < name(b); });
  std::vector<size_t> kept;
  kept.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    if (k + 1 < n && name(order[k]) == name(order[k + 1])) continue;
    kept.push_back(order[k]);
  }
  out->reserve(out->size() + mysql_num_rows(res));
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    auto text = [&](size_t k) {
      return row[k] == nullptr ? std::string_view() : std::string_view(row[k], lengths[k]);
    };
    size_t bytes = 0;
    for (size_t k : kept) bytes += OneRow::RecordSize(name(k), text(k));
    OneRow r;
    r.Reserve(bytes);
    for (size_t k : kept) r.Append(name(k), text(k));
    out->push_back(std::move(r));
  }
}

}  // namespace

utils::Result<Tx> Tx::Begin(const Database& db, bool read_committed) {
  // As every statement of a closed database (Database::Send): nothing was sent.
  if (!db.DB) return utils::Status::Unavailable("sql: database is closed");
  auto lease = db.DB->Acquire();
  if (!lease.ok()) return lease.status();
  return Tx(std::move(lease).value(), read_committed);
}

Tx::Tx(Tx&& o) noexcept
    : lease_(std::move(o.lease_)), read_committed_(o.read_committed_), started_(o.started_), session_(o.session_),
      failed_index_(o.failed_index_), failed_errno_(o.failed_errno_) {
  o.started_ = false;
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    Rollback();
    lease_ = std::move(o.lease_);
    read_committed_ = o.read_committed_;
    started_ = o.started_;
    session_ = o.session_;
    o.started_ = false;
    failed_index_ = o.failed_index_;
    failed_errno_ = o.failed_errno_;
  }
  return *this;
}

Tx::~Tx() { Rollback(); }

void Tx::Finish() {
  if (started_ && lease_) lease_.pool()->TransactionEnded(session_);
  lease_.Release();
  started_ = false;
}

utils::Result<std::vector<int64_t>> Tx::Exec(const std::vector<Statement>& batch) {
  return Exec(batch, nullptr, false);
}

utils::Result<std::vector<int64_t>> Tx::Exec(const std::vector<Statement>& batch, std::vector<Results>* rows) {
  return Exec(batch, rows, false);
}

utils::Result<std::vector<int64_t>> Tx::Exec(const std::vector<Statement>& batch, std::vector<Results>* rows,
                                             bool retried) {
  if (!lease_) return utils::Status::Internal("transaction is over");
  Conn* c = lease_.get();
  MYSQL* m = c->mysql();

  // Every text is sent before any answer is read.
  std::vector<std::string_view> texts;
  if (!started_) {
    if (read_committed_) texts.push_back(kIsolation);
    texts.push_back(kStart);
  }
  const size_t own = texts.size();
  std::vector<std::string> bound(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].args.empty()) {
      bound[i] = batch[i].sql;
    } else if (utils::Status st = BindArgs(batch[i].sql, batch[i].args, *c, &bound[i]); !st.ok()) {
      failed_index_ = i;
      failed_errno_ = 0;
      Rollback();
      return st;
    }
    texts.push_back(bound[i]);
  }
  // Until COMMIT is sent nothing of the transaction can land: a connection
  // lost meanwhile leaves nothing undecided, whatever the connection's last
  // request was (judged as a read).
  c->BeginRequest(Stage::kRead);
  size_t sent = 0;
  utils::Status failure;
  size_t failed_at = 0;
  unsigned failed_errno = 0;
  for (; sent < texts.size(); ++sent) {
    if (mysql_send_query(m, texts[sent].data(), texts[sent].size()) != 0) {
      // A connection the server had closed, found by the first write of the
      // transaction: nothing reached the server, so it starts again on a
      // fresh one (the texts are rebound for it).
      if (sent == 0 && !started_ && !retried && mysql_errno(m) == CR_SERVER_GONE_ERROR) {
        utils::Status re = lease_.Replace();
        if (!re.ok()) {
          Finish();
          return utils::Status::WithCode(re.code() == utils::Code::kUnknown ? utils::Code::kUnavailable : re.code(),
                                         re.message());
        }
        return Exec(batch, rows, true);
      }
      failure = c->Error(sent >= own ? std::string_view(batch[sent - own].sql) : texts[sent]);
      failed_at = sent;
      failed_errno = c->last_errno();
      break;
    }
  }
  if (!started_) {
    // Known from here on to the stop (Pool::EndOpenTransactions) until it ends.
    session_ = mysql_thread_id(m);
    lease_.pool()->TransactionOpened(session_);
    started_ = true;
  }

  std::vector<int64_t> changed;
  changed.reserve(batch.size());
  if (rows != nullptr) {
    rows->clear();
    rows->resize(batch.size());
  }
  for (size_t i = 0; i < sent; ++i) {
    if (mysql_read_query_result(m) != 0) {
      // A line about the statement shows its form, not the values bound in.
      utils::Status st = c->Error(i >= own ? std::string_view(batch[i - own].sql) : texts[i]);
      if (failure.ok()) {
        failure = st;
        failed_at = i;
        failed_errno = c->last_errno();
      }
      if (c->broken()) break;  // nothing more to read on a lost connection
      continue;
    }
    if (mysql_field_count(m) > 0) {
      // A statement that returns rows: kept when asked for, else read away
      // to keep the connection usable.
      if (MYSQL_RES* res = mysql_store_result(m)) {
        if (rows != nullptr && i >= own) TakeRows(res, &(*rows)[i - own]);
        mysql_free_result(res);
      } else if (mysql_errno(m) != 0) {
        // The rows broke off: the statement failed as if it had.
        utils::Status st = c->Error(i >= own ? std::string_view(batch[i - own].sql) : texts[i]);
        if (failure.ok()) {
          failure = st;
          failed_at = i;
          failed_errno = c->last_errno();
        }
        if (c->broken()) break;
        continue;
      }
    }
    if (i >= own) changed.push_back(static_cast<int64_t>(mysql_affected_rows(m)));
  }
  if (failure.ok()) {
    c->Answered();
    return changed;
  }

  failed_index_ = failed_at >= own ? failed_at - own : 0;
  failed_errno_ = failed_errno;
  utils::Status st = Kinded(failure, failed_errno_, false);
  Rollback();
  return st;
}

utils::Status Tx::Commit() {
  if (!lease_) return utils::Status::Internal("transaction is over");
  if (!started_) {
    Finish();  // nothing was sent: nothing to commit
    return utils::Status::Ok();
  }
  Conn* c = lease_.get();
  // Turning autocommit back on commits the open transaction: the commit and
  // the connection's return to its plain state in one statement.
  utils::Status st = c->Send(kAutocommit);
  if (!st.ok()) {
    failed_index_ = 0;
    failed_errno_ = c->last_errno();
    st = Kinded(st, failed_errno_, true);
    // A commit refused by the server leaves its outcome to be found out.
    if (st.code() == utils::Code::kUnknown) st = utils::Status::UnknownOutcome(st.message());
    c->MarkBroken();  // its state is not known: closed with the lease
  }
  Finish();
  return st;
}

void Tx::Rollback() {
  if (!lease_) return;
  if (started_ && !lease_->broken()) {
    // One after the other: autocommit back on while the transaction still
    // stood would commit it.
    if (!lease_->Send("ROLLBACK").ok() || !lease_->Send(kAutocommit).ok()) lease_->MarkBroken();
  }
  Finish();
}

}  // namespace db
