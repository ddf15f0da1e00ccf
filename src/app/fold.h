#pragma once

// What each event does to a user's row, apart from the reads and writes
// around it.
//
// A topic handler is a fold: from the decoded message, the user's row as it
// was read (or none), the product of an app and channel, and for a user who
// has no row yet the account service's answers, the users.share data and the
// current year, it computes the row's new column values (or the row to
// insert), the message's outcome (kafka::HandlerResult: commit, error with its
// kind, repeatable, duplicate) and the log lines that go with it. The
// functions here do only that: they touch no database handle, account
// client, product cache, user lock, configuration, clock or log. The callers
// do the reads and writes, in the order the handlers have always done them,
// and write the lines (Emit).
//
// Two callers use the same folds: the per-message handlers
// (topic_handler_*.cc, sync_user.cc, applied.cc), which read and write one
// message at a time, and the batch, which reads the rows of many messages at
// once, folds them in lane order onto UserImage (below) and writes each
// changed row once.
//
// The steps of a message, in order, and what each caller does between them:
//   1. Decode*: the message value into an event, or the message's final
//      outcome (bad input, nothing to do).
//   2. (read the row; on a read failure ReadFailed)
//   3. *Values / *Row: the columns the event sets on the row as read.
//   4. (write them: UPDATE ... WHERE id=?; the row image's Update tells
//      what the server would store and whether the row changed)
//   5. when the update changed no row: the synchronisation, SyncAnswer,
//      (product lookup of the user's registration app and channel,
//      users.share read: ShareReadFailed), SyncColumns, (INSERT IGNORE:
//      InsertFailed), each failure going to SyncFailed.
//   6. the message's result and lines from what the writes gave:
//      UpdateFailed, SyncFailed or Applied; PromotionWritten; Login2Written;
//      with the applied-message record AppliedBefore and the Once* ones.

#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/account_answers.h"
#include "app/failed_step.h"
#include "app/product.h"
#include "app/topic_handler_login2.h"
#include "app/topic_handler_promotion.h"
#include "app/user_profile.h"
#include "db/sb_values.h"
#include "db/sql_builder.h"
#include "db/value.h"
#include "kafka/handler.h"
#include "utils/status.h"
#include "xlog/xlog.h"

namespace app::fold {

// ---- log lines ----

// One line of the service log as a handler writes it: its level and its
// exact text, and the place in the source that made it (the file and line
// the log shows).
struct Line {
  xlog::Level level = xlog::kInfo;
  std::string text;
  std::source_location where;

