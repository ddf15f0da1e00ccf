// The service executable's metrics and health endpoint, scraped with libcurl
// while the service consumes from the mock cluster, with its two databases
// on a private MariaDB and the account-service stand-in: the counters follow
// the messages produced, the outcome labels say how each ended, the lag
// comes down to 0, and readiness follows the database.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "account_stub.h"
#include "apollo_server.h"
#include "child_process.h"
#include "manager/build_info.h"
#include "mariadb_server.h"
#include "mock_cluster.h"
#include "peer_skip.h"
#include "utils/format.h"

namespace {

using namespace std::chrono_literals;
using testproc::ChildProcess;

struct Response {
  long status = 0;  // 0: no answer
  std::string body;
};

Response Get(const std::string& url) {
  Response r;
  CURL* c = curl_easy_init();
  if (c == nullptr) return r;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  return r;
}

// One sample of the text format: name, labels, value.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// The samples of a scrape. Labels are read into a map, so their order in the
// text does not matter; comments and blank lines are skipped. A line that
// does not read is a failure of the test.
std::vector<Sample> ParseText(const std::string& text) {
  std::vector<Sample> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    Sample s;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') s.name.push_back(line[i++]);
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::string key;
        while (i < line.size() && line[i] != '=') key.push_back(line[i++]);
        if (i + 1 >= line.size() || line[i + 1] != '"') {
          ADD_FAILURE() << "unreadable labels: " << line;
          return out;
        }
        i += 2;
        std::string value;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value.push_back(line[i] == 'n' ? '\n' : line[i]);
          } else {
            value.push_back(line[i]);
          }
          ++i;
        }
        ++i;  // the closing quote
        if (i < line.size() && line[i] == ',') ++i;
        s.labels[key] = value;
      }
      ++i;  // '}'
    }
    if (i >= line.size() || line[i] != ' ') {
      ADD_FAILURE() << "no value: " << line;
      return out;
    }
    const std::string v = line.substr(i + 1);
    s.value = v == "+Inf" ? HUGE_VAL : v == "-Inf" ? -HUGE_VAL : std::stod(v);
    out.push_back(std::move(s));
  }
  return out;
}

// The value of the one sample of `name` whose labels include `labels`.
std::optional<double> Value(const std::vector<Sample>& samples, const std::string& name,
                            const std::map<std::string, std::string>& labels = {}) {
  std::optional<double> found;
  for (const Sample& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    for (const auto& [k, v] : labels) {
      auto it = s.labels.find(k);
      if (it == s.labels.end() || it->second != v) match = false;
    }
    if (!match) continue;
    if (found) {
      ADD_FAILURE() << "more than one sample of " << name;
      return std::nullopt;
    }
    found = s.value;
  }
  return found;
}

