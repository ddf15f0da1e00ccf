#pragma once

// The batch path: many messages of many lanes applied in one read, one fold
// in memory and one transaction (db.batch_size above 1).
//
// A batch goes through these steps:
//   1. Each message is decoded; one with bad input, or with nothing to do,
//      gets its handler's result and line at once.
//   2. The products of the batch's app and channel pairs come from the cache,
//      the misses from main.apps in one query. The registrations' updates of
//      the platform's user table go to the second database in a transaction
//      of their own (harmless to repeat, as their per-message writes are).
//   3. The batch's users are held (UserLocks) and, in one transaction on
//      one connection, their rows are read under lock (SELECT ... FOR UPDATE
//      SKIP LOCKED): no other writer changes them until the commit, in this
//      process or another. A user another worker or writer holds is not
//      waited for: its messages are not run in this batch.
//   4. The messages fold in lane order onto one image of each user's row.
//      A new user's row is built from the account service's answers
//      (app/account_answers.h: a user whose answers have not come waits, and
//      nothing waits holding a worker or a transaction) and users.share, read
//      for all new users in one query.
//   5. In the same transaction: the applied-message records of the folded
//      messages as one multi-row insert, the changed rows as one multi-row
//      insert-or-update, the new users' rows as one multi-row INSERT IGNORE,
//      then the commit, pipelined. The batch lands whole or not at all.
//
// A user's later messages in the batch are not run (they come again at once,
// in the next batch) after one of its messages waits, is retried, or carries
// a value whose stored form the row image (fold::UserImage) cannot tell
// exactly; such a message itself runs on its own after the commit, through
// its topic handler, statement for statement. The later messages of its lane
// are not run either.
//
// Faults inside the batch, decided by kind:
//   a duplicate record (1062): the transaction is rolled back, the records of
//     the batch's positions are read in one query, and the batch runs again
//     without the recorded ones, each skipped as the per-message path skips
//     it ("message applied before, skipped: ..." at Debug, a duplicate);
//     when none is found recorded, again in place, and after the last
//     attempt each message through its topic handler, which tells by its
//     own record;
//   a deadlock or lock wait time-out: run again in place after a pause;
//   the database unavailable or the outcome unknown: run again in place
//     after a pause (the records make a repeat harmless); after a few
//     attempts every message gets the failure for the runner to retry;
//   a new user's insert that another writer beat (the row came meanwhile):
//     run again in place, reading the row that is there now;
//   any other failure of the transaction (a statement the server refuses):
//     the batch's messages run one by one through their topic handlers, so
//     that each gets its handler's own line and outcome.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/router.h"
#include "kafka/handler.h"
#include "utils/status.h"

namespace app::batch {

// Whether the settings can run: a batch size above 1 needs exactly_once (the
// records make a repeated batch harmless). The error is the line for the
// refused start.
utils::Status CheckSettings(int64_t batch_size, bool exactly_once);

// Why a batch ran again in place.
enum class RetryReason {
  kDuplicate,       // some of its messages were recorded before
  kLock,            // deadlock or lock wait time-out
  kUnavailable,     // the database was away
  kUnknownOutcome,  // the connection broke after the commit was sent
  kRowBeaten,       // a new user's row came from another writer meanwhile
};
// "duplicate", "lock", "unavailable", "unknown_outcome", "row_beaten".
std::string_view ReasonName(RetryReason reason);

// Hears of every in-place retry (the service's metrics); null: none. Called
// on the batch's worker: must be quick.
void SetRetryObserver(std::function<void(RetryReason)> observer);

struct Options {
  // Attempts of one batch in place before its messages get the failure.
  int attempts = 4;
  // The pause before attempt n+1 is first_pause * 2^(n-1), at most max_pause.
  std::chrono::milliseconds first_pause{20};
  std::chrono::milliseconds max_pause{500};
};

// The batch handler over `routes` (topic names without `prefix`): the
// service's four topic handlers are folded; a topic routed to any other
// handler runs through `router` message by message.
kafka::BatchHandler MakeHandler(const Router& router, std::string prefix, const RoutingTable& routes,
                                Options options = {});

}  // namespace app::batch
