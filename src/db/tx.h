#pragma once

// A transaction on one connection leased from a handle's pool, with its
// statements sent in batches: the statements of a batch go out one after the
// other without waiting for answers, and the answers are read afterwards, so
// a batch costs one round trip however many statements it holds.
//
//   auto tx = db::Tx::Begin(*db::Obj());
//   if (!tx.ok()) return tx.status();
//   auto changed = tx->Exec({{"INSERT INTO t (k) VALUES (?)", {key}},
//                            {"UPDATE u SET n = n + 1 WHERE id=?", {id}}});
//   if (!changed.ok()) return changed.status();   // rolled back already
//   return tx->Commit();
//
// The first batch starts the transaction (turning autocommit off travels
// with it; the commit or rollback turns it back on). Every statement of a batch runs even when one before it failed, which
// is harmless inside the transaction: a failed batch rolls the whole
// transaction back. A Tx that ends neither committed nor rolled back rolls
// back.
//
// Failures keep the kind the connection gives them; where it gives none, the
// kind follows the error number: a lost or unreachable connection before
// COMMIT is Unavailable (the server undoes a transaction whose connection
// ends, so nothing landed), a connection lost after COMMIT was sent is
// UnknownOutcome, a deadlock or lock wait time-out is Aborted.

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/pool.h"
#include "db/value.h"
#include "utils/status.h"

namespace db {

// One statement of a batch: text with "?" markers and the arguments for them.
struct Statement {
  std::string sql;
  Args args;
};

class Tx {
 public:
  // Takes a connection of the handle's pool; nothing is sent yet. The
  // isolation is the session's (REPEATABLE READ by default), or with
  // read_committed READ COMMITTED, where an update that finds no row takes no
  // gap lock, so that the inserts of two new neighbouring rows never wait for
  // each other.
  static utils::Result<Tx> Begin(const Database& db, bool read_committed = false);

  Tx() = default;
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&& o) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // Sends the batch and reads every answer: the rows each statement changed
  // (rows changed, not rows matched). On failure the error is that of the
  // first statement that failed (failed_index(), failed_errno()), and the
  // transaction has been rolled back.
  utils::Result<std::vector<int64_t>> Exec(const std::vector<Statement>& batch);
  // The same, and the rows of every statement that returns some (a SELECT,
  // also one that locks what it reads) into (*rows)[i] for statement i, as
  // Database::Select gives them (NULL reads as empty text); empty for the
  // others. On failure *rows holds what was read before it.
  utils::Result<std::vector<int64_t>> Exec(const std::vector<Statement>& batch, std::vector<Results>* rows);

  // Commits; the transaction is over whatever the outcome.
  utils::Status Commit();
  // Rolls back; a connection that cannot roll back is closed instead, which
  // rolls back on the server's side.
  void Rollback();

  bool open() const { return static_cast<bool>(lease_); }
  // Of the last failed batch: the position of the failed statement in it,
  // and its error number (a server error such as 1062, or a client one).
  size_t failed_index() const { return failed_index_; }
  unsigned failed_errno() const { return failed_errno_; }

 private:
  utils::Result<std::vector<int64_t>> Exec(const std::vector<Statement>& batch, std::vector<Results>* rows,
                                           bool retried);
  Tx(Lease lease, bool read_committed) : lease_(std::move(lease)), read_committed_(read_committed) {}
  void Finish();

  Lease lease_;
  bool read_committed_ = false;
  bool started_ = false;  // the transaction's opening has been sent
  unsigned long session_ = 0;  // the server's id of its session, once started
  size_t failed_index_ = 0;
  unsigned failed_errno_ = 0;
};

}  // namespace db
