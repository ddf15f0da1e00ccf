// Consumption as the lifecycle starts it, and the stop of a real process by
// its signals, against the mock cluster.

#include "app/lifecycle.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/throughput.h"
#include "db/database.h"
#include "db/tx.h"
#include "kafka/consumer.h"
#include "child_process.h"
#include "mariadb_server.h"
#include "mock_cluster.h"

namespace {

using namespace std::chrono_literals;
using testkafka::Eventually;

// Expected from committed() for a partition on which the group has committed nothing; a real
// commit here is the offset after the last handled message, so it is at least 1.
constexpr int64_t kNoOffset = -1001;

// The short report period lets a test see several "processed: " lines within its 5 s waits. The
// stop time of 5 s stays below the 10 s that tests give WaitTasks, so a member that uses all of it
// still ends before the wait gives up.
app::LifecycleOptions testOptions(app::RoutingTable routes) {
  app::LifecycleOptions o;
  o.routes = std::move(routes);
  o.kafka.connect_timeout = 1s;
  o.kafka.stop_timeout = 5s;
  o.kafka.settings = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
  o.report_period = 200ms;
  return o;
}

// The true asks the runner to commit the message, which is what the offset checks wait for.
app::HandlerResult done() { return app::HandlerResult{true, utils::Status::Ok()}; }

class LifecycleTest : public ::testing::Test {
 protected:
  // Topics are taken by their full names: the prefix is not put in front of them here, so a caller
  // passes both "dev_login" and "dev_". The worker count goes through unchecked, which lets a test
  // hand over 0.
  app::ConsumptionSettings settings(const std::string& group, std::vector<std::string> topics, int64_t consumers,
                                    int64_t workers, std::string prefix = "") {
    auto kc = std::make_shared<kafka::Config>();
    kc->Brokers = {cluster_.Bootstrap()};
    kc->GroupID = group;
    kc->Topic = std::move(topics);
    app::ConsumptionSettings s;
    s.Kafka = kc;
    s.TopicPrefix = std::move(prefix);
    s.ConsumerCount = consumers;
    s.WorkerCount = workers;
    return s;
  }
  // Asks the cluster, not the consumer, so it also sees what a separate process committed. Each
  // value is the next offset to read: three messages handled on a new partition give 3.
  std::vector<int64_t> committed(const std::string& group, const std::string& topic, int partitions) {
    return testkafka::CommittedOffsets(cluster_.Bootstrap(), group, topic, partitions);
  }

  // Members are destroyed in reverse order, so both captures outlive the cluster and still hold
  // what it prints while shutting down.
  testkafka::StdoutCapture out_{1};
  testkafka::StdoutCapture err_{2};
  testkafka::MockCluster cluster_;
};

TEST_F(LifecycleTest, RoutesThroughTheRunnerByThePrefixBoundAtStart) {
  cluster_.CreateTopic("dev_login", 1);
  cluster_.CreateTopic("dev_other", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 3; ++i) p.Send("dev_login", 0, "{}");
  for (int i = 0; i < 2; ++i) p.Send("dev_other", 0, "{}");

  std::atomic<int> logins{0};
  const int64_t before = app::counter.Get();
  auto ctx = kafka::NewContext();
  utils::Status st;
  std::thread t([&] {
    st = app::runConsumers(ctx, settings("g-route", {"dev_login", "dev_other"}, 1, 2, "dev_"),
                           testOptions({{"login", [&](const kafka::Message&) {
                                           ++logins;
                                           return done();
                                         }}}));
  });
  ASSERT_TRUE(Eventually([&] { return logins == 3; }));
  ASSERT_TRUE(Eventually([&] { return committed("g-route", "dev_login", 1) == std::vector<int64_t>{3}; }));
  EXPECT_EQ(app::counter.Get(), before + 3);
  // The report runs once all members started.
  EXPECT_TRUE(err_.WaitFor("processed: ", 30s));
  ctx->Cancel();
  t.join();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(ctx->WaitTasks(10s));
  // Messages of a topic without a handler are never marked.
  EXPECT_EQ(committed("g-route", "dev_other", 1), std::vector<int64_t>{kNoOffset});
}

TEST_F(LifecycleTest, NoMemberStillReports) {
  auto ctx = kafka::NewContext();
  utils::Status st;
  std::thread t([&] { st = app::runConsumers(ctx, settings("g-none", {"none"}, 0, 0), testOptions({})); });
  EXPECT_TRUE(Eventually([&] { return err_.Lines("processed: ").size() >= 2; }, 30s));
  ctx->Cancel();
  t.join();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(out_.Lines("run consumer").empty());
}

// Members start one after another. The failure of the second ends the call with an error, so it
// can run on the test's own thread without a cancel.
TEST_F(LifecycleTest, SecondOfThreeMembersFailingStopsStartingAndTheReport) {
  cluster_.CreateTopic("login", 2);
  std::atomic<int> logins{0};
  auto opts = testOptions({{"login", [&](const kafka::Message&) {
                              ++logins;
                              return done();
                            }}});
  // The index counts from 0, so the broker goes down just before the second member is created,
  // when the first is already running.
  opts.kafka.before_create = [this](int i) {
    if (i == 1) cluster_.SetBrokerDown(1);
  };
  auto ctx = kafka::NewContext();
  utils::Status st = app::runConsumers(ctx, settings("g-three", {"login"}, 3, 2), opts);
  // The first member lost its broker as well and needs it back before it can consume the messages
  // below.
  cluster_.SetBrokerUp(1);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.message().starts_with("failed to create kafka consumer: ")) << st.message();
  // One line each for the first member and the failed second; a third line would mean that
  // starting went on after the failure.
  EXPECT_EQ(out_.Lines("[DEBUG] [g-three] run consumer").size(), 2u);

