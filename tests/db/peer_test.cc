// A database server that stops answering, a lock held by another session,
// and a stop with a transaction open, against the private MariaDB server (and
// a raw TCP server that accepts and never answers): every wait ends within its
// time-out with its kind, the log says once per episode which database
// stopped answering, why, and when it answers again, and a transaction left
// open at stop releases its locks on the server at once.

#include <gtest/gtest.h>

#include <mariadb/mysqld_error.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "capture.h"
#include "db/conn.h"
#include "db/database.h"
#include "db/peer.h"
#include "db/sql_builder.h"
#include "db/tx.h"
#include "mariadb_server.h"
#include "tcp_test_server.h"

namespace db {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The reasons in words, from the driver's numbers and texts and how long the
// request waited.
TEST(UnansweredReasonTest, SaysWhichTimeOutStruckAndTheSystemErrorInWords) {
  const PeerTimeouts t{10, 30, 30};
  struct Case {
    unsigned err;
    const char* message;
    std::chrono::milliseconds took;
    bool connecting;
    const char* why;
    bool timed_out;
  };
  const Case cases[] = {
      {2002, "Can't connect to server on '10.0.0.7' (111)", 3ms, true, "cannot connect: Connection refused", false},
      {2002, "Can't connect to server on '127.0.0.1' (115)", 1ms, true, "cannot connect: refused or unreachable", false},
      {2002, "Can't connect to server on '10.0.0.7' (110)", 10000ms, true, "timed out after 10 s connecting", true},
      {2002, "Can't connect to server on '10.0.0.7' (110)", 2100ms, true,
       "cannot connect after 2.1 s: Connection timed out", true},
      {2013, "Lost connection to server at 'handshake: reading initial communication packet', system error: 110",
       9800ms, true, "timed out after 10 s connecting", true},
      {2013, "Lost connection to server during query", 30000ms, false,
       "timed out after 30 s waiting for the server's answer", true},
      {2013, "Lost connection to server during query", 200ms, false, "connection lost after 0.2 s", false},
      {2055, "Lost connection to server at 'reading authorization packet', system error: 104", 12500ms, false,
       "connection lost after 13 s: Connection reset by peer", false},
      {2013, "Lost connection to server at 'x', system error: 110", 4000ms, false,
       "timed out after 4.0 s (Connection timed out)", true},
      {2006, "Server has gone away", 1ms, false, "the server closed the connection", false},
      {1053, "Server shutdown in progress", 1ms, false, "the server is shutting down", false},
      {2005, "Unknown server host 'db.invalid' (-2)", 1ms, true, "the host name does not resolve", false},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Unanswered(c.err)) << c.err;
    Unanswer u = UnansweredReason(c.err, c.message, c.took, c.connecting, t);
    EXPECT_EQ(u.why, c.why) << c.message;
    EXPECT_EQ(u.timed_out, c.timed_out) << c.message;
  }
  // Errors the server sent are answers.
  for (unsigned err : {ER_LOCK_WAIT_TIMEOUT, ER_LOCK_DEADLOCK, ER_DUP_ENTRY, ER_ACCESS_DENIED_ERROR, ER_PARSE_ERROR}) {
    EXPECT_FALSE(Unanswered(err)) << err;
  }
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = testdb::Shared();
    ASSERT_NE(srv_, nullptr) << testdb::SharedError();
    ASSERT_TRUE(srv_->CreateDatabase("pt").ok());
    ASSERT_TRUE(srv_->AdminExec(std::vector<std::string>{"CREATE TABLE pt.c (id INT PRIMARY KEY, n BIGINT) ENGINE=InnoDB",
                                                         "INSERT INTO pt.c VALUES (1, 0), (2, 0)"})
                    .ok());
  }

  MySQLSettings Settings(int max_idle, int max_conn, int timeouts) const {
    MySQLSettings s = srv_->Settings("pt", max_idle, max_conn);
    s.connect_timeout = timeouts;
    s.read_timeout = timeouts;
    s.write_timeout = timeouts;
    s.lock_wait_timeout = 1;
    return s;
  }

  static SBResult Increment(Database& h, int id = 1) {
    return Update().DB(&h).Table("pt.c").AddValue("n", IncVal{1, ""}).Where("id=?").Exec({id});
  }

  // The server's process, from its pid file.
  static pid_t ServerPid(Database& h) {
    auto row = h.SelectOne("SELECT @@pid_file AS f");
    if (!row.ok()) return -1;
    std::ifstream in(row->Get("f"));
    pid_t pid = -1;
    in >> pid;
    return pid;
  }

  testdb::MariaDB* srv_ = nullptr;
};

