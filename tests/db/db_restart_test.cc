// A pool whose server restarts or drops idle connections: the next statement
// must not fail; a statement in flight when the server dies is reported as
// failed and never sent again.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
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

// The server closes idle connections (as a restart or KILL does) that were
// idle only a moment: a write on such a connection would be lost after it was
// sent (Error 2013, an unknown outcome), so writes never take one; a read may,
// and goes again on a fresh connection. Every statement succeeds, the writes
// applied once each.
TEST_F(RestartTest, ConnectionsClosedMomentsAfterUse) {
  auto h = OpenMySQL(srv_->Settings("rt", 4, 0));
  ASSERT_TRUE(h.ok()) << h.status().message();
  for (int round = 0; round < 3; ++round) {
    std::vector<Lease> held;
    std::vector<unsigned long> ids;
    for (int i = 0; i < 4; ++i) {
      auto l = (*h)->DB->Acquire();
      ASSERT_TRUE(l.ok()) << l.status().message();
      ids.push_back(mysql_thread_id((*l)->mysql()));
      held.push_back(std::move(l).value());
    }
    held.clear();
    for (unsigned long id : ids) ASSERT_TRUE(srv_->AdminExec("KILL CONNECTION " + std::to_string(id)).ok());
    // Until the server has let every one of them go.
    for (;;) {
      auto left = (*h)->SelectOne("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID IN (" +
                                  std::to_string(ids[0]) + "," + std::to_string(ids[1]) + "," +
                                  std::to_string(ids[2]) + "," + std::to_string(ids[3]) + ")");
      ASSERT_TRUE(left.ok()) << left.status().message();
      if (left->GetInt64("n") == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 2; ++i) {
      SBResult w = Increment(**h);
      ASSERT_TRUE(w.Success) << "round " << round << " write " << i << ": " << w.Err.message();
      auto r = (*h)->SelectOne("SELECT n FROM rt.c WHERE id=1");
      ASSERT_TRUE(r.ok()) << "round " << round << " read " << i << ": " << r.status().message();
    }
  }
  auto row = (*h)->SelectOne("SELECT n FROM rt.c WHERE id=1");
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ(row->GetInt64("n"), 6);
}

// The same for a connection a hold keeps between a message's read and its
// write: closed by the server after the read, it is checked before the write
// as one from the pool's places, and the write goes on a fresh connection,
// applied once.
TEST_F(RestartTest, HeldConnectionClosedBetweenReadAndWrite) {
  auto h = OpenMySQL(srv_->Settings("rt", 4, 0));
  ASSERT_TRUE(h.ok()) << h.status().message();
  auto watch = OpenMySQL(srv_->Settings("rt", 1, 0));
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  for (int round = 0; round < 3; ++round) {
    HoldConnection hold;
    auto row = (*h)->SelectOne("SELECT CONNECTION_ID() AS id");
    ASSERT_TRUE(row.ok()) << row.status().message();
    const std::string id = std::to_string(row->GetInt64("id"));
    ASSERT_TRUE(srv_->AdminExec("KILL CONNECTION " + id).ok());
    for (;;) {
      auto left = (*watch)->SelectOne("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID=" + id);
      ASSERT_TRUE(left.ok()) << left.status().message();
      if (left->GetInt64("n") == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SBResult w = Increment(**h);
    ASSERT_TRUE(w.Success) << "round " << round << ": " << w.Err.message();
  }
  auto row = (*h)->SelectOne("SELECT n FROM rt.c WHERE id=1");
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ(row->GetInt64("n"), 3);
}

TEST_F(RestartTest, StatementInFlightIsNotSentAgain) {
  auto h = OpenMySQL(srv_->Settings("rt", 2, 2));
  ASSERT_TRUE(h.ok());
  SBResult slow;
  utils::Status slow_read;
  std::thread t([&] {
    slow = Update().DB(*h).Table("rt.c").AddValue("n", IncVal{1, ""}).Where("id=? AND SLEEP(3)=0").Exec({1});
  });
  std::thread r([&] { slow_read = (*h)->SelectOne("SELECT SLEEP(3) AS s").status(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(srv_->Restart(true).ok());
  t.join();
  r.join();
  EXPECT_FALSE(slow.Success);
  EXPECT_FALSE(slow.Err.ok());
  // The write may have run; the read changed nothing and may go again.
  EXPECT_EQ(slow.Err.code(), utils::Code::kUnknownOutcome) << slow.Err.message();
  EXPECT_NE(slow.Err.message().find("Error 2013"), std::string::npos) << slow.Err.message();
  EXPECT_EQ(slow_read.code(), utils::Code::kUnavailable) << slow_read.message();
  auto row = (*h)->SelectOne("SELECT n FROM rt.c WHERE id=1");
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ(row->GetInt64("n"), 0);
}

// The server's process, from its pid file.
pid_t ServerPid(Database& h) {
  auto row = h.SelectOne("SELECT @@pid_file AS f");
  if (!row.ok()) return -1;
  std::ifstream in(row->Get("f"));
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// A server that stops answering (SIGSTOP) ends every wait at the connection's
// time-outs, each failure of its kind: a write sent is UnknownOutcome, a read
// and every new connection Unavailable, and callers beyond the pool's bound
// give up instead of queueing. Once the server answers again, so does the
// pool.
TEST_F(RestartTest, FrozenServerEndsEveryWaitWithItsKind) {
  MySQLSettings settings = srv_->Settings("rt", 2, 3);
  settings.connect_timeout = 1;
  settings.read_timeout = 1;
  settings.write_timeout = 1;
  auto h = OpenMySQL(settings);
  ASSERT_TRUE(h.ok()) << h.status().message();
  const pid_t pid = ServerPid(**h);
  ASSERT_GT(pid, 0);
  FillIdle(**h, 2);
  struct Thaw {
    pid_t pid;
    ~Thaw() { kill(pid, SIGCONT); }
  } thaw{pid};
  ASSERT_TRUE(testdb::FreezeProcess(pid));

  SBResult write = Increment(**h);  // on an idle connection
  EXPECT_EQ(write.Err.code(), utils::Code::kUnknownOutcome) << write.Err.message();
  auto read = (*h)->SelectOne("SELECT n FROM rt.c WHERE id=1");  // the other idle one
  EXPECT_EQ(read.status().code(), utils::Code::kUnavailable) << read.status().message();
  auto dial = (*h)->SelectOne("SELECT n FROM rt.c WHERE id=1");  // a new connection
  EXPECT_EQ(dial.status().code(), utils::Code::kUnavailable) << dial.status().message();

  // More callers than connections: every one returns, none waits for the
  // server to come back.
  constexpr int kCallers = 8;
  std::vector<std::future<utils::Status>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&h, i] {
      if (i % 2 == 0) return Increment(**h).Err;
      return (*h)->SelectOne("SELECT n FROM rt.c WHERE id=1").status();
    }));
  }
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a caller hangs";
    utils::Status st = c.get();
    EXPECT_EQ(st.code(), utils::Code::kUnavailable) << st.message();
  }

  ASSERT_EQ(kill(pid, SIGCONT), 0);
  SBResult after = Increment(**h);
  ASSERT_TRUE(after.Success) << after.Err.message();
  auto row = (*h)->SelectOne("SELECT n FROM rt.c WHERE id=1");
  ASSERT_TRUE(row.ok()) << row.status().message();
  // The frozen write may or may not have run: that is its unknown outcome.
  EXPECT_GE(row->GetInt64("n"), 1);
  EXPECT_LE(row->GetInt64("n"), 2);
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