  // Lines are the same when their level and text are.
  friend bool operator==(const Line& a, const Line& b) { return a.level == b.level && a.text == b.text; }
};
using Lines = std::vector<Line>;

// Writes the lines to the service log in order, each at its level (a level
// below the log's is dropped as xlog drops it).
void Emit(const Lines& lines);

// What a message ends with: the handler's result (never a wait) and the lines
// written for it, in order.
struct Outcome {
  kafka::HandlerResult result;
  Lines lines;
};

// RetryAfter (app/failed_step.h) without writing: the result that has the
// runner handle the message again after `failure` of a step of this kind,
// or none when it is final. The Warn line of an unsafe write whose outcome is
// unknown goes to *lines.
std::optional<kafka::HandlerResult> RetryAfter(const utils::Status& failure, Repeat repeat, Lines* lines);

// ---- the login topic ----

// A login message that is to be applied: userid not 0.
struct LoginEvent {
  uint64_t user_id = 0;
  std::string time;  // becomes lastlogintime; its first ten characters are the day
  uint64_t app_id = 0;
  uint64_t channel_id = 0;
};

// The event, or the message's final outcome when there is none:
//   value not a JSON object of texts   true, the decoding error;
//                                      Error "failed to decoding message: %s"
//   userid absent, 0 or not a number   true, no error, no line
template <class Event>
struct Decoded {
  std::optional<Event> event;
  Outcome done;  // when there is no event
};
Decoded<LoginEvent> DecodeLogin(std::string_view value);

// The columns a login sets on the row whose lastlogintime reads
// `stored_time` ("" when there is no row, or it is NULL): appid, channelid,
// lastlogintime, platform and productid, and at the first login of a new
// day (the first ten characters differ) ad_today, onlinetime_today and
// share_today set to 0.
db::SBValues LoginValues(const LoginEvent& m, std::string_view stored_time, const ProductInfo& product);

// The outcome of a failed read of the login's row (not to retry):
// true, no error; Error "failed to get user last login time: %s".
// The game exit's: Error "failed to query record: %s".
// A failure to retry gives RetryAfter's result as a harmless step, no line.
Outcome LoginReadFailed(const utils::Status& failure);
Outcome GameExitReadFailed(const utils::Status& failure);

// ---- the enterexit topic ----

// A game exit that is to be applied: userid not 0 and rounds above 0.
struct GameExitEvent {
  uint64_t user_id = 0;
  int64_t rounds = 0;
  std::string exittime;  // becomes lastgametime
  int64_t game_id = 0;
  int64_t played = 0;             // ts: seconds played
  bool registration_day = false;  // regdate falls on the day of exittime
};

// The event, or the final outcome: the decoding error as DecodeLogin's;
// userid 0 or rounds 0 or less: true, no error, no line.
Decoded<GameExitEvent> DecodeGameExit(std::string_view value);

// The game columns of the row as read ("" when there is no row or the
// column is NULL).
struct GameRow {
  std::string_view last_game_time;
  std::string_view reg_play_game;
  std::string_view often_games;
};

// The columns a game exit sets: lastgametime, the tally oftengames with the
// game's rounds added, onlinetime and rounds as increments, and
// onlinetime_today and rounds_today as increments on the day of the stored
// lastgametime, else set to the game's figures; on the registration day also
// reg_gametime (increment) and the tally reg_playgame.
db::SBValues GameExitValues(const GameExitEvent& m, const GameRow& row);

// ---- user synchronisation (a login or game exit whose update changed no row) ----

// The account service's answers as the synchronisation takes them: the
// call's failure (its kind kept); NotFound "user not exist: %d" when the
// service knows no such user; otherwise ok, and the product to look up is
// that of answer.user.AppID and answer.user.ChannelID.
utils::Status SyncAnswer(uint64_t user_id, const AccountAnswer& answer);

// The failure of the users.share read, kind kept:
// "failed to get user share data(%d): %s".
utils::Status ShareReadFailed(uint64_t user_id, const utils::Status& failure);

// Completes the handler's columns `vals` into the row to insert:
// ProfileColumns, then LookedUpColumns. `answer` is one SyncAnswer took as
// ok.
void SyncColumns(uint64_t user_id, const AccountAnswer& answer, const ProductInfo& product,
                 const std::optional<userShareData>& share, int64_t year, db::SBValues& vals);

// The profile's columns (id, sex, age, region, source, regtime, reg_appid,
// reg_channelid): sex and age from a valid identity number, ages counted in
// `year`, else the profile's sex and age 0.
void ProfileColumns(uint64_t user_id, const hulvoclient::User& user, int64_t year, db::SBValues& vals);

// The columns of what was looked up for the profile: reg_productid and
// platform of `product`, logindays, ad, share and fission of `share` when
// the user has a users.share row, and onlinetime from the game data when
// the answer holds any (0 when it lacks the online time).
void LookedUpColumns(const AccountAnswer& answer, const ProductInfo& product,
                     const std::optional<userShareData>& share, db::SBValues& vals);

// The failure of the synchronisation's insert, kind kept:
// "failed to insert userdata(%d): %s [%s]" with the completed columns.
utils::Status InsertFailed(uint64_t user_id, const utils::Status& failure, const db::SBValues& vals);

// ---- the login and game exit's last step (updateOrSyncUser) ----

// The update of the row failed: RetryAfter as an unsafe write; else false
// and the error, Error "failed to update record: %s".
Outcome UpdateFailed(const utils::Status& failure);
// The synchronisation failed: RetryAfter (harmless when `repeatable`: the
// failure came before the insert), else false and the error,
// Error "failed sync user: %s".
Outcome SyncFailed(const utils::Status& failure, bool repeatable);
// Both went well (the update changed the row, or the row was inserted or
// found there): true, no error, no line.
Outcome Applied();

// ---- with the applied-message record (exactly_once) ----

// A message found recorded before: true, duplicate, no error; Debug
// "message applied before, skipped: %s[%d] offset %d".
Outcome AppliedBefore(std::string_view topic, int32_t partition, int64_t offset);

// The recorded game exit's update (or its transaction) failed: false, the
// error, repeatable; Error "failed to update record: %s" unless the runner
// retries it.
Outcome OnceUpdateFailed(const utils::Status& failure);
// Its synchronisation failed: the same with "failed sync user: %s".
Outcome OnceSyncFailed(const utils::Status& failure);
// The recorded promotion update failed: true, the error, repeatable; no line.
Outcome OncePromotionFailed(const utils::Status& failure);

// ---- the promotion topic ----

// What a promotion message asks for.
struct PromotionPlan {
  enum class Write {
    kNone,    // nothing to write: `done` is the outcome
    kInsert,  // INSERT IGNORE INTO promotion.users with `vals` (no id among them)
    kUpdate,  // UPDATE promotion.users SET `vals` WHERE id=`user_id`
  };
  Write write = Write::kNone;
  uint64_t user_id = 0;
  db::SBValues vals;
  bool increments = false;  // an update's vals hold an increment: with the record when exactly_once is on
  Outcome done;
};

// The plan of a message value:
//   not a JSON object                    none; false, the decoding error
//   id missing or 0                      none; true, "userid empty: %s"
//   __action__ missing, empty, not text  none; true, "action empty: %s"
//   "insert" / "update"                  the write
//   any other action                     none; true, no error
// No lines: the runner logs the errors.
PromotionPlan PlanPromotion(std::string_view value);

// The outcome of its insert or plain update: a failure that surely left the
// row as it was is retried; an unknown outcome is not (Warn line); any other
// failure gives true and the error; success true, no error.
Outcome PromotionWritten(const db::SBResult& result);

// ---- the login2 topic ----

// A login2 message: the decoded record, or the final outcome:
//   not a JSON object that fits Login2Msg   false, the decoding error, no line
//   userid 0 or absent                      true; Error "invalid message: %s"
//   no registration bit                     true, no line
// A registration goes on; its `done.lines` holds the Debug line of the
// value, to be written before the product lookup.
Decoded<Login2Msg> DecodeLogin2(std::string_view value);

// The row a registration inserts (INSERT IGNORE) with the product of its
// app and channel.
db::SBValues Login2Row(const Login2Msg& m, const ProductInfo& product);

// The HomePage text for tusertableex, none when the source is empty (no
// update then).
std::optional<std::string> Login2HomePage(const Login2Msg& m);

// The outcome of the two writes (the update's result Success with no error
// when there was none): a failure to retry of either (both are harmless to
// repeat) has the message handled again, no line; otherwise true, with
// Error "failed to update main database: %s" and then
// Error "failed to insert database: %s" for the write that failed.
Outcome Login2Written(const db::SBResult& inserted, const db::SBResult& updated);

// ---- the row image ----

// The columns of promotion.users in table order, as a select names them.
inline constexpr char kUserColumns[] =
    "id, appid, channelid, productid, platform, lastlogintime, ad_today, share_today, onlinetime_today, "
    "reg_appid, reg_channelid, reg_productid, reg_platform, source, regtime, devicecode, sex, age, region, "
    "logindays, ad, share, fission, onlinetime, rounds, rounds_today, lastgametime, oftengames, "
    "reg_playgame, reg_gametime";
inline constexpr size_t kUserColumnCount = 30;

// A row of promotion.users as the server holds it, or its absence, to which
// the statements of the folds are applied in memory as the server would
// apply them: an UPDATE's assignments in name order (the order of its text),
// left to right, an increment reading the column's value at that point;
// NULL + n is NULL; an INSERT IGNORE of a row that exists changes nothing,
// else it stores the given columns (an increment stores its amount) over the
// columns' defaults.
//
// It claims only what it can know: a statement whose effect depends on the
// server's settings or would not store a value as given (a number out of
// its column's range, an increment that overflows, a fraction, a text for
// a number, a text too long or not valid UTF-8, NULL for a NOT NULL column,
// an unknown column, a value no statement takes, an insert without id) is
// "not exact": the image then stays unknown, and every later statement
// applied to it is not exact either. Texts are compared byte for byte, as
// the server tells whether a row changed. Texts are taken to travel in
// utf8mb4, the connection character set of the deployment (db.charset).
class UserImage {
 public:
  // One column's stored value: null, a signed or unsigned integer, or text.
  using Stored = db::Value;

