#include "app/batch.h"

#include <mariadb/mysqld_error.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/account_answers.h"
#include "app/applied.h"
#include "app/calendar_day.h"
#include "app/failed_step.h"
#include "app/fold.h"
#include "app/game_tally.h"
#include "app/product.h"
#include "app/store.h"
#include "app/sync_user.h"
#include "app/text_message.h"
#include "app/throughput.h"
#include "app/topic_handler_enterexit.h"
#include "app/topic_handler_login.h"
#include "app/topic_handler_login2.h"
#include "app/topic_handler_promotion.h"
#include "app/user_lock.h"
#include "app/user_profile.h"
#include "db/database.h"
#include "db/literal.h"
#include "db/pool.h"
#include "db/sql_builder.h"
#include "db/tx.h"
#include "utils/cap_text.h"
#include "utils/convert.h"
#include "utils/format.h"
#include "utils/mutex.h"
#include "xlog/xlog.h"

namespace app::batch {

namespace {

namespace users = store::users;

utils::Mutex g_observer_mu;
std::shared_ptr<const std::function<void(RetryReason)>> g_observer GUARDED_BY(g_observer_mu);

void Tell(RetryReason reason) {
  std::shared_ptr<const std::function<void(RetryReason)>> o;
  {
    utils::MutexLock lock(g_observer_mu);
    o = g_observer;
  }
  if (o && *o) (*o)(reason);
}

// The names of fold::kUserColumns, in order.
const std::vector<std::string_view>& UserColumns() {
  static const auto* names = [] {
    auto* v = new std::vector<std::string_view>;
    std::string_view all(fold::kUserColumns);
    while (!all.empty()) {
      const size_t comma = all.find(',');
      v->push_back(all.substr(0, comma));
      if (comma == std::string_view::npos) break;
      all.remove_prefix(comma + 1);
      while (!all.empty() && all.front() == ' ') all.remove_prefix(1);
    }
    return v;
  }();
  return *names;
}

// ---- The batch's messages ----

enum class Kind { kLogin, kLogin2, kEnterExit, kPromotion, kOther };

// How a message goes through the batch.
enum class Mode {
  kStatic,    // its result is known from its text alone
  kFold,      // folded onto its user's row in the transaction
  kOwn,       // runs through its topic handler after the commit
  kDuplicate, // recorded before: skipped
};

struct Item {
  kafka::BatchEntry* entry = nullptr;
  Kind kind = Kind::kOther;
  std::string lane;
  uint64_t user = 0;
  Mode mode = Mode::kStatic;
  kafka::HandlerResult result;  // kStatic
  fold::Lines lines;      // kStatic
  fold::LoginEvent login;
  fold::GameExitEvent exit;
  db::SBValues vals;  // a promotion update's columns
  Login2Msg l2;
  // A registration's update of the platform's user table (Success when it
  // went well or there was none).
  db::SBResult main_update;
};

// A message's outcome in one fold of the batch.
struct Done {
  enum State { kNotRan, kResult, kOwn } state = kNotRan;
  kafka::HandlerResult result;
  fold::Lines lines;
  bool recorded = false;  // its record goes with the batch
  bool held = false;      // a wait for its user's release by another batch of this process
};

// What a message of a user another batch of this process holds waits for:
// that holder's release. Its lane is parked until then, so that it is not
// taken again and again, as a message not run would be, while the holder's
// transaction runs.
class Released : public kafka::Wait {
 public:
  void OnReady(std::function<void()> ready) override {
    {
      utils::MutexLock l(mu_);
      if (!fired_) {
        ready_.push_back(std::move(ready));
        return;
      }
    }
    ready();
  }
  void Fire() {
    std::vector<std::function<void()>> ready;
    {
      utils::MutexLock l(mu_);
      fired_ = true;
      ready.swap(ready_);
    }
    for (auto& f : ready) f();
  }

 private:
  utils::Mutex mu_;
  bool fired_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> ready_ GUARDED_BY(mu_);
};

// One user's row as the fold sees it.
struct Image {
  fold::UserImage row;      // as read, then as folded
  bool usable = true;       // false: the row as read is not one the image can hold
  bool read_exists = false; // the row was there when read
  bool changed = false;     // a folded message changed it (or made it)
};

std::string LaneOf(const kafka::Message& m) {
  std::string lane = m.Topic;
  lane.push_back('\0');
  lane += std::to_string(m.Partition);
  lane.push_back('\0');
  lane.append(reinterpret_cast<const char*>(m.Key.data()), m.Key.size());
  return lane;
}

std::string_view ValueText(const kafka::Message& m) {
  return {reinterpret_cast<const char*>(m.Value.data()), m.Value.size()};
}


void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  out.append(db::Quote(s));
  out.push_back('\'');
}

// The built statement's text and arguments.
utils::Result<db::Statement> Built(db::SB& sb) {
  auto text = sb.ToSql();
  if (!text.ok()) return text.status();
  return db::Statement{std::move(text).value(), sb.GetArgs()};
}

void Duplicate(const kafka::Message& m, Done& d) {
  fold::Outcome o = fold::AppliedBefore(m.Topic, m.Partition, m.Offset);
  d.result = std::move(o.result);
  d.lines = std::move(o.lines);
}

// ---- The handler ----

class Handler {
 public:
  Handler(const Router& router, std::string prefix, const RoutingTable& routes, Options options)
      : router_(router), prefix_(std::move(prefix)), options_(options) {
    using Fn = kafka::HandlerResult (*)(const kafka::Message&);
    auto is = [&](const char* name, Fn fn) {
      auto it = routes.find(name);
      if (it == routes.end() || !it->second) return false;
      const Fn* target = it->second.target<Fn>();
      return target != nullptr && *target == fn;
    };
    fold_login_ = is("login", &topicHandlerLogin);
    fold_login2_ = is("login2", &topicHandlerLogin2);
    fold_enterexit_ = is("enterexit", &topicHandlerEnterExit);
    fold_promotion_ = is("promotion", &topicHandlerPromotion);
  }