// A host that takes the connection and never says a word (here a raw TCP
// server; a frozen mariadbd does the same, its kernel completing the
// handshake): the connect fails at the connect time-out, as Unavailable, its
// error naming the database and the time-out, and one Warn line says so.
TEST_F(PeerTest, ConnectToASilentHostFailsAtTheConnectTimeOut) {
  tcptest::Server silent;
  std::promise<void> done;
  std::thread acceptor([&silent, f = done.get_future()]() mutable {
    auto peer = silent.Accept(10s);
    f.wait_for(60s);  // holds the connection open, saying nothing
  });
  MySQLSettings s = srv_->Settings("pt");
  s.host = "127.0.0.1";
  s.port = std::to_string(silent.port());
  s.connect_timeout = 2;
  s.name = "maindb";
  utils::Result<std::shared_ptr<Database>> h = utils::Status::Error("not run");
  double took = 0;
  const std::string log = CaptureFd(2, [&] {
    const auto began = Clock::now();
    h = OpenMySQL(s);
    took = SecondsSince(began);
  });
  done.set_value();
  acceptor.join();
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.status().code(), utils::Code::kUnavailable) << h.status().message();
  EXPECT_GE(took, 1.5) << h.status().message();
  EXPECT_LT(took, 20.0) << "the connect waited far beyond its time-out";
  const std::string label = "database maindb (127.0.0.1:" + std::to_string(silent.port()) + ")";
  EXPECT_NE(h.status().message().find(label + ": timed out after 2 s connecting"), std::string::npos)
      << h.status().message();
  EXPECT_EQ(Count(log, "stopped answering: timed out after 2 s connecting"), 1u) << log;
  EXPECT_EQ(Count(log, label), 1u) << log;
}

// Every connection carries keepalive and TCP_USER_TIMEOUT from the read and
// write time-outs, and its session the lock wait bound (the default when the
// setting is 0).
TEST_F(PeerTest, ConnectionsCarryTheSocketTimeOutsAndTheLockWaitBound) {
  struct Case {
    int read, write, lock_wait;
    int keepidle, keepintvl, user_timeout_ms, session_lock_wait;
  };
  for (const Case& c : {Case{6, 4, 7, 3, 1, 4000, 7}, Case{0, 0, 0, 15, 5, 30000, 10}, Case{60, 90, 3, 30, 10, 90000, 3}}) {
    MySQLSettings s = srv_->Settings("pt", 1, 1);
    s.read_timeout = c.read;
    s.write_timeout = c.write;
    s.lock_wait_timeout = c.lock_wait;
    auto h = OpenMySQL(s);
    ASSERT_TRUE(h.ok()) << h.status().message();
    auto lease = (*h)->DB->Acquire();
    ASSERT_TRUE(lease.ok()) << lease.status().message();
    const int fd = mysql_get_socket((*lease)->mysql());
    ASSERT_GE(fd, 0);
    auto opt = [fd](int level, int name) {
      int v = -1;
      socklen_t len = sizeof v;
      EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0) << errno;
      return v;
    };
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), c.keepidle) << c.read;
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), c.keepintvl) << c.read;
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms) << c.write;
    lease = utils::Status::Error("released");
    auto row = (*h)->SelectOne("SELECT @@session.innodb_lock_wait_timeout AS row_locks, @@session.lock_wait_timeout AS mdl");
    ASSERT_TRUE(row.ok()) << row.status().message();
    EXPECT_EQ(row->GetInt("row_locks"), c.session_lock_wait);
    EXPECT_EQ(row->GetInt("mdl"), c.session_lock_wait);
  }
}

