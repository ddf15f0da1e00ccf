#include "app/topic_handler_login.h"

#include <string_view>

#include "app/calendar_day.h"
#include "app/failed_step.h"
#include "app/product.h"
#include "app/store.h"
#include "app/sync_user.h"
#include "app/text_message.h"
#include "app/throughput.h"
#include "app/user_lock.h"
#include "db/sql_builder.h"
#include "utils/cap_text.h"
#include "utils/convert.h"
#include "xlog/xlog.h"

namespace app {

namespace users = store::users;

kafka::HandlerResult topicHandlerLogin(const kafka::Message& msg) {
  TextMessage m;
  std::string_view value(reinterpret_cast<const char*>(msg.Value.data()), msg.Value.size());
  // The message outlives `m`: its members are read in place.
  if (utils::Status st = m.DecodeInPlace(value); !st.ok()) {
    xlog::Errorf("failed to decoding message: %s", utils::CapText(st.message(), utils::kShownErrorBytes));
    return {true, st};
  }
  uint64_t userID = utils::AtoUi(m.Get("userid"));
  if (userID == 0) return {true, {}};

  // The read of the last login time and the update that depends on it must
  // not interleave with another message of this user (see user_lock.h). A
  // message the runner retries returns first, so it never waits for its
  // retry holding the lock.
  UserLocks::Guard guard(userLocks(), userID);

  // Nothing is written before the update, so a failed read or product lookup
  // is retried from the start at no cost.
  auto row = db::Select(users::kLastLoginTime).From(users::kTable).Where(users::kWhereId).QueryOne({userID});
  if (!row.ok()) {
    if (auto retry = RetryAfter(row.status(), Repeat::kHarmless)) return *retry;
    xlog::Errorf("failed to get user last login time: %s",
                 utils::CapText(row.status().message(), utils::kShownErrorBytes));
    return {true, {}};
  }
  const std::string_view time = m.Get("time");
  lastTimeLogin.Set(time);

  uint64_t appID = utils::AtoUi(m.Get("app_id"));
  uint64_t channelID = utils::AtoUi(m.Get("channel_id"));
  auto found = getProductIDByPromotionData(appID, channelID);
  if (!found.ok()) return RetryOf(found.status());
  const ProductInfo& product = *found;

  // A new day resets the day's counts.
  const bool newDay = !sameDay(row->Text(users::kLastLoginTime), time);
  // In ascending column order, which the values keep: each goes to the end.
  db::SBValues vals;
  if (newDay) vals.Add(users::kAdToday, int64_t{0});
  vals.Add(users::kAppId, appID);
  vals.Add(users::kChannelId, channelID);
  vals.Add(users::kLastLoginTime, time);
  if (newDay) vals.Add(users::kOnlineTimeToday, int64_t{0});
  vals.Add(users::kPlatform, product.platform);
  vals.Add(users::kProductId, product.product_id);
  if (newDay) vals.Add(users::kShareToday, int64_t{0});

  return updateOrSyncUser(userID, vals);
}

}  // namespace app
