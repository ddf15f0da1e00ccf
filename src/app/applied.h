#pragma once

// The applied-message record: messages whose effect is not idempotent (a game
// exit, a promotion update with increments, the synchronisation insert that
// carries either) are written in one transaction together with a row
// (topic, partition, offset) of promotion.consumer_applied. A second delivery
// of the same message finds its row there (a duplicate key) and changes
// nothing, so a crash, a rebalance or a repeat after a lost answer never
// counts an increment twice.
//
// The rows of a partition below its committed position are never needed
// again (deliveries start at the committed position); the Pruner deletes them
// in the background after each successful commit.
//
// Exactly-once is off until Enable succeeds; then the handlers take the paths
// of this file for the messages above, and everything else stays as it was.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "db/sb_values.h"
#include "kafka/client.h"
#include "kafka/handler.h"
#include "kafka/message.h"
#include "utils/mutex.h"
#include "utils/status.h"

namespace db {
class Database;
}  // namespace db

namespace app::applied {

inline constexpr char kTable[] = "promotion.consumer_applied";

// Whether the handlers record their messages (Enable, or SetEnabled in tests).
bool Enabled();
void SetEnabled(bool on);

// Checks that the record table exists, takes and rejects a duplicate, undoes
// a rolled-back row (a transactional engine) and lets the pruner delete; the
// error says what failed and names deploy/schema.sql.
utils::Status CheckTable(const db::Database& db);

// The enter/exit handler's last step with the record: in one transaction the
// record and the update of the user's row; when the update changes no row,
// the user is synchronised and the record goes in one transaction with the
// update (again) and the synchronisation insert. Results and log lines as
// updateOrSyncUser; a message recorded before gives true and one Debug line.
// Every failure is repeatable: the record tells a repeat whether it landed.
kafka::HandlerResult updateOrSyncUserOnce(const kafka::Message& msg, uint64_t userID, db::SBValues& vals);

// The promotion handler's update with increments, with the record. The
// result as the handler gives it: true, and the error when it failed
// (repeatable); a message recorded before gives true and one Debug line.
kafka::HandlerResult updateOnce(const kafka::Message& msg, uint64_t userID, db::SBValues& vals);

struct PrunerOptions {
  // Rows deleted by one statement: small, so that no delete holds locks long.
  int64_t batch = 1000;
};

// Deletes the records below each partition's committed position, on a thread
// of its own. Committed() only hands the position over.
class Pruner {
 public:
  Pruner(const db::Database* db, PrunerOptions options = {});
  ~Pruner();
  Pruner(const Pruner&) = delete;
  Pruner& operator=(const Pruner&) = delete;

  // The group committed `committed` for the partition: the records below it
  // may go. Never waits for the database (called on a member's loop thread).
  void Committed(const std::string& topic, int32_t partition, int64_t committed);
  // Waits until every position handed over so far has been pruned (tests);
  // false when `timeout` passed first.
  bool Drain(std::chrono::milliseconds timeout);
  // Ends the thread; later positions are ignored.
  void Stop();

 private:
  void Run() EXCLUDES(mu_);
  void Prune(const std::string& topic, int32_t partition, int64_t below) EXCLUDES(mu_);

  const db::Database* db_;
  const PrunerOptions options_;
  utils::Mutex mu_;
  utils::CondVar cv_;
  std::map<std::pair<std::string, int32_t>, int64_t> pending_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Turns exactly-once on for this process: checks the table, enables the
// record and starts a pruner fed by the members' commits (options'
// on_committed). The caller stops the pruner after the members.
utils::Result<std::shared_ptr<Pruner>> Enable(const db::Database& db, kafka::Options* options);

}  // namespace app::applied
