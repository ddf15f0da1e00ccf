// The service executable from start to stop: configuration from the Apollo
// server, its two databases on a private MariaDB, the account-service
// stand-in and the mock Kafka cluster.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "account_stub.h"
#include "apollo_server.h"
#include "child_process.h"
#include "manager/build_info.h"
#include "mariadb_server.h"
#include "peer_skip.h"
#include "mock_cluster.h"
#include "utils/format.h"

namespace {

using namespace std::chrono_literals;
using testkafka::Eventually;
using testproc::ChildProcess;

// Runs the built service executable as a child process and judges it from outside, by its output,
// exit status and committed Kafka offset. SetUp brings up the peers; a test then stores the text
// of document() on the configuration server and starts the child with env(), which tells it where
// that server is. The content has to be in place before the child starts, because the child reads
// its peers' ports from it. Each test uses its own consumer group name.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = account_stub::UnavailableReason(); !why.empty()) PC_SKIP_WITHOUT_PEER(why);
    db_ = testdb::Shared();
    ASSERT_NE(db_, nullptr) << testdb::SharedError();
    ASSERT_TRUE(db_->CreateDatabase("promotion").ok());
    ASSERT_TRUE(db_->CreateDatabase("main").ok());
    auto stub = account_stub::AccountStub::Start({});
    ASSERT_TRUE(stub.ok()) << stub.status().message();
    stub_ = std::move(stub).value();
    std::string error;
    ASSERT_TRUE(apollo_.Start(&error)) << error;
    char tmpl[] = "/tmp/pc-service-XXXXXX";
    // mkdtemp fills in the six X in place, so the template has to be a writable array; dir_ copies
    // the name before the array goes out of scope.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    // dir_ is still empty when SetUp skipped or failed early, since TearDown runs in that case
    // too. With the error code overload a failed removal does not throw.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string document(const std::string& group) const {
    std::string doc = utils::Sprintf(
        "loglevel: 0\ntopic_prefix: \"\"\nconsumer_count: 1\nworker_count: 2\n"
        "kafka:\n  brokers: [\"%s\"]\n  groupid: %s\n  topic: [login]\n"
        "hulvo:\n  ip: 127.0.0.1\n  port: %d\n  appid: \"1001\"\n  authkey: secret\n",
        cluster_.Bootstrap(), group, stub_->port());
    // Both sections point at the same server and differ in the schema: "db" gets promotion,
    // "maindb" gets main.
    for (const char* key : {"db", "maindb"}) {
      doc += utils::Sprintf("%s:\n  host: 127.0.0.1\n  port: \"%d\"\n  dbname: %s\n  user: %s\n  pass: \"%s\"\n"
                            "  charset: utf8mb4\n  max_idle: 2\n  max_conn: 4\n",
                            key, db_->port(), std::string(key) == "db" ? "promotion" : "main", db_->user(),
                            db_->pass());
    }
    return doc;
  }
  // The namespace named here must be the name the tests pass to SetContent, config.yaml.
  std::vector<std::string> env() const {
    return {"tesmar_appid=app", "tesmar_cluster=default", "tesmar_ip=" + apollo_.address(),
            "tesmar_namespaces=config.yaml", "tesmar_onenamespacemode=1", "tesmar_tagname=yaml"};
  }
  // A committed offset is the position of the next message to read, so it equals the number of
  // messages handled: 1 after the first, 2 after the second. The topic has one partition, hence
  // the single entry.
  int64_t committed(const std::string& group) {
    return testkafka::CommittedOffsets(cluster_.Bootstrap(), group, "login", 1)[0];
  }

  testdb::MariaDB* db_ = nullptr;
  std::unique_ptr<account_stub::AccountStub> stub_;
  apollo::Server apollo_;
  testkafka::MockCluster cluster_;
  std::string dir_;
};

TEST_F(ServiceTest, BannerConsumptionHangupIgnoredTermStopsWithStatusZero) {
  cluster_.CreateTopic("login", 1);
  apollo_.SetContent("config.yaml", document("g-service"));
  // The first message is sent before the service exists, so the wait for offset 1 also requires a
  // group without a commit to begin at the start of the partition.
  testkafka::Producer p(cluster_.Bootstrap());
  // A login without a user id: handled and committed, nothing written.
  p.Send("login", 0, "{}");

  ChildProcess service(SERVICE_PATH, {}, env(), dir_);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(Eventually([&] { return committed("g-service") == 1; }, 30s)) << service.Out() << service.Err();
  EXPECT_TRUE(service.Out().starts_with(manager::GetBuildInfo() + "\n")) << service.Out();
  EXPECT_EQ(ChildProcess::Count(service.Err(), "topic_prefix: , consumer_count: 1, worker_count: 2"), 1)
      << service.Err();

  service.Signal(SIGHUP);
  // The default action of SIGHUP ends a process. The pause gives the signal time to act before the
  // child is checked, and the second message shows that it still consumes rather than merely
  // exists.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(service.Running()) << service.Err();
  p.Send("login", 0, "{}");
  ASSERT_TRUE(Eventually([&] { return committed("g-service") == 2; }, 10s));

  auto t0 = std::chrono::steady_clock::now();
  service.Signal(SIGTERM);
  int status = service.Wait(20s);
  auto took = std::chrono::steady_clock::now() - t0;
  // WIFEXITED is false for a process ended by a signal, so this demands that the service handles
  // SIGTERM and exits by itself.
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status << service.Out() << service.Err();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(took, 1s);
  EXPECT_EQ(ChildProcess::Count(service.Err(), "service stop"), 1) << service.Err();
  EXPECT_EQ(ChildProcess::Count(service.Out(), "[INFO] [g-service] kafka consumer closed"), 1) << service.Out();
  // Stopping must neither lose the commit nor move it past the two messages sent.
  EXPECT_EQ(committed("g-service"), 2);
}

TEST_F(ServiceTest, ConfigurationWithoutKafkaSectionEndsWithFailure) {
  // The section is cut from "kafka:" up to "hulvo:", which relies on the order in which document()
  // writes them. The rest stays intact, so the missing section is what the service has to report.
  std::string doc = document("g-nokafka");
  auto at = doc.find("kafka:");
  auto end = doc.find("hulvo:");
  doc.erase(at, end - at);
  apollo_.SetContent("config.yaml", doc);
  ChildProcess service(SERVICE_PATH, {}, env(), dir_);
  ASSERT_TRUE(service.started());
  int status = service.Wait(20s);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status << service.Err();
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(service.Err().find("the configuration has no kafka section"), std::string::npos) << service.Err();
}

}  // namespace
