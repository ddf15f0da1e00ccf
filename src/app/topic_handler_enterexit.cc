#include "app/topic_handler_enterexit.h"

#include <string_view>

#include "app/applied.h"
#include "app/fold.h"
#include "app/store.h"
#include "app/sync_user.h"
#include "app/throughput.h"
#include "app/user_lock.h"
#include "db/sql_builder.h"

namespace app {

namespace users = store::users;

kafka::HandlerResult topicHandlerEnterExit(const kafka::Message& msg) {
  const std::string_view value(reinterpret_cast<const char*>(msg.Value.data()), msg.Value.size());
  auto decoded = fold::DecodeGameExit(value);
  if (!decoded.event) {
    fold::Emit(decoded.done.lines);
    return decoded.done.result;
  }
  const fold::GameExitEvent& m = *decoded.event;

  // The tallies and the day comparison are read from the row and written
  // back: no other message of this user may run in between (see
  // user_lock.h). A message the runner retries returns first, so it never
  // waits for its retry holding the lock.
  UserLocks::Guard guard(userLocks(), m.user_id);

  // Nothing is written before the update, so a failed read is retried from
  // the start at no cost. The update adds to the row: updateOrSyncUser
  // retries it only when it surely did not land.
  auto row = db::Select(users::kGameReadColumns).From(users::kTable).Where(users::kWhereId).QueryOne({m.user_id});
  if (!row.ok()) {
    fold::Outcome o = fold::GameExitReadFailed(row.status());
    fold::Emit(o.lines);
    return o.result;
  }
  lastTimeEnterExit.Set(m.exittime);

  db::SBValues vals = fold::GameExitValues(
      m, {row->Text(users::kLastGameTime), row->Text(users::kRegPlayGame), row->Text(users::kOftenGames)});

  if (applied::Enabled()) return applied::updateOrSyncUserOnce(msg, m.user_id, vals);
  return updateOrSyncUser(m.user_id, vals);
}

}  // namespace app