  void operator()(std::span<kafka::BatchEntry> entries) const;

  Kind KindOf(std::string_view topic) const {
    if (!prefix_.empty() && topic.starts_with(prefix_)) topic.remove_prefix(prefix_.size());
    if (topic == "login" && fold_login_) return Kind::kLogin;
    if (topic == "login2" && fold_login2_) return Kind::kLogin2;
    if (topic == "enterexit" && fold_enterexit_) return Kind::kEnterExit;
    if (topic == "promotion" && fold_promotion_) return Kind::kPromotion;
    return Kind::kOther;
  }

  const Router& router() const { return router_; }
  const Options& options() const { return options_; }

 private:
  Router router_;
  std::string prefix_;
  Options options_;
  bool fold_login_ = false, fold_login2_ = false, fold_enterexit_ = false, fold_promotion_ = false;
};

// The decoding of one message: its kind's result when that is known from the
// text alone, else what the fold needs.
void Classify(Item& it) {
  const kafka::Message& msg = *it.entry->message;
  const std::string_view value = ValueText(msg);
  auto done = [&it](fold::Outcome o) {
    it.result = std::move(o.result);
    it.lines = std::move(o.lines);
  };
  switch (it.kind) {
    case Kind::kLogin: {
      auto d = fold::DecodeLogin(value);
      if (!d.event) return done(std::move(d.done));
      it.login = std::move(*d.event);
      it.user = it.login.user_id;
      it.mode = Mode::kFold;
      return;
    }
    case Kind::kEnterExit: {
      auto d = fold::DecodeGameExit(value);
      if (!d.event) return done(std::move(d.done));
      it.exit = std::move(*d.event);
      it.user = it.exit.user_id;
      it.mode = Mode::kFold;
      return;
    }
    case Kind::kPromotion: {
      fold::PromotionPlan plan = fold::PlanPromotion(value);
      switch (plan.write) {
        case fold::PromotionPlan::Write::kNone: return done(std::move(plan.done));
        case fold::PromotionPlan::Write::kInsert:
          // Its row carries no id: nothing of this user's row to fold.
          it.user = plan.user_id;
          it.mode = Mode::kOwn;
          return;
        case fold::PromotionPlan::Write::kUpdate:
          it.user = plan.user_id;
          it.vals = std::move(plan.vals);
          it.mode = it.vals.empty() ? Mode::kOwn : Mode::kFold;  // an empty SET: the server's error
          return;
      }
      return;
    }
    case Kind::kLogin2: {
      auto d = fold::DecodeLogin2(value);
      if (!d.event) return done(std::move(d.done));
      it.l2 = std::move(*d.event);
      it.lines = std::move(d.done.lines);  // the value at Debug, before the product lookup
      it.user = it.l2.UserID;
      it.main_update.Success = true;
      it.mode = Mode::kFold;
      return;
    }
    case Kind::kOther:
      it.mode = Mode::kOwn;
      return;
  }
}

// One attempt's fold and transaction over the batch's items.
class Batch {
 public:
  Batch(const Handler& h, std::vector<Item>& items) : h_(h), items_(items) {}

  void Run();

 private:
  enum class End { kCommitted, kRetry, kGiveUp };

  // The fold of every item over `rows` (the users' rows as read); the
  // statements to write into *writes; data still to fetch into the needs.
  using Rows = std::unordered_map<uint64_t, utils::Result<fold::UserImage>>;
  void Fold(const Rows& rows);
  void FoldLogin(Item& it, Image& img, Done& d);
  void FoldEnterExit(Item& it, Image& img, Done& d);
  // The login's and game exit's last step: `vals` onto the row when it
  // changes it, else the user's synchronisation (`failed` gives the outcome
  // of a failed one); the message is recorded when it was applied.
  template <class Failed>
  void UpdateOrSync(Item& it, Image& img, db::SBValues& vals, Done& d, Failed failed);
  void FoldPromotion(Item& it, Image& img, Done& d);
  void FoldLogin2(Item& it, Image& img, Done& d);
  // The update of `vals` on the image: false when a value cannot be told
  // exactly (nothing applied then); *changed whether a column changed.
  bool Apply(Image& img, const db::SBValues& vals, bool* changed);
  // User synchronisation on the image (see syncUser): the status, and with
  // *wait the wait for the account service; `vals` the handler's columns.
  // *needs_data: the answer is here but a product or share is still to read.
  // *own: the row to insert is not one the batch can store exactly.
  utils::Status Sync(uint64_t user, Image& img, db::SBValues vals, std::shared_ptr<kafka::Wait>* wait,
                     bool* needs_data, bool* own);