// The server stops answering (SIGSTOP: the connections stay open, nothing
// resets them). A statement ends at the read time-out with its kind; of all
// the callers failing meanwhile one Warn line says which database stopped
// answering and why, and once it answers again one Info line says so, with
// how long it was away.
TEST_F(PeerTest, SilentServerGivesOneDownLineAndOneUpLinePerEpisode) {
  constexpr int kTimeout = 2;
  auto h = OpenMySQL(Settings(2, 4, kTimeout));
  ASSERT_TRUE(h.ok()) << h.status().message();
  const pid_t pid = ServerPid(**h);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Increment(**h).Success);  // leaves an idle connection
  struct Thaw {
    pid_t pid;
    ~Thaw() { kill(pid, SIGCONT); }
  } thaw{pid};

  const std::string label = "database db (127.0.0.1:" + std::to_string(srv_->port()) + ")";
  for (int episode = 0; episode < 2; ++episode) {
    SBResult first;
    double first_took = 0;
    std::vector<utils::Status> reads, writes;
    const std::string log = CaptureFd(2, [&] {
      ASSERT_TRUE(testdb::FreezeProcess(pid));
      const auto began = Clock::now();
      first = Increment(**h);  // written on the idle connection
      first_took = SecondsSince(began);
      // Many callers at once, beyond the pool's bound.
      std::vector<std::future<std::pair<bool, utils::Status>>> calls;
      for (int i = 0; i < 8; ++i) {
        calls.push_back(std::async(std::launch::async, [&h, i] {
          if (i % 2 == 0) return std::make_pair(true, Increment(**h, 2).Err);
          return std::make_pair(false, (*h)->SelectOne("SELECT n FROM pt.c WHERE id=1").status());
        }));
      }
      for (auto& c : calls) {
        ASSERT_EQ(c.wait_for(60s), std::future_status::ready) << "a caller hangs";
        auto [write, st] = c.get();
        (write ? writes : reads).push_back(st);
      }
      ASSERT_EQ(kill(pid, SIGCONT), 0);
      SBResult after = Increment(**h);
      ASSERT_TRUE(after.Success) << after.Err.message();
    });
    // At the read time-out, not before, not much after; its outcome unknown.
    EXPECT_EQ(first.Err.code(), utils::Code::kUnknownOutcome) << first.Err.message();
    EXPECT_GE(first_took, kTimeout - 0.5);
    EXPECT_LT(first_took, kTimeout + 15.0);
    EXPECT_NE(first.Err.message().find("Error 2013"), std::string::npos) << first.Err.message();
    EXPECT_NE(first.Err.message().find(label + ": timed out after 2 s waiting for the server's answer"),
              std::string::npos)
        << first.Err.message();
    for (const utils::Status& st : reads) EXPECT_EQ(st.code(), utils::Code::kUnavailable) << st.message();
    for (const utils::Status& st : writes) {
      EXPECT_TRUE(st.code() == utils::Code::kUnavailable || st.code() == utils::Code::kUnknownOutcome) << st.message();
    }
    EXPECT_EQ(Count(log, "stopped answering"), 1u) << "episode " << episode << ":\n" << log;
    EXPECT_EQ(Count(log, label + " stopped answering: timed out after 2 s waiting for the server's answer"), 1u)
        << log;
    EXPECT_EQ(Count(log, "answers again"), 1u) << log;
    const size_t up = log.find(label + " answers again after ");
    ASSERT_NE(up, std::string::npos) << log;
    EXPECT_GT(up, log.find("stopped answering")) << log;
    // Away at least the time-out of the first statement.
    const double away = std::atof(log.c_str() + up + label.size() + std::string_view(" answers again after ").size());
    EXPECT_GE(away, kTimeout - 0.5) << log;
    EXPECT_EQ(Count(log, "WARN"), 1u) << log;
  }
}