bool Within(std::chrono::milliseconds timeout, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

class EndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    if (std::string why = account_stub::UnavailableReason(); !why.empty()) PC_SKIP_WITHOUT_PEER(why);
    db_ = testdb::Shared();
    ASSERT_NE(db_, nullptr) << testdb::SharedError();
    ASSERT_TRUE(db_->CreateDatabase("promotion").ok());
    ASSERT_TRUE(db_->CreateDatabase("main").ok());
    // What a login of a user without a row reads and writes before it asks
    // the account service.
    ASSERT_TRUE(db_->AdminExec(std::vector<std::string>{"CREATE TABLE IF NOT EXISTS promotion.users (id BIGINT UNSIGNED NOT NULL PRIMARY KEY,"
                                " appid BIGINT UNSIGNED NOT NULL DEFAULT 0, channelid BIGINT UNSIGNED NOT NULL DEFAULT 0,"
                                " productid BIGINT NOT NULL DEFAULT 0, platform BIGINT NOT NULL DEFAULT 0,"
                                " lastlogintime VARCHAR(32) NOT NULL DEFAULT '', ad_today BIGINT NOT NULL DEFAULT 0,"
                                " share_today BIGINT NOT NULL DEFAULT 0, onlinetime_today BIGINT NOT NULL DEFAULT 0)",
                                "CREATE TABLE IF NOT EXISTS main.apps (app_id BIGINT UNSIGNED NOT NULL,"
                                " channel_id BIGINT UNSIGNED NOT NULL, product_id VARCHAR(32) NULL,"
                                " platform_id VARCHAR(32) NULL, PRIMARY KEY (app_id, channel_id))"})
                    .ok());
    auto stub = account_stub::AccountStub::Start({});
    ASSERT_TRUE(stub.ok()) << stub.status().message();
    stub_ = std::move(stub).value();
    std::string error;
    ASSERT_TRUE(apollo_.Start(&error)) << error;
    char tmpl[] = "/tmp/pc-metrics-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    if (db_ != nullptr) db_->Thaw();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The service's document with the endpoint at `listen`; the client's
  // statistics come every half second and the database waits are short, so
  // that lag and readiness follow quickly.
  std::string document(const std::string& group, const std::string& listen) const {
    std::string doc = utils::Sprintf(
        "loglevel: 0\ntopic_prefix: \"\"\nconsumer_count: 1\nworker_count: 2\n"
        "metrics:\n  listen: \"%s\"\n"
        "kafka:\n  brokers: [\"%s\"]\n  groupid: %s\n  topic: [login, unhandled]\n"
        "  properties:\n    statistics.interval.ms: \"500\"\n"
        "hulvo:\n  ip: 127.0.0.1\n  port: %d\n  appid: \"1001\"\n  authkey: secret\n",
        listen, cluster_.Bootstrap(), group, stub_->port());
    for (const char* key : {"db", "maindb"}) {
      doc += utils::Sprintf("%s:\n  host: 127.0.0.1\n  port: \"%d\"\n  dbname: %s\n  user: %s\n  pass: \"%s\"\n"
                            "  charset: utf8mb4\n  max_idle: 2\n  max_conn: 4\n  connect_timeout: 2\n"
                            "  read_timeout: 2\n  write_timeout: 2\n",
                            key, db_->port(), std::string(key) == "db" ? "promotion" : "main", db_->user(),
                            db_->pass());
    }
    return doc;
  }
  std::vector<std::string> env() const {
    return {"tesmar_appid=app", "tesmar_cluster=default", "tesmar_ip=" + apollo_.address(),
            "tesmar_namespaces=config.yaml", "tesmar_onenamespacemode=1", "tesmar_tagname=yaml"};
  }

  // The endpoint's base URL once the service has logged where it listens.
  std::string waitForEndpoint(const ChildProcess& service) {
    static const std::regex line("metrics: serving /metrics, /healthz and /readyz on ([0-9.]+):([0-9]+)");
    std::string base;
    Within(20s, [&] {
      std::smatch m;
      const std::string err = service.Err();
      if (!std::regex_search(err, m, line)) return false;
      base = "http://" + m[1].str() + ":" + m[2].str();
      return true;
    });
    return base;
  }

  testdb::MariaDB* db_ = nullptr;
  std::unique_ptr<account_stub::AccountStub> stub_;
  apollo::Server apollo_;
  testkafka::MockCluster cluster_;
  std::string dir_;
};