  // The statements; *inserts the places of the new rows' inserts, each with
  // the count of rows it must insert.
  std::vector<db::Statement> Writes(std::vector<std::pair<size_t, size_t>>* inserts);
  End Attempt(utils::Status* failure, RetryReason* reason);
  void RunOwn(size_t i);
  void FailFold(const utils::Status& failure, bool own);
  void Finish();
  void MainDatabaseWrites();

  const Handler& h_;
  std::vector<Item>& items_;
  std::vector<Done> done_;
  std::unordered_map<uint64_t, Image> images_;
  // Kept over the attempts: the account service's answers taken, the share
  // data and the users stopped for data.
  std::unordered_map<uint64_t, AccountAnswer> answers_;
  std::unordered_map<uint64_t, std::optional<userShareData>> shares_;
  std::unordered_map<uint64_t, utils::Status> share_failures_;
  std::vector<uint64_t> need_share_;
  std::vector<std::pair<uint64_t, uint64_t>> need_pairs_;
  // Users another writer holds in this attempt: their messages are not run.
  std::unordered_set<uint64_t> busy_;
  // Those of them another batch of this process holds: each one's release.
  std::unordered_map<uint64_t, std::shared_ptr<Released>> held_;
};

bool Batch::Apply(Image& img, const db::SBValues& vals, bool* changed) {
  fold::UserImage before = img.row;
  fold::UserImage::Applied a = img.row.Update(vals);
  if (!a.exact) {
    img.row = std::move(before);  // the message goes to its handler; the image stays known
    return false;
  }
  *changed = a.changed;
  img.changed = img.changed || a.changed;
  return true;
}

utils::Status Batch::Sync(uint64_t user, Image& img, db::SBValues vals, std::shared_ptr<kafka::Wait>* wait,
                          bool* needs_data, bool* own) {
  auto a = answers_.find(user);
  if (a == answers_.end()) {
    AccountAnswer answer;
    if (kafka::WaitsAllowed()) {
      auto taken = accountAnswers().Take(user);
      if (auto* w = std::get_if<std::shared_ptr<kafka::Wait>>(&taken)) {
        *wait = std::move(*w);
        return utils::Status::Ok();
      }
      answer = std::move(std::get<AccountAnswer>(taken));
    } else {
      answer = FetchAccountAnswer(user);
    }
    a = answers_.emplace(user, std::move(answer)).first;
  }
  const AccountAnswer& answer = a->second;
  if (utils::Status st = fold::SyncAnswer(user, answer); !st.ok()) return st;
  const hulvoclient::User& u = answer.user;

  // What is still to read for it, read for all such users at once.
  std::string key = std::to_string(u.AppID) + "_" + std::to_string(u.ChannelID);
  const bool pair_known = Products().Load(key).has_value();
  const bool share_known = shares_.count(user) > 0 || share_failures_.count(user) > 0;
  if (!pair_known || !share_known) {
    if (!pair_known) need_pairs_.emplace_back(u.AppID, u.ChannelID);
    if (!share_known) need_share_.push_back(user);
    *needs_data = true;
    return utils::Status::Ok();
  }
  fold::ProfileColumns(user, u, currentYear(), vals);
  auto found = getProductIDByPromotionData(u.AppID, u.ChannelID);
  if (!found.ok()) return found.status();
  if (auto f = share_failures_.find(user); f != share_failures_.end()) return fold::ShareReadFailed(user, f->second);
  fold::LookedUpColumns(answer, *found, shares_[user], vals);
  if (img.row.exists()) return utils::Status::Ok();  // the insert would leave the row as it is
  fold::UserImage before = img.row;
  fold::UserImage::Applied made = img.row.InsertIgnore(vals);
  if (!made.exact) {
    img.row = std::move(before);
    *own = true;  // a row the batch cannot store exactly: the handler's own insert
    return utils::Status::Ok();
  }
  img.changed = true;
  return utils::Status::Ok();
}

// The outcome of the fold's synchronisation step into `d`: a wait, data still
// to read (not ran in this fold), or the result and lines of `failed` (given
// the failure) or of success.
template <class Failed>
void SyncOutcome(const utils::Status& st, std::shared_ptr<kafka::Wait> wait, bool needs_data, bool own,
                 Failed failed, Done& d) {
  if (own) {
    d.state = Done::kOwn;
    return;
  }
  if (wait) {
    d.state = Done::kResult;
    d.result = kafka::WaitFor(std::move(wait));
    return;
  }
  if (needs_data) return;
  d.state = Done::kResult;
  fold::Outcome o = st.ok() ? fold::Applied() : failed(st);
  d.result = std::move(o.result);
  d.lines.insert(d.lines.end(), o.lines.begin(), o.lines.end());
}

void Batch::FoldLogin(Item& it, Image& img, Done& d) {
  lastTimeLogin.Set(it.login.time);
  auto found = getProductIDByPromotionData(it.login.app_id, it.login.channel_id);
  if (!found.ok()) {
    d.state = Done::kResult;
    d.result = RetryOf(found.status());
    return;
  }
  db::SBValues vals = fold::LoginValues(it.login, img.row.LastLoginTime(), *found);
  // Recorded too: a second writer of the partition (a member that held it a
  // moment longer) would otherwise set an older login over a newer one.
  UpdateOrSync(it, img, vals, d, [](const utils::Status& f) { return fold::SyncFailed(f, true); });
}

void Batch::FoldEnterExit(Item& it, Image& img, Done& d) {
  lastTimeEnterExit.Set(it.exit.exittime);
  db::SBValues vals = fold::GameExitValues(it.exit, img.row.Game());
  UpdateOrSync(it, img, vals, d, [](const utils::Status& f) { return fold::OnceSyncFailed(f); });
}

template <class Failed>
void Batch::UpdateOrSync(Item& it, Image& img, db::SBValues& vals, Done& d, Failed failed) {
  if (img.row.exists()) {
    bool changed = false;
    if (!Apply(img, vals, &changed)) {  // the image stays as it was
      d.state = Done::kOwn;
      return;
    }
    if (changed) {
      d.state = Done::kResult;
      d.result = fold::Applied().result;
      d.recorded = true;
      return;
    }
  }
  // The update changed no row: the synchronisation, whose steps before the
  // insert only read.
  std::shared_ptr<kafka::Wait> wait;
  bool needs_data = false, own = false;
  utils::Status st = Sync(it.user, img, vals, &wait, &needs_data, &own);
  SyncOutcome(st, std::move(wait), needs_data, own, failed, d);
  d.recorded = d.state == Done::kResult && d.result.commit && d.result.error.ok() && !kafka::Waits(d.result);
}

void Batch::FoldPromotion(Item& it, Image& img, Done& d) {
  // Also for no row: the image tells whether the statement would run.
  bool changed = false;
  if (!Apply(img, it.vals, &changed)) {
    d.state = Done::kOwn;
    return;
  }
  d.state = Done::kResult;
  d.result = {true, {}};
  d.recorded = true;
}

void Batch::FoldLogin2(Item& it, Image& img, Done& d) {
  d.lines = it.lines;  // its value at Debug, as at every run of the handler
  auto found = getProductIDByPromotionData(it.l2.AppID, it.l2.ChannelID);
  if (!found.ok()) {
    d.state = Done::kResult;
    d.result = RetryOf(found.status());
    return;
  }
  db::SBResult inserted;
  inserted.Success = true;  // the insert goes with the batch, which fails whole
  fold::Outcome o = fold::Login2Written(inserted, it.main_update);
  d.state = Done::kResult;
  d.result = std::move(o.result);
  d.lines.insert(d.lines.end(), o.lines.begin(), o.lines.end());
  if (kafka::WantsRetry(d.result)) return;
  d.recorded = true;
  fold::UserImage before = img.row;
  fold::UserImage::Applied made = img.row.InsertIgnore(fold::Login2Row(it.l2, *found));
  if (!made.exact) {
    img.row = std::move(before);
    d.state = Done::kOwn;
    d.lines.clear();
    d.recorded = false;
    return;
  }
  img.changed = img.changed || made.changed;
}

void Batch::Fold(const Rows& rows) {
  done_.assign(items_.size(), Done{});
  images_.clear();
  need_share_.clear();
  need_pairs_.clear();
  std::unordered_set<std::string> stopped_lanes;
  std::unordered_set<uint64_t> stopped_users;
  for (size_t i = 0; i < items_.size(); ++i) {
    Item& it = items_[i];
    Done& d = done_[i];
    if (it.mode == Mode::kFold && stopped_lanes.count(it.lane) == 0) {
      if (auto h = held_.find(it.user); h != held_.end()) {
        // Each of the user's lanes waits for the holder's release.
        d.state = Done::kResult;
        d.result = kafka::WaitFor(h->second);
        d.held = true;
        stopped_lanes.insert(it.lane);
        stopped_users.insert(it.user);
        continue;
      }
    }
    const bool stopped = stopped_lanes.count(it.lane) > 0 || (it.user != 0 && stopped_users.count(it.user) > 0);
    if (stopped) {
      d.state = Done::kNotRan;
      stopped_lanes.insert(it.lane);
      if (it.user != 0) stopped_users.insert(it.user);
      continue;
    }
    switch (it.mode) {
      case Mode::kStatic:
        d.state = Done::kResult;
        d.result = it.result;
        d.lines = it.lines;
        continue;
      case Mode::kDuplicate:
        d.state = Done::kResult;
        Duplicate(*it.entry->message, d);
        continue;
      case Mode::kOwn:
        d.state = Done::kOwn;
        break;
      case Mode::kFold: {
        if (busy_.count(it.user) > 0) {
          // Another transaction holds the row (another process's batch, or
          // some other client of the database): the message goes again
          // after the runner's back-off, as after a lock wait that timed
          // out, not at once, which would read the rows again and again for
          // as long as the holder keeps them.
          d.state = Done::kResult;
          d.result = kafka::HandlerResult{
              false, utils::Status::Aborted(utils::Sprintf("row of user %d held by another writer", it.user))};
          break;
        }
        auto [at, fresh] = images_.try_emplace(it.user);
        Image& img = at->second;
        if (fresh) {
          if (auto r = rows.find(it.user); r != rows.end()) {
            if (r->second.ok()) {
              img.row = *r->second;
              img.read_exists = true;
            } else {
              img.usable = false;
            }
          }
        }
        if (!img.usable) {
          d.state = Done::kOwn;  // a row the image cannot hold: the handlers' statements
        } else {
          switch (it.kind) {
            case Kind::kLogin: FoldLogin(it, img, d); break;
            case Kind::kEnterExit: FoldEnterExit(it, img, d); break;
            case Kind::kPromotion: FoldPromotion(it, img, d); break;
            case Kind::kLogin2: FoldLogin2(it, img, d); break;
            default: d.state = Done::kOwn; break;
          }
        }
        break;
      }
    }
    // What ends the run of its lane and its user in this batch: a message
    // not ran, waiting, retried or left to its handler.
    const bool ends = d.state == Done::kNotRan || d.state == Done::kOwn ||
                      (d.state == Done::kResult && (kafka::Waits(d.result) || kafka::WantsRetry(d.result)));
    if (ends) {
      stopped_lanes.insert(it.lane);
      if (it.user != 0) stopped_users.insert(it.user);
    }
  }
}

// The bytes of one multi-row statement before the next rows go into another:
// far below any server's max_allowed_packet (1 MiB and up), which closes the
// connection on a larger one, so that a batch of long values would fail the
// same way at every attempt.
constexpr size_t kStatementBytes = 512 * 1024;

size_t ValueBytes(const db::Value& v) {
  if (const auto* s = v.If<std::string>()) return s->size() + 3;
  if (const auto* b = v.If<db::Bytes>()) return b->size() + 3;
  return 24;
}

std::vector<db::Statement> Batch::Writes(std::vector<std::pair<size_t, size_t>>* inserts) {
  std::vector<db::Statement> out;
  // The records of the folded messages.
  std::string records;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!done_[i].recorded || done_[i].state != Done::kResult) continue;
    const kafka::Message& m = *items_[i].entry->message;
    records += records.empty() ? "INSERT INTO promotion.consumer_applied (topic, partition_no, offset_no) VALUES ("
                               : ",(";
    AppendQuoted(records, m.Topic);
    records.push_back(',');
    records += std::to_string(m.Partition);
    records.push_back(',');
    records += std::to_string(m.Offset);
    records.push_back(')');
  }
  if (!records.empty()) out.push_back({std::move(records), {}});

  // The changed rows and the new ones, each set in one statement of every
  // column.
  std::vector<uint64_t> ids;
  ids.reserve(images_.size());
  for (const auto& [id, img] : images_) {
    if (img.usable && img.changed && img.row.exists()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  const std::vector<std::string_view>& columns = UserColumns();
  for (const bool fresh : {false, true}) {
    std::string sql;
    db::Args args;
    size_t rows = 0, bytes = 0;
    auto flush = [&] {
      if (rows == 0) return;
      if (!fresh) {
        sql += " ON DUPLICATE KEY UPDATE ";
        for (size_t k = 1; k < columns.size(); ++k) {
          if (k > 1) sql.push_back(',');
          sql.append(columns[k]);
          sql += "=VALUES(";
          sql.append(columns[k]);
          sql.push_back(')');
        }
      } else {
        inserts->emplace_back(out.size(), rows);
      }
      out.push_back({std::move(sql), std::move(args)});
      sql.clear();
      args.clear();
      rows = 0;
      bytes = 0;
    };
    for (uint64_t id : ids) {
      const Image& img = images_[id];
      if (img.read_exists == fresh) continue;
      std::vector<db::Value> values = img.row.Values();
      size_t row_bytes = 0;
      for (const db::Value& v : values) row_bytes += ValueBytes(v);
      if (rows > 0 && bytes + row_bytes > kStatementBytes) flush();
      if (rows == 0) {
        sql = fresh ? "INSERT IGNORE INTO promotion.users (" : "INSERT INTO promotion.users (";
        sql += fold::kUserColumns;
        sql += ") VALUES ";
      }
      sql += rows++ == 0 ? "(" : ",(";
      bytes += row_bytes;
      for (db::Value& v : values) {
        sql += sql.back() == '(' ? "?" : ",?";
        args.push_back(std::move(v));
      }
      sql.push_back(')');
    }
    flush();
  }
  return out;
}

Batch::End Batch::Attempt(utils::Status* failure, RetryReason* reason) {
  db::Database* h = store::DefaultDB();
  if (h == nullptr) {
    *failure = utils::Status::Internal("sql: database is closed");
    return End::kGiveUp;
  }
  // The users of the fold, held in id order for the transaction.
  std::vector<uint64_t> ids;
  for (const Item& it : items_) {
    if (it.mode == Mode::kFold) ids.push_back(it.user);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  struct Held {
    std::vector<uint64_t>& ids;
    ~Held() {
      for (auto it = ids.rbegin(); it != ids.rend(); ++it) userLocks().Unlock(*it);
    }
  };
  if (ids.empty()) {
    Fold({});
    return End::kCommitted;
  }
  // A user another worker holds (in this process, or its row in another
  // transaction) is not waited for: its messages wait for the next batch, so
  // that batches of overlapping users never queue up behind each other.
  busy_.clear();
  held_.clear();
  {
    std::vector<uint64_t> free;
    free.reserve(ids.size());
    for (uint64_t id : ids) {
      auto released = std::make_shared<Released>();
      if (userLocks().TryLock(id, [released] { released->Fire(); })) {
        free.push_back(id);
      } else {
        busy_.insert(id);
        held_.emplace(id, std::move(released));
      }
    }
    ids = std::move(free);
  }
  Held held{ids};
  if (ids.empty()) {
    Fold({});
    return End::kCommitted;
  }

  auto tx = db::Tx::Begin(*h, true);
  if (!tx.ok()) {
    *failure = tx.status();
    return End::kRetry;
  }
  Rows rows;
  {
    // NULL tells apart from an empty text where a column may hold it.
    std::string list;
    for (size_t k = 0; k < ids.size(); ++k) {
      if (k > 0) list.push_back(',');
      list += std::to_string(ids[k]);
    }
    // The rows that exist, then those this transaction locks: a row that
    // exists and is not locked here is another writer's for now.
    std::string sql = "SELECT ";
    sql += fold::kUserColumns;
    sql += ", oftengames IS NULL AS oftengames_null, reg_playgame IS NULL AS reg_playgame_null "
           "FROM promotion.users WHERE id IN (" + list + ") FOR UPDATE SKIP LOCKED";
    std::vector<db::Results> read;
    auto r = tx->Exec({{"SELECT id FROM promotion.users WHERE id IN (" + list + ")", {}}, {sql, {}}}, &read);
    if (!r.ok()) {
      *failure = r.status();
      return End::kRetry;
    }
    std::unordered_set<uint64_t> locked;
    for (const db::OneRow& row : read[1]) locked.insert(utils::AtoUi(row.Text(users::kId)));
    for (const db::OneRow& row : read[0]) {
      const uint64_t id = utils::AtoUi(row.Text(users::kId));
      if (locked.count(id) == 0) busy_.insert(id);
    }
    read[0] = std::move(read[1]);
    static const auto* places = [] {
      auto* m = new std::unordered_map<std::string_view, size_t>;
      const std::vector<std::string_view>& columns = UserColumns();
      for (size_t k = 0; k < columns.size(); ++k) m->emplace(columns[k], k);
      return m;
    }();
    constexpr std::string_view kNull = "_null";
    std::vector<std::optional<std::string_view>> fields(UserColumns().size());
    for (const db::OneRow& row : read[0]) {
      // One walk over the row's columns (name order: a column comes before
      // its NULL flag).
      uint64_t id = 0;
      for (const auto& [name, text] : row) {
        if (name.ends_with(kNull)) {
          auto at = places->find(name.substr(0, name.size() - kNull.size()));
          if (at != places->end() && text == "1") fields[at->second].reset();
          continue;
        }
        auto at = places->find(name);
        if (at == places->end()) continue;
        fields[at->second] = text;
        if (name == users::kId) id = utils::AtoUi(text);
      }
      rows.emplace(id, fold::UserImage::FromFields(fields));
    }
  }

  // The fold, again with the data it asked for, until it asks for none.
  for (int pass = 0;; ++pass) {
    Fold(rows);
    if ((need_pairs_.empty() && need_share_.empty()) || pass == 3) break;
    if (!need_pairs_.empty()) (void)PrefetchProducts(Products(), h, need_pairs_);
    if (!need_share_.empty()) {
      std::sort(need_share_.begin(), need_share_.end());
      need_share_.erase(std::unique(need_share_.begin(), need_share_.end()), need_share_.end());
      std::string sql = "SELECT userid, data FROM users.share WHERE userid IN (";
      for (size_t k = 0; k < need_share_.size(); ++k) {
        if (k > 0) sql.push_back(',');
        sql += std::to_string(need_share_[k]);
      }
      sql.push_back(')');
      std::vector<db::Results> read;
      auto r = tx->Exec({{sql, {}}}, &read);
      if (!r.ok()) {
        *failure = r.status();
        return End::kRetry;
      }
      for (uint64_t u : need_share_) shares_[u] = std::nullopt;
      for (const db::OneRow& row : read[0]) {
        const uint64_t u = utils::AtoUi(row.Text(store::share::kUserId));
        userShareData data;
        if (utils::Status st = decodeUserShareData(row.Get(store::share::kData), &data); !st.ok()) {
          shares_.erase(u);
          share_failures_[u] = st;
        } else {
          shares_[u] = data;
        }
      }
    }
  }

  std::vector<std::pair<size_t, size_t>> inserts;
  std::vector<db::Statement> writes = Writes(&inserts);
  if (writes.empty()) {
    tx->Rollback();  // only the read: nothing to keep
    return End::kCommitted;
  }
  auto changed = tx->Exec(writes);
  if (!changed.ok()) {
    *failure = changed.status();
    if (tx->failed_index() == 0 && tx->failed_errno() == ER_DUP_ENTRY && writes[0].sql.starts_with("INSERT INTO promotion.consumer_applied")) {
      *reason = RetryReason::kDuplicate;
      return End::kRetry;
    }
    return End::kRetry;
  }
  for (const auto& [k, inserted] : inserts) {
    if ((*changed)[k] != static_cast<int64_t>(inserted)) {
      // Another writer made the row after the read: read it again.
      tx->Rollback();
      *reason = RetryReason::kRowBeaten;
      *failure = utils::Status::Aborted("a new user's row came from another writer");
      return End::kRetry;
    }
  }
  if (utils::Status st = tx->Commit(); !st.ok()) {
    *failure = st;
    return End::kRetry;
  }
  return End::kCommitted;
}

void Batch::MainDatabaseWrites() {
  std::vector<size_t> which;
  for (size_t i = 0; i < items_.size(); ++i) {
    Item& it = items_[i];
    if (it.kind != Kind::kLogin2 || it.mode != Mode::kFold || !fold::Login2HomePage(it.l2)) continue;
    // The product is looked up first, as the handler does: its failure is
    // retried before anything is written.
    if (!getProductIDByPromotionData(it.l2.AppID, it.l2.ChannelID).ok()) continue;
    which.push_back(i);
  }
  if (which.empty()) return;
  db::Database* main = store::MainDB();
  auto update = [&](Item& it) {
    namespace t = store::usertableex;
    return db::Update().DB(main).Table(t::kTable).AddValue(t::kHomePage, it.l2.Source).Where(t::kWhereUserId);
  };
  if (main != nullptr) {
    std::vector<db::Statement> batch;
    bool built = true;
    for (size_t i : which) {
      db::SB sb = update(items_[i]);
      auto st = Built(sb);
      if (!st.ok()) {
        built = false;
        break;
      }
      st->args.emplace_back(items_[i].l2.UserID);
      batch.push_back(std::move(st).value());
    }
    if (built) {
      auto tx = db::Tx::Begin(*main);
      if (tx.ok()) {
        auto r = tx->Exec(batch);
        if (r.ok() && tx->Commit().ok()) return;
        // One of them failed: each on its own below, for its own outcome.
      }
    }
  }
  for (size_t i : which) {
    Item& it = items_[i];
    it.main_update = update(it).Exec({it.l2.UserID});
  }
}

void Batch::RunOwn(size_t i) {
  done_[i].result = h_.router()(*items_[i].entry->message);
  done_[i].state = Done::kResult;
}

// The outcome of every message when no fold came through: each message of
// the fold (not waiting) gets `failure`, or with `own` runs through its
// handler.
void Batch::FailFold(const utils::Status& failure, bool own) {
  if (done_.size() != items_.size()) {
    // No fold ran: every message as its mode says.
    done_.assign(items_.size(), Done{});
    for (size_t i = 0; i < items_.size(); ++i) {
      const Item& it = items_[i];
      Done& d = done_[i];
      switch (it.mode) {
        case Mode::kStatic:
          d.state = Done::kResult;
          d.result = it.result;
          d.lines = it.lines;
          break;
        case Mode::kDuplicate:
          d.state = Done::kResult;
          Duplicate(*it.entry->message, d);
          break;
        case Mode::kOwn: d.state = Done::kOwn; break;
        case Mode::kFold: d.state = Done::kResult; break;
      }
    }
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    Done& d = done_[i];
    if (items_[i].mode != Mode::kFold || d.state != Done::kResult || kafka::Waits(d.result)) continue;
    d.lines.clear();
    if (own) {
      d.state = Done::kOwn;
    } else {
      // The records make a repeat harmless whatever became of this one.
      d.result = {false, failure, true};
    }
  }
}

void Batch::Run() {
  MainDatabaseWrites();
  const Options& o = h_.options();
  for (int attempt = 1;; ++attempt) {
    utils::Status failure;
    RetryReason reason = RetryReason::kUnavailable;
    const End end = Attempt(&failure, &reason);
    if (end == End::kCommitted) break;
    if (end == End::kGiveUp) {
      FailFold(failure, false);
      break;
    }
    const utils::Code code = failure.code();
    bool again = false;
    bool pause = true;
    bool own = false;  // what is left goes through the handlers
    if (reason == RetryReason::kDuplicate) {
      // The records of the batch's positions, read at once; the recorded
      // ones are skipped when the batch runs again.
      std::string sql =
          "SELECT topic, partition_no, offset_no FROM promotion.consumer_applied WHERE (topic, partition_no, "
          "offset_no) IN (";
      bool first = true;
      for (const Item& it : items_) {
        if (it.mode != Mode::kFold) continue;
        const kafka::Message& m = *it.entry->message;
        sql += first ? "(" : ",(";
        first = false;
        AppendQuoted(sql, m.Topic);
        sql += "," + std::to_string(m.Partition) + "," + std::to_string(m.Offset) + ")";
      }
      sql.push_back(')');
      auto got = store::DefaultDB()->Select(sql);
      if (got.ok()) {
        size_t found = 0;
        std::set<std::tuple<std::string, int64_t, int64_t>> recorded;
        for (const db::OneRow& row : *got) {
          recorded.emplace(row.Get("topic"), row.GetInt64("partition_no"), row.GetInt64("offset_no"));
        }
        for (Item& it : items_) {
          const kafka::Message& m = *it.entry->message;
          if (it.mode == Mode::kFold && recorded.count({m.Topic, m.Partition, m.Offset}) > 0) {
            it.mode = Mode::kDuplicate;
            ++found;
          }
        }
        Tell(reason);
        // None found: the record came and went (pruned) meanwhile, or one
        // position came twice in the batch; the next attempt tells, and
        // after the last one the handlers, each by its own record.
        again = found > 0 || attempt < o.attempts;
        pause = found == 0;
        own = !again;
      } else {
        failure = got.status();
        again = utils::IsTransient(failure) && attempt < o.attempts;
        if (again) Tell(RetryReason::kUnavailable);
      }
    } else if (reason == RetryReason::kRowBeaten) {
      Tell(reason);
      again = attempt < o.attempts * 4;
      pause = false;
    } else if (code == utils::Code::kAborted) {
      Tell(RetryReason::kLock);
      again = attempt < o.attempts;
    } else if (code == utils::Code::kUnavailable || code == utils::Code::kUnknownOutcome) {
      Tell(code == utils::Code::kUnavailable ? RetryReason::kUnavailable : RetryReason::kUnknownOutcome);
      again = attempt < o.attempts;
    } else {
      // A statement the server refuses: each message through its handler,
      // for its own line and outcome.
      FailFold(failure, true);
      break;
    }
    if (!again) {
      // Still failing: the runner retries the fold's messages after its
      // back-off.
      FailFold(failure, own);
      break;
    }
    if (pause) {
      auto wait = o.first_pause * (1 << std::min(attempt - 1, 10));
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, o.max_pause));
    }
  }
  Finish();
}

