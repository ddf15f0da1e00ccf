// The batch handler against a private MariaDB and the account-service
// stand-in: what a batch of messages leaves in the tables and gives for each
// message equals what the topic handlers give one message at a time, a batch
// delivered again changes nothing, a partly recorded one applies the rest,
// and two writers of the same users (two members holding one partition for a
// moment) neither lose nor double an event.

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <map>
#include <random>
#include <thread>

#include "app/applied.h"
#include "app/batch.h"
#include "app/router.h"
#include "app/user_lock.h"
#include "db/database.h"
#include "db/tx.h"
#include "sync_env.h"
#include "xlog/xlog.h"

namespace app {
namespace {

using coretest::Env;

struct Msg {
  std::string topic;
  std::string value;
};

// The messages with their places: partition by user, offsets in order.
std::vector<kafka::Message> Place(const std::vector<Msg>& msgs, int64_t first_offset = 0) {
  std::vector<kafka::Message> out;
  std::map<std::pair<std::string, int32_t>, int64_t> next;
  for (const Msg& m : msgs) {
    kafka::Message k = coretest::Message(m.topic, m.value);
    k.Partition = static_cast<int32_t>(std::hash<std::string>{}(m.value) % 3);
    int64_t& at = next[{m.topic, k.Partition}];
    k.Offset = first_offset + at++;
    out.push_back(std::move(k));
  }
  return out;
}

// What the runner would count of a result.
struct Outcome {
  bool commit = false;
  utils::Code code = utils::Code::kOk;
  bool duplicate = false;
  bool operator==(const Outcome&) const = default;
};
Outcome Of(const kafka::HandlerResult& r) { return {r.commit, r.error.code(), r.duplicate}; }
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{commit " << o.commit << ", " << utils::CodeName(o.code) << ", duplicate " << o.duplicate << "}";
}

// Runs `msgs` through the batch handler as the runner would: the messages
// not ran come again, ahead of the rest, until each has a final result.
std::vector<Outcome> RunBatches(const kafka::BatchHandler& handle, const std::vector<kafka::Message>& msgs,
                                size_t size, int* batches = nullptr) {
  std::vector<Outcome> out(msgs.size());
  std::vector<size_t> pending(msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) pending[i] = i;
  int rounds = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pending.empty()) {
    ++rounds;
    const bool late = std::chrono::steady_clock::now() > give_up;
    EXPECT_FALSE(late) << "batches that make no progress";
    if (late) break;
    std::vector<size_t> take(pending.begin(), pending.begin() + std::min(size, pending.size()));
    std::vector<kafka::BatchEntry> entries(take.size());
    for (size_t k = 0; k < take.size(); ++k) entries[k].message = &msgs[take[k]];
    handle(entries);
    std::vector<size_t> again;
    for (size_t k = 0; k < take.size(); ++k) {
      if (!entries[k].ran || kafka::WantsRetry(entries[k].result) || kafka::Waits(entries[k].result)) {
        again.push_back(take[k]);
      } else {
        out[take[k]] = Of(entries[k].result);
      }
    }
    // Nothing done (users another writer holds): a moment before the next.
    if (again.size() == take.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    again.insert(again.end(), pending.begin() + take.size(), pending.end());
    pending = std::move(again);
  }
  if (batches != nullptr) *batches = rounds;
  return out;
}

// Every row of promotion.users, NULLs told apart from empty texts.
std::map<std::string, std::string> Rows() {
  std::map<std::string, std::string> out;
  auto rows = db::Obj()->Select(
      "SELECT u.*, oftengames IS NULL AS oftengames_null, reg_playgame IS NULL AS reg_playgame_null "
      "FROM promotion.users u ORDER BY id");
  EXPECT_TRUE(rows.ok()) << rows.status().message();
  if (!rows.ok()) return out;
  for (const db::OneRow& r : *rows) {
    for (const auto& [name, text] : r) out[r.Get("id") + "." + std::string(name)] = std::string(text);
  }
  return out;
}

class BatchPhases : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    env_ = Env::Get(&why);
    if (env_ == nullptr) PC_SKIP_WITHOUT_PEER(why);
    env_->Reset();
    applied::SetEnabled(true);
    xlog::SetLevel(xlog::kInfo);
  }
  void TearDown() override { applied::SetEnabled(false); }

  void Start(const std::vector<std::string>& setup) {
    env_->Exec({"DELETE FROM promotion.users", "DELETE FROM users.share", "DELETE FROM promotion.consumer_applied"});
    if (!setup.empty()) env_->Exec(setup);
  }

  Router router_{"", ServiceRoutes()};
  kafka::BatchHandler handle_ = batch::MakeHandler(router_, "", ServiceRoutes());
  Env* env_ = nullptr;
};

