#include "app/topic_handler_login.h"

#include <string_view>

#include "app/failed_step.h"
#include "app/fold.h"
#include "app/product.h"
#include "app/store.h"
#include "app/sync_user.h"
#include "app/throughput.h"
#include "app/user_lock.h"
#include "db/sql_builder.h"
#include "xlog/xlog.h"

namespace app {

namespace users = store::users;

kafka::HandlerResult topicHandlerLogin(const kafka::Message& msg) {
  const std::string_view value(reinterpret_cast<const char*>(msg.Value.data()), msg.Value.size());
  auto decoded = fold::DecodeLogin(value);
  if (!decoded.event) {
    fold::Emit(decoded.done.lines);
    return decoded.done.result;
  }
  const fold::LoginEvent& m = *decoded.event;

  // The read of the last login time and the update that depends on it must
  // not interleave with another message of this user (see user_lock.h). A
  // message the runner retries returns first, so it never waits for its
  // retry holding the lock.
  UserLocks::Guard guard(userLocks(), m.user_id);

  // Nothing is written before the update, so a failed read or product lookup
  // is retried from the start at no cost.
  auto row = db::Select(users::kLastLoginTime).From(users::kTable).Where(users::kWhereId).QueryOne({m.user_id});
  if (!row.ok()) {
    fold::Outcome o = fold::LoginReadFailed(row.status());
    fold::Emit(o.lines);
    return o.result;
  }
  lastTimeLogin.Set(m.time);

  auto found = getProductIDByPromotionData(m.app_id, m.channel_id);
  if (!found.ok()) return RetryOf(found.status());

  db::SBValues vals = fold::LoginValues(m, row->Text(users::kLastLoginTime), *found);
  return updateOrSyncUser(m.user_id, vals);
}

}  // namespace app
