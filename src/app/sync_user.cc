#include "app/sync_user.h"

#include <exception>

#include "app/account_answers.h"
#include "app/failed_step.h"
#include "app/fold.h"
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

// The outcome's result, its lines written.
kafka::HandlerResult Told(const fold::Outcome& o) {
  fold::Emit(o.lines);
  return o.result;
}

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
  fold::ProfileColumns(userID, user, currentYear(), vals);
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
  if (utils::Status st = fold::SyncAnswer(userID, answer); !st.ok()) return st;
  const hulvoclient::User& user = answer.user;

  addProfileColumns(userID, user, vals);
  auto found = getProductIDByPromotionData(user.AppID, user.ChannelID);
  if (!found.ok()) return found.status();

  auto share = getUserShareData(userID);
  if (!share.ok()) return fold::ShareReadFailed(userID, share.status());
  fold::LookedUpColumns(answer, *found, share.value(), vals);

  // The INSERT IGNORE alone could run twice, but the message's retry runs the
  // handler's update first, which would add its increments to a row this
  // insert did create: after an unknown outcome the synchronisation is not
  // repeated.
  only_read = false;
  db::SBResult r = insert ? insert(vals) : db::Insert(true).Table(users::kTable).Value(vals).Exec();
  if (!r.Success) return fold::InsertFailed(userID, r.Err, vals);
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
  if (!r.Success) return Told(fold::UpdateFailed(r.Err));
  if (r.Affected != 1) {
    bool repeatable = false;
    std::shared_ptr<kafka::Wait> wait;
    utils::Status st = syncUser(userID, vals, &repeatable, {}, &wait);
    // The update changed nothing, so the message may run again from the
    // start once the account service has answered.
    if (wait) return kafka::WaitFor(std::move(wait));
    if (!st.ok()) return Told(fold::SyncFailed(st, repeatable));
  }
  return fold::Applied().result;
}

}  // namespace app