TEST_F(EndpointTest, CountersFollowTheMessagesAndReadinessTheDatabase) {
  // Partition 1 of login stays empty until the database stalls.
  cluster_.CreateTopic("login", 2);
  cluster_.CreateTopic("unhandled", 1);
  apollo_.SetContent("config.yaml", document("g-metrics", "127.0.0.1:0"));
  ChildProcess service(SERVICE_PATH, {}, env(), dir_);
  ASSERT_TRUE(service.started());
  const std::string base = waitForEndpoint(service);
  ASSERT_FALSE(base.empty()) << service.Err();

  Response health = Get(base + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  // Assigned, both databases and the account service answered (the
  // pingers ask them while nothing comes).
  ASSERT_TRUE(Within(20s, [&] { return Get(base + "/readyz").status == 200; }))
      << Get(base + "/readyz").body << service.Err();

  std::vector<Sample> s;
  auto scrape = [&] {
    Response r = Get(base + "/metrics");
    if (r.status != 200) return false;
    s = ParseText(r.body);
    return true;
  };
  // Before any message: what a panel or an alert reads is there at 0 (the
  // first errors of an outage must show in rate()), the partitions held,
  // the lag of a partition never committed (from its low watermark), every
  // peer up, and the process itself.
  ASSERT_TRUE(Within(20s, [&] {
    return scrape() && Value(s, "promotion_consumer_lag", {{"topic", "login"}, {"partition", "1"}}) == 0 &&
           Value(s, "promotion_consumer_peer_up", {{"peer", "config_centre"}}) == 1;
  })) << Get(base + "/metrics").body;
  const std::string errors = "promotion_consumer_db_errors_total";
  for (const char* name : {"db", "maindb"}) {
    for (const char* code : {"2002", "2013", "1205", "1213", "1062", "connect"}) {
      EXPECT_EQ(Value(s, errors, {{"db", name}, {"code", code}}), 0) << name << " " << code;
    }
  }
  for (const char* method : {"UserInfoNoLoginData", "GetEffortEx"}) {
    for (const char* outcome : {"ok", "unavailable", "unknown_outcome", "error"}) {
      EXPECT_EQ(Value(s, "promotion_consumer_account_calls_total", {{"method", method}, {"outcome", outcome}}), 0)
          << method << " " << outcome;
    }
    EXPECT_EQ(Value(s, "promotion_consumer_account_call_seconds_count", {{"method", method}}), 0) << method;
  }
  for (const char* topic : {"login", "unhandled"}) {
    for (const char* reason : {"unavailable", "aborted", "unknown_outcome"}) {
      EXPECT_EQ(Value(s, "promotion_consumer_retries_total", {{"topic", topic}, {"reason", reason}}), 0);
    }
  }
  EXPECT_EQ(Value(s, "promotion_consumer_kafka_errors_total", {{"code", "_TRANSPORT"}}), 0);
  EXPECT_GE(Value(s, "promotion_consumer_rebalances_total", {{"kind", "assigned"}}).value_or(0), 1);
  EXPECT_EQ(Value(s, "promotion_consumer_rebalances_total", {{"kind", "lost"}}), 0);
  EXPECT_EQ(Value(s, "promotion_consumer_assigned_partitions", {{"topic", "login"}}), 2);
  EXPECT_EQ(Value(s, "promotion_consumer_assigned_partitions", {{"topic", "unhandled"}}), 1);
  EXPECT_EQ(Value(s, "promotion_consumer_last_commit_timestamp_seconds", {{"topic", "login"}, {"partition", "1"}}), 0);
  for (const char* peer : {"db", "maindb", "account_service", "config_centre"}) {
    EXPECT_EQ(Value(s, "promotion_consumer_peer_up", {{"peer", peer}}), 1) << peer;
    EXPECT_LT(Value(s, "promotion_consumer_peer_last_answer_age_seconds", {{"peer", peer}}).value_or(1e9), 120) << peer;
  }
  EXPECT_EQ(Value(s, "promotion_consumer_ready"), 1);
  EXPECT_EQ(Value(s, "promotion_consumer_healthy"), 1);
  EXPECT_GT(Value(s, "process_resident_memory_bytes").value_or(0), 0);
  EXPECT_GT(Value(s, "process_open_fds").value_or(0), 0);
  EXPECT_GT(Value(s, "process_start_time_seconds").value_or(0), static_cast<double>(time(nullptr)) - 600);
  // Buckets past the time-outs.
  EXPECT_EQ(Value(s, "promotion_consumer_handler_seconds_bucket", {{"topic", "login"}, {"le", "60"}}), 0);
  EXPECT_TRUE(Value(s, "promotion_consumer_db_statement_seconds_bucket", {{"db", "db"}, {"le", "30"}}).has_value());

  testkafka::Producer p(cluster_.Bootstrap());
  // Applied: a login without a user id is handled and marked, nothing to write.
  for (int i = 0; i < 3; ++i) p.Send("login", 0, "{}");
  // Skipped: a value that does not decode (bad input, given up).
  for (int i = 0; i < 2; ++i) p.Send("login", 0, "not json");
  // Failed: a login of a user without a row while the account service
  // answers its user lookup with an error of its own (not bad input, not
  // retried).
  ASSERT_TRUE(stub_->SetErrorReply("UserInfoNoLoginData", "lookup broken").ok());
  p.Send("login", 0, R"({"userid":"77","time":"2024-05-01 10:00:00","app_id":"1","channel_id":"1"})");
  // A message passed over is committed with the next one marked: one more
  // applied login behind it lets the position reach the end.
  p.Send("login", 0, "{}");
  // Skipped: a topic the service subscribes to and no handler takes.
  p.Send("unhandled", 0, "{}");

  const std::string messages = "promotion_consumer_messages_total";
  ASSERT_TRUE(Within(20s, [&] {
    return scrape() && Value(s, messages, {{"topic", "login"}, {"outcome", "applied"}}) == 4 &&
           Value(s, messages, {{"topic", "login"}, {"outcome", "skipped"}}) == 2 &&
           Value(s, messages, {{"topic", "login"}, {"outcome", "failed"}}) == 1 &&
           Value(s, messages, {{"topic", "unhandled"}, {"outcome", "skipped"}}) == 1;
  })) << Get(base + "/metrics").body;
  EXPECT_EQ(Value(s, messages, {{"topic", "login"}, {"outcome", "duplicate"}}), 0);
  EXPECT_EQ(Value(s, "promotion_consumer_retries_total", {{"topic", "login"}, {"reason", "unavailable"}}), 0);
  EXPECT_EQ(Value(s, "promotion_consumer_handler_seconds_count", {{"topic", "login"}}), 7);

  // Every login is committed, and the lag of the partition comes down to 0.
  ASSERT_TRUE(Within(20s, [&] {
    return scrape() && Value(s, "promotion_consumer_committed_offset", {{"topic", "login"}, {"partition", "0"}}) == 7 &&
           Value(s, "promotion_consumer_lag", {{"topic", "login"}, {"partition", "0"}}) == 0;
  })) << Get(base + "/metrics").body;

  EXPECT_GT(Value(s, "promotion_consumer_last_commit_timestamp_seconds", {{"topic", "login"}, {"partition", "0"}})
                .value_or(0),
            static_cast<double>(time(nullptr)) - 600);

  // The stamps of the build (the time is left out: the two programs may be
  // linked a moment apart; its form is checked).
  EXPECT_EQ(Value(s, "promotion_consumer_build_info",
                  {{"version", manager::VERSION}, {"commit", manager::GITHASH}, {"toolchain", manager::TOOLCHAIN}}),
            1);
  for (const Sample& b : s) {
    if (b.name != "promotion_consumer_build_info") continue;
    EXPECT_TRUE(std::regex_match(b.labels.at("build_time"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << b.labels.at("build_time");
    EXPECT_FALSE(b.labels.at("version").empty());
  }
  for (const char* name : {"db", "maindb"}) {
    EXPECT_GE(Value(s, "promotion_consumer_db_statement_seconds_count", {{"db", name}}).value_or(0), 1) << name;
    EXPECT_TRUE(Value(s, "promotion_consumer_db_connections", {{"db", name}, {"state", "idle"}}).has_value()) << name;
    EXPECT_TRUE(Value(s, "promotion_consumer_db_connections", {{"db", name}, {"state", "in_use"}}).has_value())
        << name;
  }
  EXPECT_GE(Value(s, "promotion_consumer_account_calls_total", {{"method", "Test"}, {"outcome", "ok"}}).value_or(0), 1);
  EXPECT_EQ(Value(s, "promotion_consumer_config_reloads_total", {{"outcome", "failed"}}), 0);

  // The database stops answering: not ready, naming it; ready again once it
  // answers.
  db_->Freeze();
  // Logins that read the database wait in their partition, which has never
  // been committed: its lag runs from the low watermark, and its last
  // commit is none.
  for (int i = 0; i < 3; ++i) {
    p.Send("login", 1, R"({"userid":"78","time":"2024-05-01 10:00:00","app_id":"1","channel_id":"1"})");
  }
  EXPECT_TRUE(Within(20s, [&] {
    return scrape() && Value(s, "promotion_consumer_lag", {{"topic", "login"}, {"partition", "1"}}) == 3;
  })) << Get(base + "/metrics").body;
  EXPECT_EQ(Value(s, "promotion_consumer_last_commit_timestamp_seconds", {{"topic", "login"}, {"partition", "1"}}), 0);
  Response ready;
  EXPECT_TRUE(Within(20s, [&] {
    // The two handles' last answers are apart by up to a ping's second.
    ready = Get(base + "/readyz");
    return ready.status == 503 && ready.body.find("database maindb") != std::string::npos &&
           ready.body.find("database db ") != std::string::npos;
  })) << ready.status << " " << ready.body;
  EXPECT_NE(ready.body.find("database db has not answered"), std::string::npos) << ready.body;
  EXPECT_NE(ready.body.find("database maindb has not answered"), std::string::npos) << ready.body;
  EXPECT_EQ(Get(base + "/healthz").status, 200);
  EXPECT_TRUE(Within(20s, [&] {
    return scrape() && Value(s, "promotion_consumer_peer_up", {{"peer", "db"}}) == 0 &&
           Value(s, "promotion_consumer_peer_up", {{"peer", "maindb"}}) == 0;
  })) << Get(base + "/metrics").body;
  EXPECT_GE(Value(s, "promotion_consumer_peer_last_answer_age_seconds", {{"peer", "db"}}).value_or(0), 5);
  EXPECT_EQ(Value(s, "promotion_consumer_peer_up", {{"peer", "account_service"}}), 1);
  EXPECT_EQ(Value(s, "promotion_consumer_ready"), 0);
  db_->Thaw();
  EXPECT_TRUE(Within(20s, [&] { return Get(base + "/readyz").status == 200; })) << Get(base + "/readyz").body;
  // The waiting logins go through (the account service refuses the unknown
  // user: failed, passed over), an applied login behind them lets the
  // position move, and the partition's first commit comes.
  p.Send("login", 1, "{}");
  EXPECT_TRUE(Within(20s, [&] {
    return scrape() && Value(s, "promotion_consumer_lag", {{"topic", "login"}, {"partition", "1"}}) == 0 &&
           Value(s, "promotion_consumer_last_commit_timestamp_seconds", {{"topic", "login"}, {"partition", "1"}})
                   .value_or(0) > 0;
  })) << Get(base + "/metrics").body;
  EXPECT_EQ(Value(s, "promotion_consumer_peer_up", {{"peer", "db"}}), 1);

  // A taken reload is counted.
  apollo_.SetContent("config.yaml", document("g-metrics", "127.0.0.1:0") + "sls:\n  name: x\n");
  EXPECT_TRUE(Within(20s, [&] {
    return scrape() && Value(s, "promotion_consumer_config_reloads_total", {{"outcome", "applied"}}) >= 1;
  })) << Get(base + "/metrics").body;

  service.Signal(SIGTERM);
  int status = service.Wait(20s);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status << service.Err();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The listener has gone with the service.
  EXPECT_EQ(Get(base + "/healthz").status, 0);
}

// A scrape of the running service as Prometheus' own linter reads it: names,
// types, help texts, units and counters' suffixes. The scrape is taken once
// every family has series (messages counted, partitions committed). Then the
// broker goes down, and the client's errors are counted.
TEST_F(EndpointTest, AScrapePassesPromtoolCheckMetrics) {
  const char* promtool = "/usr/bin/promtool";
  if (access(promtool, X_OK) != 0) PC_SKIP_WITHOUT_PEER("promtool not found (Debian package prometheus)");
  cluster_.CreateTopic("login", 2);
  cluster_.CreateTopic("unhandled", 1);
  apollo_.SetContent("config.yaml", document("g-metrics-lint", "127.0.0.1:0"));
  ChildProcess service(SERVICE_PATH, {}, env(), dir_);
  ASSERT_TRUE(service.started());
  const std::string base = waitForEndpoint(service);
  ASSERT_FALSE(base.empty()) << service.Err();
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 3; ++i) p.Send("login", 0, "{}");
  Response r;
  ASSERT_TRUE(Within(20s, [&] {
    r = Get(base + "/metrics");
    const std::vector<Sample> s = ParseText(r.body);
    return r.status == 200 && Value(s, "promotion_consumer_committed_offset", {{"topic", "login"}, {"partition", "0"}}) == 3;
  })) << r.body;
  const std::string file = dir_ + "/scrape.txt";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(r.body.data(), 1, r.body.size(), f);
    std::fclose(f);
  }
  std::string out;
  const std::string cmd = std::string(promtool) + " check metrics < " + file + " 2>&1";
  std::FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out, "") << out;
  size_t samples = 0;
  for (const Sample& x : ParseText(r.body)) samples += x.name.empty() ? 0 : 1;
  std::printf("scrape: %zu samples, promtool check metrics: %s\n", samples, out.empty() ? "(no findings)" : out.c_str());

  // The broker goes away: the client's errors are counted by their code.
  cluster_.SetBrokerDown(1);
  double errors = 0;
  EXPECT_TRUE(Within(30s, [&] {
    r = Get(base + "/metrics");
    errors = 0;
    for (const Sample& x : ParseText(r.body)) {
      if (x.name == "promotion_consumer_kafka_errors_total") errors += x.value;
    }
    return errors >= 1;
  })) << r.body << service.Out();
  cluster_.SetBrokerUp(1);
  service.Signal(SIGTERM);
  EXPECT_NE(service.Wait(20s), -1);
}

TEST_F(EndpointTest, AnAddressInUseEndsStartUpWithALine) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  cluster_.CreateTopic("login", 1);
  apollo_.SetContent("config.yaml", document("g-metrics-taken", listen));
  ChildProcess service(SERVICE_PATH, {}, env(), dir_);
  ASSERT_TRUE(service.started());
  int status = service.Wait(20s);
  close(fd);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status << service.Err();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(service.Err().find("metrics: cannot listen on " + listen), std::string::npos) << service.Err();
}

}  // namespace