  // The first member goes on consuming.
  testkafka::Producer p(cluster_.Bootstrap());
  // Two messages go to each of the two partitions, so reaching 4 shows that the remaining member
  // reads both.
  for (int i = 0; i < 4; ++i) p.Send("login", i % 2, "{}");
  EXPECT_TRUE(Eventually([&] { return logins == 4; }, 30s));
  EXPECT_TRUE(err_.Lines("processed: ").empty());
  ctx->Cancel();
  EXPECT_TRUE(ctx->WaitTasks(10s));
}

TEST_F(LifecycleTest, WorkerCountBelowOneIsRefused) {
  auto ctx = kafka::NewContext();
  utils::Status st = app::runConsumers(ctx, settings("g-zero", {"login"}, 1, 0), testOptions({}));
  EXPECT_EQ(st.message(), "invalid worker_count 0: at least 1 is needed");
}

// The probe process.
class Probe : public testproc::ChildProcess {
 public:
  explicit Probe(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : ChildProcess(PROBE_PATH, args, env) {}
};

TEST_F(LifecycleTest, ProcessIgnoresHangupAndStopsOnTermAfterItsHandlersAndCommit) {
  cluster_.CreateTopic("dev_login", 1);
  cluster_.CreateTopic("dev_slow", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 3; ++i) p.Send("dev_login", 0, "{}");

  Probe probe({cluster_.Bootstrap(), "g-proc", "dev_login,dev_slow", "dev_", "1", "2"});
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(Eventually([&] { return committed("g-proc", "dev_login", 1) == std::vector<int64_t>{3}; }))
      << probe.Out() << probe.Err();
  EXPECT_EQ(Probe::Count(probe.Err(), "topic_prefix: dev_, consumer_count: 1, worker_count: 2"), 1) << probe.Err();

  probe.Signal(SIGHUP);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(probe.Running());
  p.Send("dev_login", 0, "{}");
  ASSERT_TRUE(Eventually([&] { return committed("g-proc", "dev_login", 1) == std::vector<int64_t>{4}; }));
  probe.Signal(SIGHUP);

  // A stop while a handler runs: the handler finishes, its offset is committed.
  p.Send("dev_slow", 0, "{}");
  ASSERT_TRUE(Eventually([&] { return Probe::Count(probe.Out(), "slow handler started") == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  probe.Signal(SIGTERM);
  // Generous: the stop itself takes the handler's 1.5 s and the pause.
  int status = probe.Wait(60s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(WIFEXITED(status)) << status << probe.Out() << probe.Err();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(took, 1s);
  EXPECT_EQ(Probe::Count(probe.Err(), "service stop"), 1) << probe.Err();
  std::string out = probe.Out();
  // The stop waited for the handler instead of giving up on it at its time.
  EXPECT_EQ(Probe::Count(out, "handlers still running"), 0) << out;
  EXPECT_EQ(Probe::Count(out, "[INFO] [g-proc] kafka consumer stop"), 1) << out;
  EXPECT_EQ(Probe::Count(out, "[INFO] [g-proc] kafka consumer closed"), 1) << out;
  EXPECT_EQ(committed("g-proc", "dev_slow", 1), std::vector<int64_t>{1});
  EXPECT_EQ(committed("g-proc", "dev_login", 1), std::vector<int64_t>{4});
}

// A batch size above 1 without the applied-message record: the process does
// not start, with a line that says why and what to set.
TEST_F(LifecycleTest, BatchWithoutExactlyOnceIsRefusedAtStart) {
  cluster_.CreateTopic("login", 1);
  Probe probe({cluster_.Bootstrap(), "g-batch", "login", "", "1", "1"}, {"PROBE_BATCH_SIZE=256"});
  ASSERT_TRUE(probe.started());
  int status = probe.Wait(30s);
  ASSERT_TRUE(WIFEXITED(status)) << status << probe.Err();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(Probe::Count(probe.Err(), "cannot start: db.batch_size is 256, but exactly_once is off"), 1)
      << probe.Err();
  EXPECT_EQ(Probe::Count(probe.Out(), "kafka consumer"), 0) << probe.Out();

  auto ctx = kafka::NewContext();
  app::ConsumptionSettings s = settings("g-batch", {"login"}, 1, 1);
  s.BatchSize = 2;
  EXPECT_NE(app::runConsumers(ctx, s, testOptions({})).message().find("exactly_once is off"), std::string::npos);
}

TEST_F(LifecycleTest, SecondInterruptDuringThePauseChangesNothing) {
  cluster_.CreateTopic("login", 1);
  Probe probe({cluster_.Bootstrap(), "g-int", "login", "", "1", "1"});
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(Eventually([&] { return Probe::Count(probe.Out(), "kafka consumer rebalance: &{rebalance OK") == 1; }))
      << probe.Out() << probe.Err();
  auto t0 = std::chrono::steady_clock::now();
  probe.Signal(SIGINT);
  std::this_thread::sleep_for(300ms);
  probe.Signal(SIGINT);
  int status = probe.Wait(60s);
  auto took = std::chrono::steady_clock::now() - t0;
  // The second interrupt neither ends the process (it would not exit with
  // status 0) nor cuts the pause short.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(took, 1s);
  EXPECT_EQ(Probe::Count(probe.Err(), "service stop"), 1) << probe.Err();
}

// A handler still running when the members' stop time is up: the member
// gives up on it, the stop logs "service stop", and the process ends with
// status 0 without running exit's destructors under the handler (which
// uses the throughput texts and a static object of the probe, and aborts
// when it finds one destroyed). The cut-off message is not committed.
TEST_F(LifecycleTest, HandlerStillRunningAfterTheStopTimeEndsTheProcessWithoutCrash) {
  cluster_.CreateTopic("hang", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  p.Send("hang", 0, "{}");
  // The last argument sets a stop time of 1 s, far below the 30 s the handler runs.
  Probe probe({cluster_.Bootstrap(), "g-hang", "hang", "", "1", "1", "1000"});
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(Eventually([&] { return Probe::Count(probe.Out(), "hang handler started") == 1; }))
      << probe.Out() << probe.Err();
  probe.Signal(SIGTERM);
  // The wait is shorter than the handler's 30 s, so an exit within it shows that the process did
  // not wait for the handler to finish.
  int status = probe.Wait(15s);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status << probe.Out() << probe.Err();
  // The probe's abort would end it by a signal, not with a status, so the check above catches that
  // case.
  EXPECT_EQ(WEXITSTATUS(status), 0) << probe.Out() << probe.Err();
  EXPECT_EQ(Probe::Count(probe.Err(), "service stop"), 1) << probe.Err();
  EXPECT_EQ(Probe::Count(probe.Out(), "used a destroyed object"), 0) << probe.Out();
  EXPECT_EQ(Probe::Count(probe.Out(), "[ERROR] [g-hang] kafka consumer stop: 1 handlers still running"), 1)
      << probe.Out();
  EXPECT_EQ(committed("g-hang", "hang", 1), std::vector<int64_t>{kNoOffset});
}

// A TCP proxy to a server that keeps the server's side of a connection open
// after its client has gone, as a proxy (or a path through a host that died)
// may: the server sees the session alive and keeps what it holds.
class HoldingProxy {
 public:
  explicit HoldingProxy(int upstream_port) : upstream_port_(upstream_port) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HoldingProxy() {
    stop_ = true;
    thread_.join();
    for (auto& p : pairs_) {
      if (p.client >= 0) close(p.client);
      close(p.server);
    }
    close(listen_);
  }
  int port() const { return port_; }

 private:
  struct Pair {
    int client;
    int server;
  };

  void Serve() {
    char buf[16384];
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto& p : pairs_) {
        fds.push_back({p.client, static_cast<short>(p.client >= 0 ? POLLIN : 0), 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept(listen_, nullptr, nullptr);
        int u = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
        if (c >= 0 && connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs_.push_back({c, u});
        } else {
          if (c >= 0) close(c);
          close(u);
        }
        continue;  // the list changed
      }
      for (size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        if (p.client >= 0 && (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
          ssize_t n = read(p.client, buf, sizeof buf);
          if (n <= 0) {
            close(p.client);  // the client went: the server's side stays
            p.client = -1;
          } else {
            (void)!write(p.server, buf, static_cast<size_t>(n));
          }
        }
        if (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = read(p.server, buf, sizeof buf);
          if (n > 0 && p.client >= 0) (void)!write(p.client, buf, static_cast<size_t>(n));
        }
      }
    }
  }

  const int upstream_port_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Pair> pairs_;
  std::thread thread_;
};

// The stop comes while a handler's transaction waits on the server, and the
// process exits with the handler still running; between it and the server a
// proxy keeps the session alive. The transaction is rolled back before the
// exit: its row lock is free at once, not when the statement or the session
// ends.
TEST_F(LifecycleTest, TransactionOpenAtTheStopIsRolledBackBeforeTheExit) {
  testdb::MariaDB* srv = testdb::Shared();
  ASSERT_NE(srv, nullptr) << testdb::SharedError();
  ASSERT_TRUE(srv->CreateDatabase("lc").ok());
  ASSERT_TRUE(srv->AdminExec(std::vector<std::string>{"CREATE TABLE lc.t (id INT PRIMARY KEY, n BIGINT) ENGINE=InnoDB",
                                                      "INSERT INTO lc.t VALUES (1, 0)"})
                  .ok());
  auto watch = db::OpenMySQL(srv->Settings("lc", 1, 1));
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  HoldingProxy proxy(srv->port());

  cluster_.CreateTopic("tx", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  p.Send("tx", 0, "{}");
  Probe probe({cluster_.Bootstrap(), "g-tx", "tx", "", "1", "1", "1000"},
              {"PROBE_DB=127.0.0.1:" + std::to_string(proxy.port()) + ":" + srv->user() + ":lc:" + srv->pass()});
  ASSERT_TRUE(probe.started());
  auto sleeping = [&] {
    auto r = (*watch)->SelectOne("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO = 'DO SLEEP(60)'");
    return r.ok() && r->GetInt64("n") > 0;
  };
  ASSERT_TRUE(Eventually([&] { return sleeping(); })) << probe.Out() << probe.Err();

  probe.Signal(SIGTERM);
  int status = probe.Wait(20s);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status << probe.Err();
  EXPECT_EQ(WEXITSTATUS(status), 0) << probe.Err();
  const auto exited = std::chrono::steady_clock::now();
  EXPECT_EQ(Probe::Count(probe.Err(), "1 transactions still open at stop rolled back"), 1) << probe.Err();

  // Another session takes the row's lock within its 1 s bound.
  db::MySQLSettings other = srv->Settings("lc", 1, 1);
  other.lock_wait_timeout = 1;
  auto taker = db::OpenMySQL(other);
  ASSERT_TRUE(taker.ok()) << taker.status().message();
  utils::Status took;
  for (int i = 0; i < 5; ++i) {
    auto tx = db::Tx::Begin(**taker);
    ASSERT_TRUE(tx.ok()) << tx.status().message();
    auto r = tx->Exec({{"SELECT n FROM lc.t WHERE id=1 FOR UPDATE", {}}});
    took = r.status();
    if (r.ok()) break;
  }
  EXPECT_TRUE(took.ok()) << took.message();
  EXPECT_LT(std::chrono::steady_clock::now() - exited, 30s) << "the lock went only when the statement ended";
  EXPECT_FALSE(sleeping()) << "the session still runs its statement";
  auto row = (*watch)->SelectOne("SELECT n FROM lc.t WHERE id=1");
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ(row->GetInt64("n"), 0);
}

}  // namespace
