// The batch handler at its edges, against a private MariaDB: batches whose
// statements outgrow what the server takes in one packet.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/applied.h"
#include "app/batch.h"
#include "app/router.h"
#include "db/database.h"
#include "sync_env.h"
#include "xlog/xlog.h"

namespace app {
namespace {

using coretest::Env;

// Runs `msgs` through the batch handler as the runner would: the messages
// not ran or retried come again, ahead of the rest, until each is done or
// `rounds` batches have run. The messages done.
size_t RunBatches(const kafka::BatchHandler& handle, const std::vector<kafka::Message>& msgs, size_t size,
                  int rounds) {
  std::vector<size_t> pending(msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) pending[i] = i;
  for (int r = 0; r < rounds && !pending.empty(); ++r) {
    std::vector<size_t> take(pending.begin(), pending.begin() + std::min(size, pending.size()));
    std::vector<kafka::BatchEntry> entries(take.size());
    for (size_t k = 0; k < take.size(); ++k) entries[k].message = &msgs[take[k]];
    handle(entries);
    std::vector<size_t> again;
    for (size_t k = 0; k < take.size(); ++k) {
      if (!entries[k].ran || kafka::WantsRetry(entries[k].result) || kafka::Waits(entries[k].result)) {
        again.push_back(take[k]);
      }
    }
    again.insert(again.end(), pending.begin() + take.size(), pending.end());
    pending = std::move(again);
  }
  return msgs.size() - pending.size();
}

class BatchEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    env_ = Env::Get(&why);
    if (env_ == nullptr) PC_SKIP_WITHOUT_PEER(why);
    env_->Reset();
    applied::SetEnabled(true);
    xlog::SetLevel(xlog::kInfo);
    env_->Exec({"DELETE FROM promotion.users", "DELETE FROM users.share", "DELETE FROM promotion.consumer_applied"});
  }
  void TearDown() override { applied::SetEnabled(false); }

  Router router_{"", ServiceRoutes()};
  batch::Options fast_{.attempts = 2, .first_pause = std::chrono::milliseconds(1),
                       .max_pause = std::chrono::milliseconds(5)};
  kafka::BatchHandler handle_ = batch::MakeHandler(router_, "", ServiceRoutes(), fast_);
  Env* env_ = nullptr;
};

// Many users' rows with long tallies in one batch: more than the server
// takes in one statement. Every message still lands, once.
TEST_F(BatchEdges, BatchLargerThanOneStatementStillLands) {
  auto packet = db::Obj()->Select("SELECT @@max_allowed_packet AS n");
  ASSERT_TRUE(packet.ok()) << packet.status().message();
  const int64_t limit = packet->at(0).GetInt64("n");
  // Each row carries two tallies of 60,000 bytes; enough users to pass the
  // limit twice over.
  const std::string tally(60000, '7');
  const size_t users = static_cast<size_t>(2 * limit / 120000 + 1);
  std::vector<std::string> setup;
  std::string rows = "INSERT INTO promotion.users (id) VALUES ";
  for (size_t u = 0; u < users; ++u) rows += (u ? ",(" : "(") + std::to_string(5000 + u) + ")";
  env_->Exec({rows});
  std::vector<kafka::Message> msgs;
  for (size_t u = 0; u < users; ++u) {
    kafka::Message m = coretest::Message(
        "promotion", "{\"id\":" + std::to_string(5000 + u) + ",\"__action__\":\"update\",\"@+ad\":1,\"oftengames\":\"" +
                         tally + "\",\"reg_playgame\":\"" + tally + "\"}");
    m.Partition = 0;
    m.Offset = static_cast<int64_t>(u);
    msgs.push_back(std::move(m));
  }
  EXPECT_EQ(RunBatches(handle_, msgs, msgs.size(), 20), msgs.size()) << users << " users, limit " << limit;
  auto sum = db::Obj()->Select("SELECT SUM(ad) AS n, SUM(LENGTH(oftengames)) AS g FROM promotion.users");
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum->at(0).GetInt64("n"), static_cast<int64_t>(users));
  EXPECT_EQ(sum->at(0).GetInt64("g"), static_cast<int64_t>(users * tally.size()));
}


// One position twice in a batch (a message handed over again while its
// first delivery waits): applied once, the repeat a duplicate, and the
// batch's other messages applied, none given up.
TEST_F(BatchEdges, PositionTwiceInOneBatchIsAppliedOnce) {
  env_->Exec({"INSERT INTO promotion.users (id) VALUES (5001), (5002)"});
  std::vector<kafka::Message> msgs;
  for (uint64_t user : {5001, 5002}) {
    kafka::Message m = coretest::Message(
        "promotion", "{\"id\":" + std::to_string(user) + ",\"__action__\":\"update\",\"@+ad\":1}");
    m.Partition = static_cast<int32_t>(user % 2);
    m.Offset = 7;
    msgs.push_back(std::move(m));
  }
  std::vector<kafka::BatchEntry> entries(3);
  entries[0].message = &msgs[0];
  entries[1].message = &msgs[0];
  entries[2].message = &msgs[1];
  handle_(entries);
  struct Want {
    bool commit;
    bool ok;
    bool duplicate;
  };
  const Want want[] = {{true, true, false}, {true, true, true}, {true, true, false}};
  for (size_t k = 0; k < entries.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(entries[k].ran);
    EXPECT_EQ(entries[k].result.commit, want[k].commit);
    EXPECT_EQ(entries[k].result.error.ok(), want[k].ok) << entries[k].result.error.message();
    EXPECT_EQ(entries[k].result.duplicate, want[k].duplicate);
  }
  EXPECT_EQ(env_->User(5001).GetInt64("ad"), 1);
  EXPECT_EQ(env_->User(5002).GetInt64("ad"), 1);
}

}  // namespace
}  // namespace app