std::string Login(uint64_t user, const std::string& time, int app = 301) {
  return "{\"userid\":\"" + std::to_string(user) + "\",\"time\":\"" + time + "\",\"app_id\":\"" +
         std::to_string(app) + "\",\"channel_id\":\"" + std::to_string(app + 1700) + "\"}";
}
std::string Exit(uint64_t user, int64_t rounds, int64_t ts, const std::string& time, int game = 7) {
  return "{\"userid\":\"" + std::to_string(user) + "\",\"gameid\":\"" + std::to_string(game) + "\",\"rounds\":\"" +
         std::to_string(rounds) + "\",\"exittime\":\"" + time + "\",\"ts\":\"" + std::to_string(ts) +
         "\",\"regdate\":\"2021-03-02\"}";
}
std::string Promo(uint64_t user, const std::string& members) {
  return "{\"id\":" + std::to_string(user) + ",\"__action__\":\"update\"," + members + "}";
}
std::string Register(uint64_t user, const std::string& source, int event = 1) {
  return "{\"userid\":" + std::to_string(user) + ",\"appid\":302,\"channelid\":2002,\"event\":" +
         std::to_string(event) + ",\"source\":\"" + source +
         "\",\"regtime\":\"2021-03-01 10:00:00\",\"actiontime\":\"2021-03-01 10:00:01\",\"devicecode\":\"d\"}";
}

