#include "app/sync_user.h"

#include <exception>

#include "app/account_answers.h"
#include "app/failed_step.h"
#include "app/product.h"
#include "app/store.h"
#include "db/sql_builder.h"
#include "hprose/errors.h"
#include "hprose/value.h"
#include "hulvoclient/instance.h"
#include "utils/cap_text.h"
#include "utils/format.h"
#include "utils/verifier.h"
#include "xlog/xlog.h"

namespace app {
namespace {

namespace users = store::users;

// The key under which the game-data answer carries the online time.
constexpr int64_t kOnlineTimeKey = 1;

}  // namespace

std::string columnValuesText(const db::SBValues& vals) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : vals) {  // SBValues keeps name order
    if (!first) out.push_back(' ');
    first = false;
    out.append(name);
    out.push_back(':');
    db::AppendValueText(out, value);
  }
  out.push_back(']');
  return out;
}

utils::Result<std::optional<userShareData>> getUserShareData(uint64_t userID) {
  auto row = db::Select(store::share::kData)
                 .From(store::share::kTable)
                 .Where(store::share::kWhereUserId)
                 .QueryOne({userID});
  if (!row.ok()) return row.status();
  if (row->empty()) return std::optional<userShareData>();
  userShareData data;
  if (utils::Status st = decodeUserShareData(row->Get(store::share::kData), &data); !st.ok()) return st;
  return std::optional<userShareData>(data);
}

void addProfileColumns(uint64_t userID, const hulvoclient::User& user, db::SBValues& vals) {
  int8_t sex = user.Sex;
  int64_t age = 0;
  if (utils::IsIDCard(user.IDCard)) std::tie(sex, age) = getInfoByIDCard(user.IDCard);

  vals.Add(users::kId, userID);
  vals.Add(users::kSex, sex);
  vals.Add(users::kAge, age);
  vals.Add(users::kRegion, user.City);
  vals.Add(users::kSource, user.Source);
  vals.Add(users::kRegTime, user.RegDate);
  vals.Add(users::kRegAppId, user.AppID);
  vals.Add(users::kRegChannelId, user.ChannelID);
}

utils::Status syncUser(uint64_t userID, db::SBValues& vals, bool* repeatable, const RowInsert& insert,
                       std::shared_ptr<kafka::Wait>* wait) {
  // Every step before the insert only reads, so a synchronisation that fails
  // there may run again whatever became of its requests; the insert is the
  // last step and the only write.
  bool unused = false;
  bool& only_read = repeatable != nullptr ? *repeatable : unused;
  only_read = true;

  // The account service's answers: asked for off this thread when the
  // caller parks a waiting message (given back through *wait), else on it.
  AccountAnswer answer;
  if (wait != nullptr && kafka::WaitsAllowed()) {
    auto taken = accountAnswers().Take(userID);
    if (auto* w = std::get_if<std::shared_ptr<kafka::Wait>>(&taken)) {
      *wait = std::move(*w);
      return utils::Status::Ok();
    }
    answer = std::move(std::get<AccountAnswer>(taken));
  } else {
    answer = FetchAccountAnswer(userID);  // gives the held connection back first
  }
  if (!answer.failure.ok()) return answer.failure;
  const hulvoclient::User& user = answer.user;
  if (user.ID == 0) return utils::Status::NotFound(utils::Sprintf("user not exist: %d", userID));

  addProfileColumns(userID, user, vals);
  auto found = getProductIDByPromotionData(user.AppID, user.ChannelID);
  if (!found.ok()) return found.status();
  const ProductInfo& product = *found;
  vals.Add(users::kRegProductId, product.product_id);
  vals.Add(users::kPlatform, product.platform);

  auto share = getUserShareData(userID);
  if (!share.ok()) {
    return share.status().WithMessage(
        utils::Sprintf("failed to get user share data(%d): %s", userID, share.status().message()));
  }
  if (const auto& data = share.value(); data.has_value()) {
    vals.Add(users::kLoginDays, data->LoginDays);
    vals.Add(users::kAd, data->AD);
    vals.Add(users::kShare, data->ShareToGroup + data->ShareToTimeline);
    vals.Add(users::kFission, data->FissionUsers);
  }

  const std::optional<hulvoclient::Int64Map>& efforts = answer.efforts;
  if (efforts.has_value() && !efforts->empty()) {
    auto it = efforts->find(kOnlineTimeKey);
    vals.Add(users::kOnlineTime, it == efforts->end() ? int64_t{0} : it->second);
  }

  // The INSERT IGNORE alone could run twice, but the message's retry runs the
  // handler's update first, which would add its increments to a row this
  // insert did create: after an unknown outcome the synchronisation is not
  // repeated.
  only_read = false;
  db::SBResult r = insert ? insert(vals) : db::Insert(true).Table(users::kTable).Value(vals).Exec();
  if (!r.Success) {
    return r.Err.WithMessage(utils::Sprintf("failed to insert userdata(%d): %s [%s]", userID,
                                            utils::CapText(r.Err.message()), utils::CapText(columnValuesText(vals))));
  }
  return utils::Status::Ok();
}

utils::Status initAccountService(std::shared_ptr<hulvoclient::Option> option) {
  return hulvoclient::Connect(std::move(option));
}

kafka::HandlerResult updateOrSyncUser(uint64_t userID, db::SBValues& vals) {
  namespace users = store::users;
  // The update may add to the row (the enter/exit increments and tallies),
  // so it is retried only when it surely did not land.
  db::SBResult r = db::Update().Table(users::kTable).Value(vals).Where(users::kWhereId).Exec({userID});
  if (!r.Success) {
    if (auto retry = RetryAfter(r.Err, Repeat::kUnsafe)) return *retry;
    xlog::Errorf("failed to update record: %s", utils::CapText(r.Err.message(), utils::kShownErrorBytes));
    return {false, r.Err};
  }
  if (r.Affected != 1) {
    bool repeatable = false;
    std::shared_ptr<kafka::Wait> wait;
    utils::Status st = syncUser(userID, vals, &repeatable, {}, &wait);
    // The update changed nothing, so the message may run again from the
    // start once the account service has answered.
    if (wait) return kafka::WaitFor(std::move(wait));
    if (!st.ok()) {
      if (auto retry = RetryAfter(st, repeatable ? Repeat::kHarmless : Repeat::kUnsafe)) return *retry;
      xlog::Errorf("failed sync user: %s", utils::CapText(st.message(), utils::kShownErrorBytes));
      return {false, st};
    }
  }
  return {true, {}};
}

}  // namespace app