// Another session holds the row: a statement waits lock_wait_timeout, fails
// as Aborted (retried like a deadlock: nothing of it landed) with one Warn
// line naming the statement that waited, however many time out; once the
// lock goes, the statement again succeeds, applied once.
TEST_F(PeerTest, LockWaitBeyondTheBoundIsAbortedAndLoggedOnce) {
  auto h = OpenMySQL(Settings(2, 4, 10));
  ASSERT_TRUE(h.ok()) << h.status().message();
  auto holder_db = OpenMySQL(srv_->Settings("pt", 1, 1));
  ASSERT_TRUE(holder_db.ok()) << holder_db.status().message();
  auto holder = Tx::Begin(**holder_db);
  ASSERT_TRUE(holder.ok()) << holder.status().message();
  ASSERT_TRUE(holder->Exec({{"UPDATE pt.c SET n=100 WHERE id=1", {}}}).ok());

  std::vector<SBResult> waited;
  std::vector<double> took;
  const std::string log = CaptureFd(2, [&] {
    for (int i = 0; i < 3; ++i) {
      const auto began = Clock::now();
      waited.push_back(Increment(**h));
      took.push_back(SecondsSince(began));
    }
  });
  for (size_t i = 0; i < waited.size(); ++i) {
    EXPECT_EQ(waited[i].Err.code(), utils::Code::kAborted) << waited[i].Err.message();
    EXPECT_NE(waited[i].Err.message().find("Error 1205"), std::string::npos) << waited[i].Err.message();
    // The retry line shows the error: it names the database.
    EXPECT_NE(waited[i].Err.message().find("[database db (127.0.0.1:"), std::string::npos) << waited[i].Err.message();
    EXPECT_TRUE(utils::IsTransient(waited[i].Err));
    EXPECT_GE(took[i], 0.8);
    EXPECT_LT(took[i], 9.0) << "waited to the read time-out, not the lock wait bound";
  }
  EXPECT_EQ(Count(log, "a lock wait timed out after 1 s"), 1u) << log;
  EXPECT_EQ(Count(log, "UPDATE pt.c SET"), 1u) << log;
  EXPECT_EQ(Count(log, "WHERE id=?"), 1u) << "the statement's form, without its values: " << log;
  EXPECT_EQ(Count(log, "database db (127.0.0.1:"), 1u) << log;

  holder->Rollback();
  SBResult again = Increment(**h);
  ASSERT_TRUE(again.Success) << again.Err.message();
  auto row = (*h)->SelectOne("SELECT n FROM pt.c WHERE id=1");
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ(row->GetInt64("n"), 1);
}

// A worker's transaction is still open when the service stops (its statement
// waits on the server): ending it from the pool releases its row lock on the
// server at once, long before the statement would have ended, and its
// worker's failure is Unavailable: nothing of it landed, whatever the
// connection did before (here a committed transaction, a write).
TEST_F(PeerTest, TransactionOpenAtStopIsRolledBackAtOnce) {
  auto h = OpenMySQL(Settings(1, 1, 120));
  ASSERT_TRUE(h.ok()) << h.status().message();
  {
    auto tx = Tx::Begin(**h);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec({{"UPDATE pt.c SET n=n+1 WHERE id=2", {}}}).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  EXPECT_EQ((*h)->DB->OpenTransactions(), 0u);

  utils::Status worker;
  std::thread t([&] {
    auto tx = Tx::Begin(**h);
    if (!tx.ok()) {
      worker = tx.status();
      return;
    }
    auto r = tx->Exec({{"UPDATE pt.c SET n=n+1 WHERE id=1", {}}, {"DO SLEEP(60)", {}}});
    worker = r.ok() ? tx->Commit() : r.status();
  });
  auto watch = OpenMySQL(srv_->Settings("pt", 1, 1));
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  for (int i = 0; i < 1000; ++i) {
    auto sleeping = (*watch)->SelectOne(
        "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO = 'DO SLEEP(60)'");
    ASSERT_TRUE(sleeping.ok()) << sleeping.status().message();
    if (sleeping->GetInt64("n") > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ((*h)->DB->OpenTransactions(), 1u);

  const auto stop = Clock::now();
  std::string log = CaptureFd(2, [&] { EXPECT_EQ((*h)->DB->EndOpenTransactions(Clock::now() + 20s), 1); });
  EXPECT_EQ(Count(log, "1 transactions still open at stop rolled back"), 1u) << log;
  // The row is free: another session takes its lock within its 1 s bound.
  MySQLSettings other = srv_->Settings("pt", 1, 1);
  other.lock_wait_timeout = 1;
  auto taker = OpenMySQL(other);
  ASSERT_TRUE(taker.ok()) << taker.status().message();
  utils::Status took_lock;
  for (int i = 0; i < 10; ++i) {
    auto tx = Tx::Begin(**taker);
    ASSERT_TRUE(tx.ok());
    auto r = tx->Exec({{"SELECT n FROM pt.c WHERE id=1 FOR UPDATE", {}}});
    took_lock = r.status();
    if (r.ok()) break;
  }
  EXPECT_TRUE(took_lock.ok()) << took_lock.message();
  EXPECT_LT(SecondsSince(stop), 30.0) << "the lock went only when the statement ended";
  t.join();
  EXPECT_EQ(worker.code(), utils::Code::kUnavailable) << worker.message();
  auto row = (*watch)->SelectOne("SELECT n FROM pt.c WHERE id=1");
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ(row->GetInt64("n"), 0) << "the transaction was not rolled back";
  // The pool is closed: no transaction begins after the stop.
  EXPECT_FALSE(Tx::Begin(**h).ok());
}

}  // namespace
}  // namespace db
