/*
 * Turns message values, rows as read and the results of finished steps into column values and
 * outcomes. A decoder yields either an event (for a promotion, a plan) or a finished Outcome; the
 * event goes to a function that builds columns, and the result of writing them goes to one that
 * settles the Outcome. Outside the Once functions, a failed read or write passes through
 * RetryAfter first, and the final result and error line are made only when that gives no retry.
 * Lines gather in the Outcome and reach the log only when a caller hands them to Emit. No state is
 * kept between calls.
 */
#include "app/fold.h"

#include <utility>

#include "app/calendar_day.h"
#include "app/game_tally.h"
#include "app/store.h"
#include "app/sync_user.h"
#include "app/text_message.h"
#include "utils/cap_text.h"
#include "utils/convert.h"
#include "utils/format.h"
#include "utils/verifier.h"

namespace app::fold {

namespace {

namespace users = store::users;

// The key under which the game-data answer carries the online time.
constexpr int64_t kOnlineTimeKey = 1;

// The default argument is evaluated where Make is called, so a line carries the place of the fold
// that made it and not of this helper. Wrapping Make in another function would make all its lines
// show the wrapper, unless that passes its own location on.
Line Make(xlog::Level level, std::string text, std::source_location where = std::source_location::current()) {
  return Line{level, std::move(text), where};
}

// A failure's text as the error lines show it.
std::string Shown(const utils::Status& st) { return utils::CapText(st.message(), utils::kShownErrorBytes); }

Outcome Final(kafka::HandlerResult result) { return Outcome{std::move(result), {}}; }

// The stored tally with this game's rounds added; a missing tally starts with
// this game alone.
std::string addRounds(std::string_view stored, int64_t gameID, int64_t rounds) {
  // Empty text stands for both an absent row and a NULL column, so the two need no separate
  // handling here.
  return stored.empty() ? seedPlayGames(gameID, rounds) : processPlayGames(stored, gameID, rounds);
}

// The empty second field is the base column: the amount is then added to the column the value is
// assigned to, not to another one.
db::IncVal increment(int64_t n) { return db::IncVal{n, ""}; }

// The decoding failure of a login or game exit value.
template <class Event>
Decoded<Event> NotDecoded(const utils::Status& st) {
  // The event stays unset, which is how the caller knows that done holds the outcome.
  Decoded<Event> d;
  d.done.result = {true, st};
  d.done.lines.push_back(
      Make(xlog::kError, utils::Sprintf("failed to decoding message: %s", utils::CapText(st.message(), utils::kShownErrorBytes))));
  return d;
}

}  // namespace

void Emit(const Lines& lines) {
  for (const Line& l : lines) {
    // The line's own location goes into the template, so the log names the place that made the
    // line and not this loop.
    const xlog::Template t(l.text, l.where);
    switch (l.level) {
      case xlog::kDebug:
        xlog::Debugf(t);
        break;
      case xlog::kInfo:
        xlog::Infof(t);
        break;
      case xlog::kWarn:
        xlog::Warnf(t);
        break;
      default:
        xlog::Errorf(t);
        break;
    }
  }
}

// RetryDecision makes the choice and reports through unknown_kept whether a Warn line is due. That
// line is appended here, before the caller adds its own Error line, so the Warn comes first. The
// list must exist, since it is written to without a check.
std::optional<kafka::HandlerResult> RetryAfter(const utils::Status& failure, Repeat repeat, Lines* lines) {
  bool unknown_kept = false;
  auto retry = RetryDecision(failure, repeat, &unknown_kept);
  if (unknown_kept) lines->push_back(Make(xlog::kWarn, UnknownOutcomeKept(failure)));
  return retry;
}

// ---- login ----

Decoded<LoginEvent> DecodeLogin(std::string_view value) {
  TextMessage m;
  if (utils::Status st = m.DecodeInPlace(value); !st.ok()) return NotDecoded<LoginEvent>(st);
  Decoded<LoginEvent> d;
  const uint64_t userID = utils::AtoUi(m.Get("userid"));
  if (userID == 0) {
    d.done.result = {true, {}};
    return d;
  }
  // The time is copied into a string of its own, so the event does not depend on the local message
  // m.
  d.event = LoginEvent{userID, std::string(m.Get("time")), utils::AtoUi(m.Get("app_id")),
                       utils::AtoUi(m.Get("channel_id"))};
  return d;
}

db::SBValues LoginValues(const LoginEvent& m, std::string_view stored_time, const ProductInfo& product) {
  // A new day resets the day's counts.
  const bool newDay = !sameDay(stored_time, m.time);
  // In ascending column order, which the values keep: each goes to the end.
  db::SBValues vals;
  // The newDay test is repeated three times because each reset has its own place in the column
  // order: ad_today before appid, onlinetime_today after lastlogintime, share_today at the end.
  // Gathering them in one block would break that order.
  if (newDay) vals.Add(users::kAdToday, int64_t{0});
  vals.Add(users::kAppId, m.app_id);
  vals.Add(users::kChannelId, m.channel_id);
  // Storing this time is also what ends the reset: the next login of the same day reads it back as
  // stored_time and leaves the day's counts alone.
  vals.Add(users::kLastLoginTime, m.time);
  if (newDay) vals.Add(users::kOnlineTimeToday, int64_t{0});
  vals.Add(users::kPlatform, product.platform);
  vals.Add(users::kProductId, product.product_id);
  if (newDay) vals.Add(users::kShareToday, int64_t{0});
  return vals;
}

Outcome LoginReadFailed(const utils::Status& failure) {
  Outcome o;
  // A read changes nothing, so repeating it is harmless whatever became of the failed attempt.
  if (auto retry = RetryAfter(failure, Repeat::kHarmless, &o.lines)) {
    o.result = *retry;
    return o;
  }
  o.lines.push_back(Make(xlog::kError, utils::Sprintf("failed to get user last login time: %s", Shown(failure))));
  // A final read failure still finishes the message: the error is told only in the line above and
  // is not passed on in the result.
  o.result = {true, {}};
  return o;
}

Outcome GameExitReadFailed(const utils::Status& failure) {
  Outcome o;
  if (auto retry = RetryAfter(failure, Repeat::kHarmless, &o.lines)) {
    o.result = *retry;
    return o;
  }
  o.lines.push_back(Make(xlog::kError, utils::Sprintf("failed to query record: %s", Shown(failure))));
  o.result = {true, {}};
  return o;
}

// ---- enterexit ----

Decoded<GameExitEvent> DecodeGameExit(std::string_view value) {
  TextMessage m;
  if (utils::Status st = m.DecodeInPlace(value); !st.ok()) return NotDecoded<GameExitEvent>(st);
  Decoded<GameExitEvent> d;
  const uint64_t userID = utils::AtoUi(m.Get("userid"));
  const int64_t rounds = utils::Atoi(m.Get("rounds"));
  // An exit without rounds is finished here, so neither its playing time nor its exit time reaches
  // the row.
  if (userID == 0 || rounds <= 0) {
    d.done.result = {true, {}};
    return d;
  }
  GameExitEvent e;
  e.user_id = userID;
  e.rounds = rounds;
  e.exittime = std::string(m.Get("exittime"));
  e.game_id = utils::Atoi(m.Get("gameid"));
  e.played = utils::Atoi64(m.Get("ts"));
  // This compares with e.exittime, so it has to come after that field is filled.
  e.registration_day = sameDay(m.Get("regdate"), e.exittime);
  d.event = std::move(e);
  return d;
}

// Totals are sent as increments, which the server adds to whatever the row holds at the write. The
// two tallies are instead computed from the row as read and written back whole, so the row must
// not change between that read and this write, or the other change is lost.
db::SBValues GameExitValues(const GameExitEvent& m, const GameRow& row) {
  // The day's counts add up within a day and start again on a new one.
  const bool gameDay = sameDay(row.last_game_time, m.exittime);

  // In ascending column order, which the values keep: each goes to the end.
  db::SBValues vals;
  vals.Add(users::kLastGameTime, m.exittime);
  vals.Add(users::kOftenGames, addRounds(row.often_games, m.game_id, m.rounds));
  vals.Add(users::kOnlineTime, increment(m.played));
  // Both branches are wrapped in db::Value because the conditional needs a single type. With 100
  // stored and 40 played, the same day gives 140 and a new day gives 40.
  vals.Add(users::kOnlineTimeToday, gameDay ? db::Value(increment(m.played)) : db::Value(m.played));
  // The registration columns are added here, between onlinetime_today and rounds, to keep the
  // column order.
  if (m.registration_day) {
    vals.Add(users::kRegGameTime, increment(m.played));
    vals.Add(users::kRegPlayGame, addRounds(row.reg_play_game, m.game_id, m.rounds));
  }
  vals.Add(users::kRounds, increment(m.rounds));
  // With 5 rounds stored for the day and 3 in this game, the same day gives 8 and a new day starts
  // at 3.
  vals.Add(users::kRoundsToday, gameDay ? db::Value(increment(m.rounds)) : db::Value(m.rounds));
  return vals;
}

// ---- synchronisation ----

utils::Status SyncAnswer(uint64_t user_id, const AccountAnswer& answer) {
  // The failure is tested first: after a failed call a zero ID says nothing about whether the user
  // exists.
  if (!answer.failure.ok()) return answer.failure;
  if (answer.user.ID == 0) return utils::Status::NotFound(utils::Sprintf("user not exist: %d", user_id));
  return utils::Status::Ok();
}

utils::Status ShareReadFailed(uint64_t user_id, const utils::Status& failure) {
  // The status is reworded and not replaced, so SyncFailed still decides about a retry on the
  // original kind of failure.
  return failure.WithMessage(utils::Sprintf("failed to get user share data(%d): %s", user_id, failure.message()));
}

void ProfileColumns(uint64_t user_id, const hulvoclient::User& user, int64_t year, db::SBValues& vals) {
  int8_t sex = user.Sex;
  int64_t age = 0;
  // A valid identity number overrides the profile's sex as well as giving the age; without one,
  // the sex set above and age 0 stand.
  if (utils::IsIDCard(user.IDCard)) {
    const IDCardInfo info = idCardInfoInYear(user.IDCard, year);
    sex = info.sex;
    age = info.age;
  }
  vals.Add(users::kId, user_id);
  vals.Add(users::kSex, sex);
  vals.Add(users::kAge, age);
  vals.Add(users::kRegion, user.City);
  vals.Add(users::kSource, user.Source);
  vals.Add(users::kRegTime, user.RegDate);
  vals.Add(users::kRegAppId, user.AppID);
  vals.Add(users::kRegChannelId, user.ChannelID);
}

void LookedUpColumns(const AccountAnswer& answer, const ProductInfo& product,
                     const std::optional<userShareData>& share, db::SBValues& vals) {
  vals.Add(users::kRegProductId, product.product_id);
  vals.Add(users::kPlatform, product.platform);
  // Without share data the four columns are left out, and an inserted row gets their default of 0.
  if (share.has_value()) {
    vals.Add(users::kLoginDays, share->LoginDays);
    vals.Add(users::kAd, share->AD);
    // Both ways of sharing count as one figure: 2 to groups and 3 to the timeline store 5.
    vals.Add(users::kShare, share->ShareToGroup + share->ShareToTimeline);
    vals.Add(users::kFission, share->FissionUsers);
  }
  const std::optional<hulvoclient::Int64Map>& efforts = answer.efforts;
  // Missing or empty game data leaves onlinetime as the handler set it. For a game exit that is
  // the increment of the time played, which an insert stores as its plain amount.
  if (efforts.has_value() && !efforts->empty()) {
    auto it = efforts->find(kOnlineTimeKey);
    vals.Add(users::kOnlineTime, it == efforts->end() ? int64_t{0} : it->second);
  }
}

void SyncColumns(uint64_t user_id, const AccountAnswer& answer, const ProductInfo& product,
                 const std::optional<userShareData>& share, int64_t year, db::SBValues& vals) {
  ProfileColumns(user_id, answer.user, year, vals);
  LookedUpColumns(answer, product, share, vals);
}

utils::Status InsertFailed(uint64_t user_id, const utils::Status& failure, const db::SBValues& vals) {
  // The columns can include whole game tallies, so their text is capped separately from the
  // failure's own text.
  return failure.WithMessage(utils::Sprintf("failed to insert userdata(%d): %s [%s]", user_id,
                                            utils::CapText(failure.message()), utils::CapText(columnValuesText(vals))));
}

// ---- the last step ----

Outcome UpdateFailed(const utils::Status& failure) {
  Outcome o;
  // The update may carry increments, so running it again after it did take effect would count
  // twice: 3 rounds would add 6. That is why it is treated as unsafe.
  if (auto retry = RetryAfter(failure, Repeat::kUnsafe, &o.lines)) {
    o.result = *retry;
    return o;
  }
  o.lines.push_back(Make(xlog::kError, utils::Sprintf("failed to update record: %s", Shown(failure))));
  // Unlike a failed read, a failed write is not committed, and the error goes along in the result.
  o.result = {false, failure};
  return o;
}

Outcome SyncFailed(const utils::Status& failure, bool repeatable) {
  Outcome o;
  // Before the insert the synchronisation has only read, so it can start over; once the insert was
  // tried, the caller must pass false for repeatable.
  if (auto retry = RetryAfter(failure, repeatable ? Repeat::kHarmless : Repeat::kUnsafe, &o.lines)) {
    o.result = *retry;
    return o;
  }
  o.lines.push_back(Make(xlog::kError, utils::Sprintf("failed sync user: %s", Shown(failure))));
  o.result = {false, failure};
  return o;
}

Outcome Applied() { return Final({true, {}}); }

// ---- with the record ----

Outcome AppliedBefore(std::string_view topic, int32_t partition, int64_t offset) {
  Outcome o;
  // In order the fields are commit, error, repeatable and duplicate. The message is committed
  // again without touching the row.
  o.result = {true, {}, false, true};
  o.lines.push_back(Make(
      xlog::kDebug, utils::Sprintf("message applied before, skipped: %s[%d] offset %d", topic, partition, offset)));
  return o;
}

Outcome OnceUpdateFailed(const utils::Status& failure) {
  Outcome o;
  // RetryAfter is not asked here: the result is marked repeatable, since with the record a message
  // that did get applied is recognised when it comes again. The result must be set before
  // WantsRetry reads it.
  o.result = {false, failure, true};
  // A failure that is tried again is told by the runner, not per attempt.
  if (!kafka::WantsRetry(o.result)) {
    o.lines.push_back(Make(xlog::kError, utils::Sprintf("failed to update record: %s", Shown(failure))));
  }
  return o;
}

Outcome OnceSyncFailed(const utils::Status& failure) {
  Outcome o;
  o.result = {false, failure, true};
  if (!kafka::WantsRetry(o.result)) {
    o.lines.push_back(Make(xlog::kError, utils::Sprintf("failed sync user: %s", Shown(failure))));
  }
  return o;
}

// No line is added, because the runner logs the error that the result carries.
Outcome OncePromotionFailed(const utils::Status& failure) { return Final({true, failure, true}); }

// ---- promotion ----

PromotionPlan PlanPromotion(std::string_view text) {
  PromotionPlan plan;
  auto decoded = DecodePromotion(text);
  if (!decoded.ok()) {
    plan.done = Final({false, decoded.status()});
    return plan;
  }
  PromotionRequest& req = decoded.value();
  if (req.user_id == 0) {
    plan.done =
        Final({true, utils::Status::InvalidArgument(utils::Sprintf("userid empty: %s", utils::CapText(text)))});
    return plan;
  }
  if (req.action.empty()) {
    plan.done =
        Final({true, utils::Status::InvalidArgument(utils::Sprintf("action empty: %s", utils::CapText(text)))});
    return plan;
  }
  plan.user_id = req.user_id;
  if (req.action == "insert") {
    plan.write = PromotionPlan::Write::kInsert;
  } else if (req.action == "update") {
    plan.write = PromotionPlan::Write::kUpdate;
    // Only an update takes over this flag; for an insert it stays false.
    plan.increments = req.increments;
  } else {
    plan.done = Final({true, {}});  // an action this service does not know: nothing to do
    return plan;
  }
  // The values are moved out of the decoded request, so nothing may read req.vals after this
  // point.
  plan.vals = std::move(req.vals);
  return plan;
}

// The error is examined before Success, so this relies on an ok status never asking for a retry. A
// final failure is committed with its error and without an Error line of its own.
Outcome PromotionWritten(const db::SBResult& result) {
  Outcome o;
  // One statement and nothing before it: a failure that surely left the row
  // as it was is retried. An unknown outcome is not (an update may carry
  // increments), and neither is any other failure: both stay final.
  if (auto retry = RetryAfter(result.Err, Repeat::kUnsafe, &o.lines)) {
    o.result = *retry;
    return o;
  }
  if (!result.Success) {
    o.result = {true, result.Err};
    return o;
  }
  o.result = {true, {}};
  return o;
}

// ---- login2 ----

Decoded<Login2Msg> DecodeLogin2(std::string_view value) {
  Decoded<Login2Msg> d;
  Login2Msg msg;  // fresh and zero-valued for every message
  if (utils::Status st = DecodeLogin2Msg(value, &msg); !st.ok()) {
    d.done.result = {false, st};
    return d;
  }
  if (msg.UserID == 0) {
    d.done.result = {true, {}};
    d.done.lines.push_back(Make(xlog::kError, utils::Sprintf("invalid message: %s", utils::CapText(value))));
    return d;
  }
  if (!IsRegistration(msg.Event)) {
    d.done.result = {true, {}};
    return d;
  }
  // Here done.lines is filled although there is an event, unlike in the other decoders. The result
  // beside it is still the default and is not the message's outcome.
  d.done.lines.push_back(Make(xlog::kDebug, utils::CapText(value)));
  d.event = std::move(msg);
  return d;
}

// A registration fills the current and the registration columns alike: app 7 goes to both appid
// and reg_appid. The platform comes from the message, and only reg_productid is taken from the
// product.
db::SBValues Login2Row(const Login2Msg& m, const ProductInfo& product) {
  namespace u = store::users;
  db::SBValues vals;
  vals.Add(u::kId, m.UserID);
  vals.Add(u::kAppId, m.AppID);
  vals.Add(u::kRegProductId, product.product_id);
  vals.Add(u::kRegAppId, m.AppID);
  vals.Add(u::kChannelId, m.ChannelID);
  vals.Add(u::kRegChannelId, m.ChannelID);
  vals.Add(u::kPlatform, m.Platform);
  vals.Add(u::kRegPlatform, m.Platform);
  vals.Add(u::kSource, m.Source);
  vals.Add(u::kRegTime, m.RegTime);
  vals.Add(u::kLastLoginTime, m.Time);
  vals.Add(u::kDeviceCode, m.DeviceCode);
  return vals;
}

std::optional<std::string> Login2HomePage(const Login2Msg& m) {
  // An empty source gives no update at all, so a HomePage already stored is not overwritten with
  // an empty text.
  if (m.Source.empty()) return std::nullopt;
  return m.Source;
}

Outcome Login2Written(const db::SBResult& inserted, const db::SBResult& updated) {
  Outcome o;
  // Both writes may run again at no harm: the INSERT IGNORE leaves a row that
  // exists as it is, and the update sets HomePage to the same text. So a
  // failure of either that may go away, even one whose outcome is unknown,
  // has the whole message handled again (also the write that succeeded), and
  // what the writes report is logged only once the message is done with.
  if (auto retry = RetryAfter(inserted.Err, Repeat::kHarmless, &o.lines)) {
    o.result = *retry;
    return o;
  }
  if (auto retry = RetryAfter(updated.Err, Repeat::kHarmless, &o.lines)) {
    o.result = *retry;
    return o;
  }
  // The two checks are independent: when both writes failed for good, both lines are written, the
  // main database first, and the message is still committed.
  if (!updated.Success) {
    o.lines.push_back(Make(xlog::kError, utils::Sprintf("failed to update main database: %s", Shown(updated.Err))));
  }
  if (!inserted.Success) {
    o.lines.push_back(Make(xlog::kError, utils::Sprintf("failed to insert database: %s", Shown(inserted.Err))));
  }
  o.result = {true, {}};
  return o;
}

}  // namespace app::fold
