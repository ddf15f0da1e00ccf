// A pool whose server restarts or drops idle connections: the next statement
// must not fail; a statement in flight when the server dies is reported as
// failed and never sent again.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/database.h"
#include "db/sql_builder.h"
#include "mariadb_server.h"

namespace db {
namespace {

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = testdb::Shared();
    ASSERT_NE(srv_, nullptr) << testdb::SharedError();
    ASSERT_TRUE(srv_->CreateDatabase("rt").ok());
    ASSERT_TRUE(srv_->AdminExec(std::vector<std::string>{"CREATE TABLE rt.c (id INT PRIMARY KEY, n BIGINT)",
                                 "INSERT INTO rt.c VALUES (1, 0)"})
                    .ok());
  }

  // Leaves `idle` idle connections in the pool.
  static void FillIdle(Database& h, int idle) {
    std::vector<Lease> held;
    for (int i = 0; i < idle; ++i) {
      auto l = h.DB->Acquire();
      ASSERT_TRUE(l.ok()) << l.status().message();
      held.push_back(std::move(l).value());
    }
    held.clear();
    ASSERT_EQ(h.DB->IdleCount(), static_cast<size_t>(idle));
  }

  static SBResult Increment(Database& h) {
    return Update().DB(&h).Table("rt.c").AddValue("n", IncVal{1, ""}).Where("id=?").Exec({1});
  }

  testdb::MariaDB* srv_ = nullptr;
};

TEST_F(RestartTest, IdlePoolSurvivesServerRestart) {
  for (bool crash : {false, true}) {
    auto h = OpenMySQL(srv_->Settings("rt", 4, 8));
    ASSERT_TRUE(h.ok()) << h.status().message();
    FillIdle(**h, 4);
    ASSERT_TRUE(srv_->Restart(crash).ok());
    for (int i = 0; i < 6; ++i) {
      SBResult r = Increment(**h);
      ASSERT_TRUE(r.Success) << "statement " << i << " after restart: " << r.Err.message();
      EXPECT_EQ(r.Affected, 1);
    }
    auto row = (*h)->SelectOne("SELECT n FROM rt.c WHERE id=1");
    ASSERT_TRUE(row.ok()) << row.status().message();
    EXPECT_EQ(row->GetInt64("n"), 6);
    EXPECT_LE((*h)->DB->OpenCount(), 8);
    ASSERT_TRUE(srv_->AdminExec("UPDATE rt.c SET n=0").ok());
  }
}

TEST_F(RestartTest, IdleConnectionsClosedByTheServer) {
  ASSERT_TRUE(srv_->AdminExec("SET GLOBAL wait_timeout=1").ok());
  auto h = OpenMySQL(srv_->Settings("rt", 3, 0));
  ASSERT_TRUE(srv_->AdminExec("SET GLOBAL wait_timeout=28800").ok());
  ASSERT_TRUE(h.ok());
  FillIdle(**h, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (int i = 0; i < 4; ++i) {
    SBResult r = Increment(**h);
    ASSERT_TRUE(r.Success) << r.Err.message();
  }
}

TEST_F(RestartTest, StatementInFlightIsNotSentAgain) {
  auto h = OpenMySQL(srv_->Settings("rt", 2, 2));
  ASSERT_TRUE(h.ok());
  SBResult slow;
  std::thread t([&] {
    slow = Update().DB(*h).Table("rt.c").AddValue("n", IncVal{1, ""}).Where("id=? AND SLEEP(3)=0").Exec({1});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(srv_->Restart(true).ok());
  t.join();
  EXPECT_FALSE(slow.Success);
  EXPECT_FALSE(slow.Err.ok());
  auto row = (*h)->SelectOne("SELECT n FROM rt.c WHERE id=1");
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ(row->GetInt64("n"), 0);
}

// The fixture's own promise: a server started from a thread that then ends
// keeps running until it is stopped.
TEST(FixtureTest, ServerOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<testdb::MariaDB> own;
  std::thread([&own] {
    auto r = testdb::MariaDB::Start();
    ASSERT_TRUE(r.ok()) << r.status().message();
    own = std::move(r).value();
  }).join();
  ASSERT_NE(own, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto h = OpenMySQL(own->Settings());
  ASSERT_TRUE(h.ok()) << h.status().message();
  EXPECT_EQ((*h)->SelectOne("SELECT 1 AS one")->Get("one"), "1");
}

}  // namespace
}  // namespace db