// Each stream through the handlers one message at a time and through the
// batch handler (at batch sizes that cut it differently) from the same
// tables: the same rows, byte for byte, and the same outcome per message.
TEST_F(BatchPhases, BatchLeavesWhatTheHandlersLeaveOneAtATime) {
  const std::vector<std::string> existing = {
      "INSERT INTO promotion.users (id, lastlogintime, lastgametime, rounds, ad, oftengames, ad_today) VALUES "
      "(2001, '2021-03-01 09:00:00', '2021-03-02 08:00:00', 10, 10, '{\"7\":3}', 4), "
      "(2002, '2021-03-02 09:00:00', '', 0, 0, NULL, 2), (2003, '', '', 0, 0, NULL, 0)",
      "INSERT INTO users.share (userid, data) VALUES (1001, '{\"ld\":3,\"ad\":4,\"stt\":1,\"stg\":2,\"fu\":5}'), "
      "(1002, 'not json')"};
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
  };
  std::vector<Case> cases = {
      {"one user, many messages",
       {{"login", Login(2001, "2021-03-02 10:00:00")},
        {"enterexit", Exit(2001, 2, 30, "2021-03-02 10:05:00")},
        {"enterexit", Exit(2001, 3, 40, "2021-03-02 10:15:00", 8)},
        {"promotion", Promo(2001, "\"@+ad\":5,\"share_today\":2")},
        {"enterexit", Exit(2001, 1, 10, "2021-03-03 00:05:00")},
        {"login", Login(2001, "2021-03-03 10:00:00", 302)},
        {"promotion", Promo(2001, "\"@+ad\":-3")}}},
      {"a login that changes nothing asks the account service",
       {{"login", Login(2002, "2021-03-02 10:00:00")}, {"login", Login(2002, "2021-03-02 10:00:00")},
        {"login", Login(9999, "2021-03-02 10:00:00")}}},
      {"new users",
       {{"enterexit", Exit(1001, 2, 30, "2021-03-02 10:05:00")},
        {"login", Login(1001, "2021-03-02 11:00:00")},
        {"login", Login(1002, "2021-03-02 11:00:00")},
        {"login", Login(1003, "2021-03-02 11:00:00")},
        {"enterexit", Exit(1003, 1, 5, "2021-03-02 11:05:00")},
        {"enterexit", Exit(9999, 1, 5, "2021-03-02 11:05:00")},
        {"promotion", Promo(1004, "\"@+ad\":5")}}},
      {"registrations",
       {{"login2", Register(3001, "web")},
        {"login", Login(3001, "2021-03-02 10:00:00")},
        {"login2", Register(2001, "app", 2)},
        {"login2", Register(3002, "", 8)},
        {"login2", Register(3003, "")}}},
      {"bad input and values the batch leaves to the handlers",
       {{"login", "not json"},
        {"enterexit", Exit(2001, 0, 30, "2021-03-02 10:05:00")},
        {"promotion", "{\"__action__\":\"update\",\"ad\":1}"},
        {"promotion", Promo(2001, "\"nosuch\":1")},
        {"promotion", Promo(2001, "\"@+ad\":2")},
        {"promotion", Promo(2001, "\"source\":\"caf\xc3\xa9\"")},
        {"promotion", Promo(2001, "\"ad\":1.5")},
        {"promotion", Promo(2001, "\"@+ad\":9223372036854775807")},
        {"promotion", "{\"id\":2003,\"__action__\":\"insert\",\"ad\":3}"},
        {"promotion", Promo(2003, "\"source\":\"x\",\"@+ad\":1")},
        {"promotion", Promo(2001, "\"oftengames\":null,\"reg_playgame\":\"\"")},
        {"promotion", Promo(2001, "\"sex\":200")},
        {"promotion", Promo(2001, "\"sex\":true,\"region\":-5")},
        {"promotion", Promo(2001, "\"source\":\"" + std::string(256, 's') + "\"")},
        {"promotion", Promo(2001, "\"devicecode\":\"" + std::string(255, 'd') + "\"")},
        {"enterexit", Exit(2001, 1, 1, "2021-03-02 10:06:00")},
        {"login", Login(2003, "2021-03-02 10:00:00 and a time text longer than its column")},
        {"login", Login(2003, "2021-03-02 12:00:00")}}},
  };
  // Many users with many messages each, in one random order.
  {
    std::mt19937 rng(27);
    Case many{"many users", {}};
    for (int i = 0; i < 300; ++i) {
      const uint64_t user = 2001 + rng() % 3;
      const std::string time = "2021-03-0" + std::to_string(2 + rng() % 2) + " 1" + std::to_string(rng() % 10) +
                               ":00:00";
      switch (rng() % 4) {
        case 0: many.msgs.push_back({"login", Login(user, time, 301 + static_cast<int>(rng() % 3))}); break;
        case 1: many.msgs.push_back({"enterexit", Exit(user, 1 + rng() % 3, rng() % 100, time, 7 + rng() % 3)}); break;
        case 2: many.msgs.push_back({"promotion", Promo(user, "\"@+ad\":" + std::to_string(rng() % 7))}); break;
        default: many.msgs.push_back({"promotion", Promo(user, "\"share_today\":" + std::to_string(rng() % 7))});
      }
    }
    cases.push_back(std::move(many));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<kafka::Message> msgs = Place(c.msgs);
    Start(existing);
    std::vector<Outcome> want;
    for (const kafka::Message& m : msgs) want.push_back(Of(router_(m)));
    const auto want_rows = Rows();
    for (size_t size : {size_t{256}, size_t{3}}) {
      SCOPED_TRACE("batch size " + std::to_string(size));
      Start(existing);
      std::vector<Outcome> got = RunBatches(handle_, msgs, size);
      for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(got[i], want[i]) << i << ": " << c.msgs[i].value;
      EXPECT_EQ(Rows(), want_rows);
    }
  }
}

