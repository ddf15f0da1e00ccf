#include "app/topic_handler_enterexit.h"

#include <string_view>

#include "app/applied.h"
#include "app/calendar_day.h"
#include "app/failed_step.h"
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
namespace {

namespace users = store::users;

// The stored tally with this game's rounds added; a missing tally starts with
// this game alone.
std::string addRounds(std::string_view stored, int64_t gameID, int64_t rounds) {
  return stored.empty() ? seedPlayGames(gameID, rounds) : processPlayGames(stored, gameID, rounds);
}

db::IncVal increment(int64_t n) { return db::IncVal{n, ""}; }

}  // namespace

kafka::HandlerResult topicHandlerEnterExit(const kafka::Message& msg) {
  TextMessage m;
  std::string_view value(reinterpret_cast<const char*>(msg.Value.data()), msg.Value.size());
  // The message outlives `m`: its members are read in place.
  if (utils::Status st = m.DecodeInPlace(value); !st.ok()) {
    xlog::Errorf("failed to decoding message: %s", utils::CapText(st.message(), utils::kShownErrorBytes));
    return {true, st};
  }
  uint64_t userID = utils::AtoUi(m.Get("userid"));
  int64_t rounds = utils::Atoi(m.Get("rounds"));
  if (userID == 0 || rounds <= 0) return {true, {}};

  // The tallies and the day comparison are read from the row and written
  // back: no other message of this user may run in between (see
  // user_lock.h). A message the runner retries returns first, so it never
  // waits for its retry holding the lock.
  UserLocks::Guard guard(userLocks(), userID);

  // Nothing is written before the update, so a failed read is retried from
  // the start at no cost. The update adds to the row: updateOrSyncUser
  // retries it only when it surely did not land.
  auto row = db::Select(users::kGameReadColumns).From(users::kTable).Where(users::kWhereId).QueryOne({userID});
  if (!row.ok()) {
    if (auto retry = RetryAfter(row.status(), Repeat::kHarmless)) return *retry;
    xlog::Errorf("failed to query record: %s", utils::CapText(row.status().message(), utils::kShownErrorBytes));
    return {true, {}};
  }
  const std::string_view exittime = m.Get("exittime");
  lastTimeEnterExit.Set(exittime);

  int64_t gameID = utils::Atoi(m.Get("gameid"));
  int64_t played = utils::Atoi64(m.Get("ts"));
  bool registrationDay = sameDay(m.Get("regdate"), exittime);

  // The day's counts add up within a day and start again on a new one.
  const bool gameDay = sameDay(row->Text(users::kLastGameTime), exittime);

  // In ascending column order, which the values keep: each goes to the end.
  db::SBValues vals;
  vals.Add(users::kLastGameTime, exittime);
  vals.Add(users::kOftenGames, addRounds(row->Text(users::kOftenGames), gameID, rounds));
  vals.Add(users::kOnlineTime, increment(played));
  vals.Add(users::kOnlineTimeToday, gameDay ? db::Value(increment(played)) : db::Value(played));
  if (registrationDay) {
    vals.Add(users::kRegGameTime, increment(played));
    vals.Add(users::kRegPlayGame, addRounds(row->Text(users::kRegPlayGame), gameID, rounds));
  }
  vals.Add(users::kRounds, increment(rounds));
  vals.Add(users::kRoundsToday, gameDay ? db::Value(increment(rounds)) : db::Value(rounds));

  if (applied::Enabled()) return applied::updateOrSyncUserOnce(msg, userID, vals);
  return updateOrSyncUser(userID, vals);
}

}  // namespace app