void Batch::Finish() {
  std::unordered_set<std::string> stopped_lanes;
  std::unordered_set<uint64_t> stopped_users;
  for (size_t i = 0; i < items_.size(); ++i) {
    Item& it = items_[i];
    Done& d = done_[i];
    kafka::BatchEntry& e = *it.entry;
    if (d.held && d.state == Done::kResult && stopped_lanes.count(it.lane) == 0) {
      e.result = d.result;
      e.ran = true;
      stopped_lanes.insert(it.lane);
      stopped_users.insert(it.user);
      continue;
    }
    if (stopped_lanes.count(it.lane) > 0 || (it.user != 0 && stopped_users.count(it.user) > 0)) {
      e.ran = false;
      continue;
    }
    if (d.state == Done::kNotRan) {
      e.ran = false;
      stopped_lanes.insert(it.lane);
      if (it.user != 0) stopped_users.insert(it.user);
      continue;
    }
    if (d.state == Done::kOwn) {
      RunOwn(i);
      e.result = d.result;
    } else {
      fold::Emit(d.lines);
      e.result = d.result;
      if (e.result.commit && !kafka::Waits(e.result) && !kafka::WantsRetry(e.result)) counter.Add(1);
    }
    e.ran = true;
    if (kafka::Waits(e.result) || kafka::WantsRetry(e.result)) {
      stopped_lanes.insert(it.lane);
      if (it.user != 0) stopped_users.insert(it.user);
    }
  }
}