// A batch delivered again (a member that crashed before its commit, a
// partition handed over): every message found recorded, nothing changed,
// each one line at Debug. A batch half recorded before applies the rest.
TEST_F(BatchPhases, RecordedMessagesAreSkippedAndTheRestApplied) {
  Start({"INSERT INTO promotion.users (id, rounds, ad, lastgametime) VALUES (2001, 10, 10, '2021-03-02'), "
         "(2002, 0, 0, '')"});
  std::vector<Msg> first_half, second_half;
  for (int i = 0; i < 10; ++i) {
    first_half.push_back({"promotion", Promo(2001 + i % 2, "\"@+ad\":1")});
    second_half.push_back({"enterexit", Exit(2001 + i % 2, 1, 1, "2021-03-02 10:00:00")});
  }
  std::vector<Msg> all = first_half;
  all.insert(all.end(), second_half.begin(), second_half.end());
  const std::vector<kafka::Message> msgs = Place(all);
  const std::vector<kafka::Message> head(msgs.begin(), msgs.begin() + 10);

  // The first half through the handlers (recorded as the per-message path
  // records them), then the whole batch.
  for (const kafka::Message& m : head) ASSERT_TRUE(router_(m).error.ok());
  ASSERT_EQ(env_->User(2001).GetInt64("ad"), 15);
  std::map<std::string, int> retries;
  batch::SetRetryObserver([&retries](batch::RetryReason r) { ++retries[std::string(batch::ReasonName(r))]; });
  xlog::SetLevel(xlog::kDebug);
  coretest::StderrCapture err;
  std::vector<Outcome> got = RunBatches(handle_, msgs, 256);
  // One duplicate record: one run again without the recorded ones.
  EXPECT_EQ(retries, (std::map<std::string, int>{{"duplicate", 1}}));
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(got[i], (Outcome{true, utils::Code::kOk, i < 10})) << i;
  }
  EXPECT_EQ(env_->User(2001).GetInt64("ad"), 15);
  EXPECT_EQ(env_->User(2001).GetInt64("rounds"), 15);
  EXPECT_EQ(env_->User(2002).GetInt64("rounds"), 5);

  // Again: all of it recorded.
  got = RunBatches(handle_, msgs, 256);
  for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(got[i], (Outcome{true, utils::Code::kOk, true})) << i;
  EXPECT_EQ(env_->User(2001).GetInt64("rounds"), 15);
  EXPECT_EQ(retries, (std::map<std::string, int>{{"duplicate", 2}}));
  batch::SetRetryObserver(nullptr);
  const std::string log = err.Text();
  size_t lines = 0;
  for (size_t at = log.find("message applied before, skipped: "); at != std::string::npos;
       at = log.find("message applied before, skipped: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 30u) << log;
  EXPECT_NE(log.find("message applied before, skipped: " + msgs[0].Topic + "[" + std::to_string(msgs[0].Partition) +
                     "] offset " + std::to_string(msgs[0].Offset)),
            std::string::npos)
      << log;
}

// Two writers of the same users at once, as two members holding one
// partition for a moment: the same messages counted once; different
// messages of new users (whose rows both find missing) all counted.
TEST_F(BatchPhases, TwoWritersOfTheSameUsersNeitherLoseNorDouble) {
  Start({});
  constexpr int kUsers = 20;
  std::vector<Msg> same;
  for (int u = 0; u < kUsers; ++u) {
    for (int k = 0; k < 5; ++k) same.push_back({"enterexit", Exit(2100 + u, 1, 2, "2021-03-02 10:00:00")});
  }
  const std::vector<kafka::Message> msgs = Place(same);
  // Another run of the same users at other positions.
  const std::vector<kafka::Message> others = Place(same, 1000);
  std::atomic<int> failures{0};
  auto run = [&](const std::vector<kafka::Message>& m, size_t size) {
    for (const Outcome& o : RunBatches(handle_, m, size)) {
      if (!(o.commit && o.code == utils::Code::kOk)) ++failures;
    }
  };
  std::map<std::string, int> retries;
  std::mutex mu;
  batch::SetRetryObserver([&](batch::RetryReason r) {
    std::lock_guard<std::mutex> lock(mu);
    ++retries[std::string(batch::ReasonName(r))];
  });
  std::thread a(run, std::cref(msgs), 16);
  std::thread b(run, std::cref(msgs), 7);
  std::thread c(run, std::cref(others), 11);
  a.join();
  b.join();
  c.join();
  batch::SetRetryObserver(nullptr);
  EXPECT_EQ(failures.load(), 0);
  // What the two writers met (printed for the record: which comes first
  // varies by run).
  for (const auto& [reason, n] : retries) std::cout << "batch retries, " << reason << ": " << n << "\n";
  for (int u = 0; u < kUsers; ++u) {
    db::OneRow row = env_->User(2100 + u);
    EXPECT_EQ(row.GetInt64("rounds"), 10) << 2100 + u;
    EXPECT_EQ(row.GetInt64("onlinetime"), 20) << 2100 + u;
  }
}

// A new user's row that another writer inserts after the batch read it as
// missing: the batch's insert changes nothing, so it runs again on the row
// as it is and adds its effect to it.
TEST_F(BatchPhases, NewUserRowBeatenByAnotherWriterKeepsTheBatchEffect) {
  Start({});
  // The record's insert sleeps once (the flag, not transactional, goes with
  // the first sleep), which leaves the other writer its moment.
  env_->Exec({"DROP TABLE IF EXISTS promotion.batch_flag",
              "CREATE TABLE promotion.batch_flag (n INT) ENGINE=MyISAM", "INSERT INTO promotion.batch_flag VALUES (1)",
              "DROP TRIGGER IF EXISTS promotion.batch_sleep",
              "CREATE TRIGGER promotion.batch_sleep AFTER INSERT ON promotion.consumer_applied FOR EACH ROW BEGIN "
              "IF (SELECT COUNT(*) FROM promotion.batch_flag) > 0 THEN DELETE FROM promotion.batch_flag; "
              "DO SLEEP(1); END IF; END"});
  std::map<std::string, int> retries;
  batch::SetRetryObserver([&retries](batch::RetryReason r) { ++retries[std::string(batch::ReasonName(r))]; });
  const std::vector<kafka::Message> msgs = Place({{"enterexit", Exit(2150, 2, 30, "2021-03-02 10:00:00")}});
  std::vector<Outcome> got;
  std::thread batch([&] { got = RunBatches(handle_, msgs, 256); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  env_->Exec({"INSERT INTO promotion.users (id, rounds, onlinetime) VALUES (2150, 100, 1000)"});
  batch.join();
  batch::SetRetryObserver(nullptr);
  env_->Exec({"DROP TRIGGER promotion.batch_sleep", "DROP TABLE promotion.batch_flag"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Outcome{true, utils::Code::kOk, false}));
  EXPECT_EQ(env_->User(2150).GetInt64("rounds"), 102);
  EXPECT_EQ(env_->User(2150).GetInt64("onlinetime"), 1030);
  EXPECT_EQ(retries["row_beaten"], 1);
}

// A row another transaction holds: the batch does not wait for it. That
// user's message is retried after the runner's back-off (a transient kind,
// as a lock wait that timed out; not handed over again at once, which would
// have the batches read the rows in a loop while the holder keeps them),
// the others are applied, and once the row is free its messages are
// applied.
TEST_F(BatchPhases, RowAnotherTransactionHoldsLeavesItsMessagesForLater) {
  Start({"INSERT INTO promotion.users (id) VALUES (2001), (2002)"});
  auto other = db::OpenMySQL(env_->db().Settings(""));
  ASSERT_TRUE(other.ok()) << other.status().message();
  auto holder = db::Tx::Begin(**other);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec({{"SELECT id FROM promotion.users WHERE id=2001 FOR UPDATE", {}}}).ok());

  const std::vector<kafka::Message> msgs =
      Place({{"promotion", Promo(2001, "\"@+ad\":1")}, {"promotion", Promo(2002, "\"@+ad\":2")}});
  std::vector<kafka::BatchEntry> entries(msgs.size());
  for (size_t k = 0; k < msgs.size(); ++k) entries[k].message = &msgs[k];
  const auto began = std::chrono::steady_clock::now();
  handle_(entries);
  // Not waited for: far less than the server's lock wait.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  ASSERT_TRUE(entries[0].ran);
  EXPECT_TRUE(kafka::WantsRetry(entries[0].result));
  EXPECT_FALSE(entries[0].result.commit);
  EXPECT_EQ(entries[0].result.error.code(), utils::Code::kAborted);
  ASSERT_TRUE(entries[1].ran);
  EXPECT_EQ(Of(entries[1].result), (Outcome{true, utils::Code::kOk, false}));
  EXPECT_EQ(env_->User(2002).GetInt64("ad"), 2);
  EXPECT_EQ(env_->User(2001).GetInt64("ad"), 0);

  holder->Rollback();
  const std::vector<kafka::Message> rest(msgs.begin(), msgs.begin() + 1);
  EXPECT_EQ(RunBatches(handle_, rest, 256), (std::vector<Outcome>{{true, utils::Code::kOk, false}}));
  EXPECT_EQ(env_->User(2001).GetInt64("ad"), 1);
}

// A user another thread of this process holds: its lane's first message
// waits for that holder's release (the runner parks the lane instead of
// handing it over again at once), its lane's later one is not run, the
// others are applied; the release readies the wait.
TEST_F(BatchPhases, UserHeldInThisProcessWaitsForItsRelease) {
  Start({"INSERT INTO promotion.users (id) VALUES (2001), (2002)"});
  userLocks().Lock(2001);
  std::vector<kafka::Message> msgs = Place({{"promotion", Promo(2001, "\"@+ad\":1")},
                                            {"promotion", Promo(2001, "\"@+ad\":4")},
                                            {"promotion", Promo(2002, "\"@+ad\":2")}});
  // The two of 2001 in one lane, one after the other.
  msgs[1].Partition = msgs[0].Partition;
  msgs[1].Offset = msgs[0].Offset + 1;
  msgs[2].Offset = 100;
  std::vector<kafka::BatchEntry> entries(msgs.size());
  for (size_t k = 0; k < msgs.size(); ++k) entries[k].message = &msgs[k];
  {
    kafka::AllowWaits waits;
    handle_(entries);
  }
  ASSERT_TRUE(entries[0].ran);
  ASSERT_TRUE(kafka::Waits(entries[0].result));
  EXPECT_FALSE(entries[1].ran);
  ASSERT_TRUE(entries[2].ran);
  EXPECT_EQ(Of(entries[2].result), (Outcome{true, utils::Code::kOk, false}));
  EXPECT_EQ(env_->User(2002).GetInt64("ad"), 2);

  std::atomic<int> ready{0};
  entries[0].result.wait->OnReady([&ready] { ++ready; });
  EXPECT_EQ(ready.load(), 0);
  userLocks().Unlock(2001);
  EXPECT_EQ(ready.load(), 1);
  EXPECT_EQ(env_->User(2001).GetInt64("ad"), 0);
  const std::vector<kafka::Message> rest(msgs.begin(), msgs.begin() + 2);
  EXPECT_EQ(RunBatches(handle_, rest, 256),
            (std::vector<Outcome>{{true, utils::Code::kOk, false}, {true, utils::Code::kOk, false}}));
  EXPECT_EQ(env_->User(2001).GetInt64("ad"), 5);
}

TEST(BatchSettings, SizeAboveOneNeedsTheRecord) {
  struct Case {
    int64_t size;
    bool once;
    bool ok;
  } cases[] = {{0, false, true}, {1, false, true}, {2, false, false}, {256, true, true}, {256, false, false}};
  for (const Case& c : cases) {
    utils::Status st = batch::CheckSettings(c.size, c.once);
    EXPECT_EQ(st.ok(), c.ok) << c.size << " " << c.once;
    if (!st.ok()) {
      EXPECT_NE(st.message().find("exactly_once"), std::string::npos) << st.message();
    }
  }
}

}  // namespace
}  // namespace app
