// The service under the sandbox of deploy/promotion-consumer.service: its
// system-call filter, address families, write-execute ban, empty capability
// set and umask, applied by unit-sandbox as systemd applies them (systemd is
// not the init process where the tests run). The service must start, become
// ready, consume and commit, and stop with status 0; and the sandbox must
// refuse what the unit forbids, so that the first part does not pass for a
// sandbox that was never there.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "account_stub.h"
#include "apollo_server.h"
#include "child_process.h"
#include "mariadb_server.h"
#include "mock_cluster.h"
#include "peer_skip.h"
#include "utils/format.h"

namespace {

using namespace std::chrono_literals;
using testproc::ChildProcess;

// Returns whatever body arrived, even from a transfer that failed part-way, so callers judge by
// status: it stays 0 unless curl completed the transfer, and otherwise holds the HTTP code. A
// refused connection thus reads as 0, which lets the polling below simply try again.
std::string Get(const std::string& url, long* status) {
  std::string body;
  *status = 0;
  CURL* c = curl_easy_init();
  if (c == nullptr) return body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic
  // and would otherwise be passed the closure object. Returning anything but size * n makes curl
  // abort the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(c);
  return body;
}

// Polls about every 100 ms. The last call after the deadline catches a condition that came true
// during the final sleep, and means cond runs at least once even with a zero timeout. A slow cond
// can overrun the limit: one Get may take 5 s by itself.
bool Within(std::chrono::milliseconds timeout, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// Why the sandbox cannot be built here, or empty.
std::string SandboxMissing() {
  if (geteuid() != 0) return "needs root to drop the capability bounding set";
  // unit-sandbox runs this tool to expand the @groups of SystemCallFilter= and exits with 125 when
  // it fails.
  if (system("systemd-analyze --version >/dev/null 2>&1") != 0) return "systemd-analyze not found (Debian package systemd)";
  return {};
}

// Compares the whole probe output, so the order of the lines matters as well. The two "ok" lines
// show that the filters do not refuse everything, and the differing errors tell the address-family
// filter (EAFNOSUPPORT) from the refusals with EPERM.
TEST(SandboxTest, TheSandboxRefusesWhatTheUnitForbids) {
  if (std::string why = SandboxMissing(); !why.empty()) PC_SKIP_WITHOUT_PEER(why);
  ChildProcess probe(SANDBOX_PATH, {UNIT_PATH, "--probe"}, {}, "/tmp");
  ASSERT_TRUE(probe.started());
  const int status = probe.Wait(60s);
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << probe.Err();
  EXPECT_EQ(probe.Out(),
            "socket AF_INET: ok\n"
            "socket AF_NETLINK: EAFNOSUPPORT\n"
            "setpriority: EPERM\n"
            "setuid: EPERM\n"
            "mmap write+exec: EPERM\n"
            "getrlimit: ok\n")
      << probe.Err();
}

TEST(SandboxTest, TheServiceStartsConsumesAndStopsUnderTheUnitsSandbox) {
  if (std::string why = SandboxMissing(); !why.empty()) PC_SKIP_WITHOUT_PEER(why);
  if (std::string why = account_stub::UnavailableReason(); !why.empty()) PC_SKIP_WITHOUT_PEER(why);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testdb::MariaDB* db = testdb::Shared();
  ASSERT_NE(db, nullptr) << testdb::SharedError();
  ASSERT_TRUE(db->CreateDatabase("promotion").ok());
  ASSERT_TRUE(db->CreateDatabase("main").ok());
  auto stub = account_stub::AccountStub::Start({});
  ASSERT_TRUE(stub.ok()) << stub.status().message();
  apollo::Server apollo;
  std::string error;
  ASSERT_TRUE(apollo.Start(&error)) << error;
  testkafka::MockCluster cluster;
  cluster.CreateTopic("login", 1);
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/pc-sandbox-XXXXXX";
  const std::string dir = mkdtemp(tmpl);

  // Port 0 lets the kernel pick a free port for the metrics listener; the real one is read from
  // the service's log line further down.
  std::string doc = utils::Sprintf(
      "loglevel: 0\ntopic_prefix: \"\"\nconsumer_count: 1\nworker_count: 2\n"
      "metrics:\n  listen: \"127.0.0.1:0\"\n"
      "kafka:\n  brokers: [\"%s\"]\n  groupid: g-sandbox\n  topic: [login]\n"
      "  properties:\n    statistics.interval.ms: \"500\"\n"
      "hulvo:\n  ip: 127.0.0.1\n  port: %d\n  appid: \"1001\"\n  authkey: secret\n",
      cluster.Bootstrap(), (*stub)->port());
  // The two sections differ only in name and database: "db" uses promotion and "maindb" uses main,
  // both created above on the same server.
  for (const char* key : {"db", "maindb"}) {
    doc += utils::Sprintf("%s:\n  host: 127.0.0.1\n  port: \"%d\"\n  dbname: %s\n  user: %s\n  pass: \"%s\"\n"
                          "  charset: utf8mb4\n  max_idle: 2\n  max_conn: 4\n  connect_timeout: 2\n"
                          "  read_timeout: 2\n  write_timeout: 2\n",
                          key, db->port(), std::string(key) == "db" ? "promotion" : "main", db->user(), db->pass());
  }
  apollo.SetContent("config.yaml", doc);
  const std::vector<std::string> env{"tesmar_appid=app", "tesmar_cluster=default", "tesmar_ip=" + apollo.address(),
                                     "tesmar_namespaces=config.yaml", "tesmar_onenamespacemode=1",
                                     "tesmar_tagname=yaml"};
  // unit-sandbox replaces itself with the service through execv, keeping the process id, so the
  // SIGTERM below reaches the service and the status waited for is the service's own.
  ChildProcess service(SANDBOX_PATH, {UNIT_PATH, "--", SERVICE_PATH}, env, dir);
  ASSERT_TRUE(service.started());

  static const std::regex line("metrics: serving /metrics, /healthz and /readyz on ([0-9.]+):([0-9]+)");
  std::string base;
  ASSERT_TRUE(Within(30s, [&] {
    std::smatch m;
    // The match results point into this string, so it needs a name and must live until base is
    // built.
    const std::string err = service.Err();
    if (!std::regex_search(err, m, line)) return false;
    base = "http://" + m[1].str() + ":" + m[2].str();
    return true;
  })) << service.Err();
  long status = 0;
  // The comma operator runs Get first, then the lambda returns whether the status it stored is
  // 200.
  EXPECT_TRUE(Within(30s, [&] { return Get(base + "/readyz", &status), status == 200; }))
      << Get(base + "/readyz", &status) << service.Err();

  // Logins without a user id: applied and committed.
  testkafka::Producer p(cluster.Bootstrap());
  // Five messages in the single partition take offsets 0 to 4, so the committed offset, which is
  // the next one to read, is 5 as well.
  for (int i = 0; i < 5; ++i) p.Send("login", 0, "{}");
  std::string body;
  EXPECT_TRUE(Within(30s, [&] {
    body = Get(base + "/metrics", &status);
    // The newline after the 5 keeps a value such as 50 from matching. Both lines must appear in
    // the same scrape, and body keeps that scrape for the checks that follow.
    return body.find("promotion_consumer_messages_total{outcome=\"applied\",topic=\"login\"} 5\n") !=
               std::string::npos &&
           body.find("promotion_consumer_committed_offset{partition=\"0\",topic=\"login\"} 5\n") != std::string::npos;
  })) << body << service.Err();
  // The process metrics read under the sandbox too.
  EXPECT_NE(body.find("\nprocess_open_fds "), std::string::npos) << body;
  // The leading newline ties the match to the start of a line, so the name inside a "# HELP" or "#
  // TYPE" line does not count.
  EXPECT_NE(body.find("\nprocess_start_time_seconds "), std::string::npos) << body;

  service.Signal(SIGTERM);
  const int st = service.Wait(30s);
  ASSERT_TRUE(st != -1 && WIFEXITED(st)) << st << service.Err();
  EXPECT_EQ(WEXITSTATUS(st), 0) << service.Err();
  // This is the text for EPERM. A service that logs a refused call and carries on could still exit
  // with 0, so both output streams are searched for it.
  EXPECT_EQ(service.Err().find("Operation not permitted"), std::string::npos) << service.Err();
  EXPECT_EQ(service.Out().find("Operation not permitted"), std::string::npos) << service.Out();
  // With an error_code, a failed clean-up does not throw and so cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