void Handler::operator()(std::span<kafka::BatchEntry> entries) const {
  std::vector<Item> items(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Item& it = items[i];
    it.entry = &entries[i];
    it.entry->ran = false;
    it.lane = LaneOf(*it.entry->message);
    it.kind = KindOf(it.entry->message->Topic);
    Classify(it);
  }
  // Every pair a message of the batch looks up, the misses in one query.
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (const Item& it : items) {
    if (it.mode != Mode::kFold) continue;
    if (it.kind == Kind::kLogin) pairs.emplace_back(it.login.app_id, it.login.channel_id);
    if (it.kind == Kind::kLogin2) pairs.emplace_back(it.l2.AppID, it.l2.ChannelID);
  }
  if (!pairs.empty()) (void)PrefetchProducts(Products(), store::DefaultDB(), pairs);
  Batch batch(*this, items);
  batch.Run();
}

}  // namespace

utils::Status CheckSettings(int64_t batch_size, bool exactly_once) {
  if (batch_size > 1 && !exactly_once) {
    return utils::Status::InvalidArgument(utils::Sprintf(
        "cannot start: db.batch_size is %d, but exactly_once is off; a batch needs the applied-message record "
        "(set exactly_once: true, or db.batch_size: 1)",
        batch_size));
  }
  return utils::Status::Ok();
}

std::string_view ReasonName(RetryReason reason) {
  switch (reason) {
    case RetryReason::kDuplicate: return "duplicate";
    case RetryReason::kLock: return "lock";
    case RetryReason::kUnavailable: return "unavailable";
    case RetryReason::kUnknownOutcome: return "unknown_outcome";
    case RetryReason::kRowBeaten: return "row_beaten";
  }
  return "unknown";
}

void SetRetryObserver(std::function<void(RetryReason)> observer) {
  auto o = observer ? std::make_shared<const std::function<void(RetryReason)>>(std::move(observer)) : nullptr;
  utils::MutexLock lock(g_observer_mu);
  g_observer = std::move(o);
}

kafka::BatchHandler MakeHandler(const Router& router, std::string prefix, const RoutingTable& routes,
                                Options options) {
  auto h = std::make_shared<const Handler>(router, std::move(prefix), routes, options);
  return [h](std::span<kafka::BatchEntry> entries) { (*h)(entries); };
}

}  // namespace app::batch
