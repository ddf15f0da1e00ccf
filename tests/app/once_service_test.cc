// The service executable with exactly_once: killed with SIGKILL in the middle
// of a stream of increments and started again, it counts every increment
// once; it refuses to start without the record table.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "account_stub.h"
#include "apollo_server.h"
#include "child_process.h"
#include "db/database.h"
#include "mariadb_server.h"
#include "mock_cluster.h"
#include "once_produce.h"
#include "utils/format.h"
#include "schema_file.h"

namespace {

using namespace std::chrono_literals;
using testkafka::Eventually;
using testproc::ChildProcess;

using testschema::SchemaStatements;

class OnceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves the rest of SetUp undone and the test body unrun, but TearDown still
    // runs; that is why it checks dir_ for being empty.
    if (std::string why = account_stub::UnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    db_ = testdb::Shared();
    ASSERT_NE(db_, nullptr) << testdb::SharedError();
    ASSERT_TRUE(db_->CreateDatabase("promotion").ok());
    ASSERT_TRUE(db_->CreateDatabase("main").ok());
    utils::Status st = db_->AdminExec(SchemaStatements());
    ASSERT_TRUE(st.ok()) << st.message();
    auto stub = account_stub::AccountStub::Start({});
    ASSERT_TRUE(stub.ok()) << stub.status().message();
    stub_ = std::move(stub).value();
    std::string error;
    ASSERT_TRUE(apollo_.Start(&error)) << error;
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pc-once-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto h = db::OpenMySQL(db_->Settings("promotion"));
    ASSERT_TRUE(h.ok()) << h.status().message();
    handle_ = *h;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // batch_size above 1 runs the batch path (db.batch_size).
  std::string document(const std::string& group, bool exactly_once, int batch_size = 1) const {
    std::string doc = utils::Sprintf(
        "loglevel: 0\ntopic_prefix: \"\"\nconsumer_count: 1\nworker_count: 4\nexactly_once: %s\n"
        "kafka:\n  brokers: [\"%s\"]\n  groupid: %s\n  topic: [promotion]\n"
        "hulvo:\n  ip: 127.0.0.1\n  port: %d\n  appid: \"1001\"\n  authkey: secret\n",
        exactly_once ? "true" : "false", cluster_.Bootstrap(), group, stub_->port());
    for (const char* key : {"db", "maindb"}) {
      doc += utils::Sprintf("%s:\n  host: 127.0.0.1\n  port: \"%d\"\n  dbname: %s\n  user: %s\n  pass: \"%s\"\n"
                            "  charset: utf8mb4\n  max_idle: 4\n  max_conn: 8\n",
                            key, db_->port(), std::string(key) == "db" ? "promotion" : "main", db_->user(),
                            db_->pass());
      if (std::string(key) == "db" && batch_size > 1) doc += utils::Sprintf("  batch_size: %d\n", batch_size);
    }
    return doc;
  }
  std::vector<std::string> env() const {
    return {"tesmar_appid=app", "tesmar_cluster=default", "tesmar_ip=" + apollo_.address(),
            "tesmar_namespaces=config.yaml", "tesmar_onenamespacemode=1", "tesmar_tagname=yaml"};
  }
  int64_t Query(const std::string& sql) {
    auto row = handle_->SelectOne(sql);
    return row.ok() ? row->GetInt64("n") : -1;
  }

  testdb::MariaDB* db_ = nullptr;
  std::shared_ptr<db::Database> handle_;
  std::unique_ptr<account_stub::AccountStub> stub_;
  apollo::Server apollo_;
  testkafka::MockCluster cluster_;
  std::string dir_;
};

// Killed mid-stream and started again: the messages handled since the last
// commit come once more. With the record they count once, message by
// message and in batches (whose transactions the kill cuts too); without it
// they count again (printed, for the figures, when PC_ONCE_FIGURES is set).
TEST_F(OnceServiceTest, KilledMidStreamAndRestartedCountsEachIncrementOnce) {
  constexpr int kPartitions = 2;
  constexpr int kMessages = 6000;
  struct Run {
    bool on;
    int batch_size;
  };
  std::vector<Run> runs{{true, 1}, {true, 64}};
  if (std::getenv("PC_ONCE_FIGURES") != nullptr) runs.insert(runs.begin(), Run{false, 1});
  cluster_.CreateTopic("promotion", kPartitions);
  oncetest::ProduceIncrements(cluster_.Bootstrap(), "promotion", kPartitions, kMessages);
  for (const auto [on, batch_size] : runs) {
    SCOPED_TRACE(utils::Sprintf("exactly_once %s, batch_size %d", on ? "on" : "off", batch_size));
    ASSERT_TRUE(db_->AdminExec({"DELETE FROM promotion.users", "DELETE FROM promotion.consumer_applied",
                                "INSERT INTO promotion.users (id) VALUES (2001), (2002)"})
                    .ok());
    const std::string group = utils::Sprintf("g-kill-%s-%d", on ? "on" : "off", batch_size);
    apollo_.SetContent("config.yaml", document(group, on, batch_size));
    const std::string sum = "SELECT SUM(ad) AS n FROM promotion.users";
    {
      ChildProcess service(SERVICE_PATH, {}, env(), dir_);
      ASSERT_TRUE(service.started());
      ASSERT_TRUE(Eventually([&] { return Query(sum) >= kMessages / 3; }, 60s)) << service.Out() << service.Err();
      service.Signal(SIGKILL);
      ASSERT_NE(service.Wait(10s), -1);
    }
    // The next process joins once the group has given the killed member up
    // (its session time-out, 30 s).
    ChildProcess service(SERVICE_PATH, {}, env(), dir_);
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(Eventually(
        [&] {
          auto c = testkafka::CommittedOffsets(cluster_.Bootstrap(), group, "promotion", kPartitions);
          return c == std::vector<int64_t>(kPartitions, kMessages / kPartitions);
        },
        120s))
        << service.Out() << service.Err();
    if (batch_size > 1) {
      EXPECT_NE(service.Err().find(utils::Sprintf("batch: up to %d messages", batch_size)), std::string::npos)
          << "the service did not take the batch path: " << service.Err();
    }
    const int64_t total = Query(sum);
    std::cout << "kill -9, exactly_once " << (on ? "on" : "off") << ", batch_size " << batch_size
              << ": produced " << kMessages
              << ", counted " << total << ", lost " << std::max<int64_t>(0, kMessages - total) << ", doubled "
              << std::max<int64_t>(0, total - kMessages) << ", records left "
              << Query("SELECT COUNT(*) AS n FROM promotion.consumer_applied") << std::endl;
    if (on) {
      EXPECT_EQ(total, kMessages) << service.Err();
      // The pruner follows the commits on a thread of its own, so the last
      // commit's records go a moment after the offsets show it: far fewer
      // records than messages once it has caught up.
      const std::string records = "SELECT COUNT(*) AS n FROM promotion.consumer_applied";
      EXPECT_TRUE(Eventually([&] { return Query(records) < kMessages / 2; }, 30s)) << Query(records);
    } else {
      EXPECT_GE(total, kMessages);
      EXPECT_EQ(Query("SELECT COUNT(*) AS n FROM promotion.consumer_applied"), 0);
    }
    service.Signal(SIGTERM);
    EXPECT_NE(service.Wait(20s), -1);
  }
}

TEST_F(OnceServiceTest, WithoutTheRecordTableDoesNotStart) {
  // SetUp has already applied the schema, so the table is taken away again just before the start.
  ASSERT_TRUE(db_->AdminExec("DROP TABLE promotion.consumer_applied").ok());
  cluster_.CreateTopic("promotion", 1);
  apollo_.SetContent("config.yaml", document("g-notable", true));
  ChildProcess service(SERVICE_PATH, {}, env(), dir_);
  ASSERT_TRUE(service.started());
  // A service that started in spite of the missing table would keep running, and the wait would
  // end with -1.
  int status = service.Wait(20s);
  // WIFEXITED tells an orderly exit from death by a signal, so a crash does not pass as a refusal;
  // the exit code read below has meaning only after this check.
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status << service.Err();
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(service.Err().find("promotion.consumer_applied is not usable"), std::string::npos) << service.Err();
  EXPECT_NE(service.Err().find("deploy/schema.sql"), std::string::npos) << service.Err();
}

}  // namespace