  // No row.
  UserImage() = default;
  // The row read as kUserColumns, each field's text or null (NULL); the
  // error when the count, a NULL in a NOT NULL column or a number does not
  // fit the table.
  static utils::Result<UserImage> FromFields(std::span<const std::optional<std::string_view>> fields);

  bool exists() const { return exists_; }
  // Whether the image is what the server holds (no statement applied was
  // not exact).
  bool known() const { return known_; }

  // The column's stored value, null when it is NULL or there is no row or
  // column.
  const Stored& Get(std::string_view column) const;
  // Its text as a read gives it: numbers in decimal, "" for NULL, no row or
  // no column (as db::OneRow::Text).
  std::string Text(std::string_view column) const;
  // The game columns as GameExitValues takes them; views of the image,
  // valid while it stays unchanged.
  GameRow Game() const;
  // lastlogintime as LoginValues takes it.
  std::string_view LastLoginTime() const;

  // What applying a statement gave.
  struct Applied {
    bool exact = true;     // false: the stored result is not known (why says what)
    bool changed = false;  // the row changed (an update's affected rows is 1; an insert inserted)
    std::string why;
  };
  // UPDATE promotion.users SET vals WHERE id=<the row's id>. No row: nothing
  // changes (exact).
  Applied Update(const db::SBValues& vals);
  // INSERT IGNORE INTO promotion.users with vals, which must hold id when
  // there is no row (and, when there is one, no other id than its own).
  Applied InsertIgnore(const db::SBValues& vals);

  // Every column's stored value in kUserColumns order (for writing the row
  // back); empty when there is no row.
  std::vector<Stored> Values() const;

  friend bool operator==(const UserImage&, const UserImage&) = default;

 private:
  // The text column's value as a view, "" for NULL or no row.
  std::string_view TextView(size_t column) const;
  // Marks the image unknown and says why.
  Applied NotExact(std::string why);

  bool exists_ = false;
  bool known_ = true;
  std::vector<Stored> columns_;  // kUserColumnCount, in kUserColumns order
};

}  // namespace app::fold
