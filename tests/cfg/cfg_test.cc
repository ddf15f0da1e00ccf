// Start-up and reload of the configuration against the project's Apollo
// server and a private MariaDB.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "apollo_server.h"
#include "cfg/cfg.h"
#include "cfg/dump.h"
#include "db/database.h"
#include "mariadb_server.h"
#include "tesmar/tesmar.h"
#include "xlog/xlog.h"

namespace {

using namespace std::chrono_literals;

// Polls every 10ms until pred holds or the timeout passes. The last call after the deadline
// catches a condition that became true during the final sleep.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Writes one top-level section, so the results for "db" and "maindb" can be joined into one
// document. The port is quoted because db.port must be a YAML string: a bare 3306 is read as an
// int and refused.
std::string DbSection(const char* key, const db::MySQLSettings& s) {
  return utils::Sprintf("%s:\n  host: %s\n  port: \"%s\"\n  dbname: %s\n  user: %s\n  pass: \"%s\"\n"
                        "  charset: utf8mb4\n  max_idle: 2\n  max_conn: 4\n",
                        key, s.host, s.port, s.dbname, s.user, s.pass);
}

// Gives each test its own Apollo server and an empty temporary directory as the current one. The
// backup file .app_default is opened by a relative name, so a test can't start from a backup that
// another test left behind.
class CfgTest : public ::testing::Test {
 protected:
  static apollo::Server::Options ServerOptions() {
    apollo::Server::Options o;
    // Kept well under the 3s poll_timeout that Fast gives the client.
    o.hold = 300ms;
    return o;
  }

  void SetUp() override {
    char tmpl[] = "/tmp/cfg-test-XXXXXX";
    // mkdtemp writes the final name into tmpl, which is why it is a local array and not a string
    // literal.
    dir_ = ::mkdtemp(tmpl);
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::string error;
    // A fatal failure here keeps the test body from running. The environment is set afterwards
    // because it needs the address of the started server.
    ASSERT_TRUE(server_.Start(&error)) << error;
    ::setenv("tesmar_appid", "app", 1);
    ::setenv("tesmar_ip", server_.address().c_str(), 1);
    ::setenv("tesmar_namespaces", "config.yaml", 1);
    ::setenv("tesmar_onenamespacemode", "1", 1);
    ::setenv("tesmar_tagname", "yaml", 1);
    // The level is process-wide, so each test begins from a known one.
    xlog::SetLevel(xlog::kInfo);
  }

  void TearDown() override {
    // Leaves the directory before deleting it, so the process is not left in a directory that is
    // gone.
    std::filesystem::current_path(old_dir_);
    // With an error_code, a failed removal does not throw and can't turn a passed test into a
    // failed one.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Short client timings, so that a published change arrives well within the 5s that WaitUntil
  // allows by default.
  static cfg::InitOptions Fast() {
    cfg::InitOptions o;
    o.client.timing.query_timeout = 500ms;
    o.client.timing.poll_interval = 50ms;
    o.client.timing.poll_timeout = 3s;
    return o;
  }

  std::string dir_;
  std::filesystem::path old_dir_;
  apollo::Server server_{ServerOptions()};
};

TEST_F(CfgTest, LoadSetsRecordLevelAndLogsMaskedDump) {
  server_.SetContent("config.yaml",
                     "topic_prefix: t_\ndb:\n  host: h\n  port: '1'\n  pass: \"very-secret\"\n"
                     "hulvo:\n  authkey: \"other-secret\"\n");
  // Set away from Info first, so that finding Info after the load proves that the load set it.
  xlog::SetLevel(xlog::kDebug);
  testing::internal::CaptureStderr();
  utils::Status st = cfg::LoadConfig(Fast());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(cfg::Data());
  // Compares pointers: until a reload is taken, the current record and the start-up record are the
  // same object.
  EXPECT_EQ(cfg::Data(), cfg::StartupConfig());
  EXPECT_EQ(cfg::Data()->TopicPrefix, "t_");
  EXPECT_EQ(xlog::GetLevel(), xlog::kInfo);  // no loglevel: Info
  size_t at = log.find("load config: &cfg.Config{##");
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(at, log.find('\n', at) - at);
  // The line is cut at its first newline, so this equality also requires the dump to fit on one
  // line.
  EXPECT_EQ(line, "load config: " + cfg::DumpOneLine(*cfg::Data()));
  // Searches the whole captured log, not only the dump line, so a password printed by any other
  // message fails the test too.
  EXPECT_EQ(log.find("very-secret"), std::string::npos);
  EXPECT_EQ(log.find("other-secret"), std::string::npos);
}

TEST_F(CfgTest, ReloadFollowsLogLevelAndKeepsRecordOnBadContent) {
  server_.SetContent("config.yaml", "loglevel: 0\ntopic_prefix: a_\n");
  ASSERT_TRUE(cfg::LoadConfig(Fast()).ok());
  std::shared_ptr<const cfg::Config> first = cfg::Data();
  EXPECT_EQ(xlog::GetLevel(), 0);

  testing::internal::CaptureStderr();
  server_.SetContent("config.yaml", "loglevel: -1\ntopic_prefix: b_\n");
  bool reloaded = WaitUntil([] { return cfg::Data()->TopicPrefix == "b_"; });
  // The level has a wait of its own, because a reader can see the new record before the new level.
  bool debug_on = WaitUntil([] { return xlog::GetLevel() == -1; });
  // The capture ends before any ASSERT can leave the test; googletest allows only one standard
  // error capture at a time, so one left open would break the next.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reloaded);
  ASSERT_TRUE(debug_on);
  EXPECT_NE(log.find("change log level 0 => -1"), std::string::npos) << log;
  EXPECT_EQ(first->TopicPrefix, "a_");  // an earlier reference keeps its values
  // Reloads replace what Data returns, but StartupConfig stays at the record of the first load.
  EXPECT_EQ(cfg::StartupConfig(), first);

  // Only another key changes: no level line.
  testing::internal::CaptureStderr();
  server_.SetContent("config.yaml", "loglevel: -1\ntopic_prefix: c_\n");
  reloaded = WaitUntil([] { return cfg::Data()->TopicPrefix == "c_"; });
  log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(log.find("change log level"), std::string::npos) << log;

  // Content that does not decode: an Error line, the record and level stay.
  // A good change after it shows when the bad one has been handled; until
  // then every reader must see the previous record.
  std::shared_ptr<const cfg::Config> before = cfg::Data();
  testing::internal::CaptureStderr();
  // This is valid YAML, so the client accepts it; only decoding into the record fails, as 3306 is
  // an int where db.port wants a string. The loglevel of 2 would give the bad content away if any
  // of it were applied.
  server_.SetContent("config.yaml", "loglevel: 2\ntopic_prefix: BAD\ndb:\n  port: 3306\n");
  // Waits until the client holds the bad content. Publishing the good one sooner could replace it
  // before the client ever fetched it.
  ASSERT_TRUE(WaitUntil([] {
    return tesmar::DefaultClient()->GetNameSpaceContent("config.yaml", "").find("BAD") != std::string::npos;
  }));
  // Prefix and level equal the previous ones, so worker_count 7 is the only sign that this
  // document has arrived.
  server_.SetContent("config.yaml", "loglevel: -1\ntopic_prefix: c_\nworker_count: 7\n");
  bool only_previous = true;
  bool good_arrived = WaitUntil([&] {
    std::shared_ptr<const cfg::Config> now = cfg::Data();
    if (now->WorkerCount == 7) return true;
    // Checked on each poll until the good record shows: the same object must still be current and
    // the level must still be -1, not the 2 of the refused document.
    only_previous &= now == before && xlog::GetLevel() == -1;
    return false;
  });
  log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(good_arrived);
  EXPECT_TRUE(only_previous);
  EXPECT_NE(log.find("failed to reload config: 'db.port' expected type 'string', got unconvertible type 'int'"),
            std::string::npos)
      << log;
  // The good document also has level -1, so a line here could only come from the refused one.
  EXPECT_EQ(log.find("change log level"), std::string::npos) << log;
  // Puts the process-wide level back for the tests that follow.
  xlog::SetLevel(xlog::kInfo);
}

// Reads the file unchanged, whitespace included. A file that can't be opened gives an empty
// string, so callers that compare two reads first check that the backup has content.
std::string FileBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts reloads as the metrics do, through the reload observer.
class ReloadCount {
 public:
  ReloadCount() {
    // The conditional picks one of the two counters itself, not a copy, so the increment lands in
    // the member. They are atomic because the test polls them while reloads come in.
    cfg::SetReloadObserver([this](bool taken) { ++(taken ? applied : failed); });
  }
  // The observer holds a pointer to this object, so it must be removed before the object goes
  // away.
  ~ReloadCount() { cfg::SetReloadObserver(nullptr); }
  std::atomic<int> applied{0};
  std::atomic<int> failed{0};
};

// A document that does not parse, published while the service runs: refused.
// The running record, the log level, the client's content and the backup
// file's bytes stay; the reload counts as failed; one Error line names the
// namespace and the parser's reason. A good document after it is taken.
TEST_F(CfgTest, DocumentThatDoesNotParseIsRefusedAtRunTime) {
  ReloadCount reloads;
  server_.SetContent("config.yaml", "loglevel: -1\ntopic_prefix: a_\n");
  ASSERT_TRUE(cfg::LoadConfig(Fast()).ok());
  std::shared_ptr<const cfg::Config> running = cfg::Data();
  // Taken after the first load, which has written the backup; the check below makes sure the later
  // comparisons are not between two empty strings.
  const std::string backup = FileBytes(".app_default");
  ASSERT_NE(backup.find("topic_prefix: a_"), std::string::npos);

  int failed = 0;
  for (const char* broken : {"loglevel: [", "{{{ :"}) {
    SCOPED_TRACE(broken);
    testing::internal::CaptureStderr();
    server_.SetContent("config.yaml", broken);
    // Expects exactly one more failure per document. The log is read as soon as the count moves,
    // so the test relies on the Error line being written before the observer is called.
    bool counted = WaitUntil([&] { return reloads.failed == failed + 1; });
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(counted) << log;
    ++failed;
    // The load at start is not counted as a reload, so this stays 0 until the good document comes.
    EXPECT_EQ(reloads.applied, 0);
    EXPECT_EQ(cfg::Data(), running);
    EXPECT_EQ(xlog::GetLevel(), -1);
    // Unlike content that parses but does not decode, a document that does not parse never
    // replaces the content the client holds.
    EXPECT_EQ(tesmar::DefaultClient()->GetNameSpaceContent("config.yaml", ""), "loglevel: -1\ntopic_prefix: a_\n");
    EXPECT_EQ(FileBytes(".app_default"), backup);
    size_t at = log.find("ERROR\tcfg/cfg.cc:");
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts out the one log line, so the reason has to stand on the same line as the level and the
    // source file.
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("\tfailed to reload config: namespace config.yaml: YAML document does not parse: "
                        "yaml-cpp: error at line 1, column "),
              std::string::npos)
        << line;
  }

  // The record, the count and the level are set one after the other.
  server_.SetContent("config.yaml", "loglevel: 0\ntopic_prefix: b_\n");
  ASSERT_TRUE(WaitUntil(
      [&] { return cfg::Data()->TopicPrefix == "b_" && reloads.applied == 1 && xlog::GetLevel() == 0; }));
  // One failure for each of the two broken documents; the good one adds none.
  EXPECT_EQ(reloads.failed, 2);
  EXPECT_NE(FileBytes(".app_default").find("topic_prefix: b_"), std::string::npos);
  xlog::SetLevel(xlog::kInfo);
}

// At start a document that does not parse is not taken: the backup stands
// in (a Warn line says why), and once the client watches it is refused and
// counted like a reload that failed.
TEST_F(CfgTest, DocumentThatDoesNotParseAtStartStartsFromTheBackup) {
  server_.SetContent("config.yaml", "loglevel: 1\ntopic_prefix: a_\n");
  ASSERT_TRUE(cfg::LoadConfig(Fast()).ok());
  // Stops the first client before the broken document is published, so that the second load is the
  // one to meet it.
  ASSERT_TRUE(tesmar::StopDefaultClient());
  const std::string backup = FileBytes(".app_default");
  server_.SetContent("config.yaml", "loglevel: [");

  // Created after the first load and before the second, so it sees the refusal that follows the
  // new start.
  ReloadCount reloads;
  testing::internal::CaptureStderr();
  utils::Status st = cfg::LoadConfig(Fast());
  // If the load fails, the && skips the wait; the capture is then closed at once and the ASSERT
  // below reports the reason.
  bool counted = st.ok() && WaitUntil([&] { return reloads.failed == 1; });
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(cfg::Data()->TopicPrefix, "a_");
  // Level 1 comes from the backup; SetUp had set Info, and the broken document gives no level.
  EXPECT_EQ(xlog::GetLevel(), 1);
  EXPECT_NE(log.find("WARN\tcfg/cfg.cc:"), std::string::npos) << log;
  EXPECT_NE(log.find("\tconfiguration centre " + server_.address() +
                     " cannot be used: namespace config.yaml: YAML document does not parse: yaml-cpp: error at line 1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; started from the backup file .app_default\n"), std::string::npos) << log;
  ASSERT_TRUE(counted) << log;
  EXPECT_NE(log.find("failed to reload config: namespace config.yaml: YAML document does not parse: "),
            std::string::npos)
      << log;
  // Starting from the backup is not a reload, so it does not count as one that was applied.
  EXPECT_EQ(reloads.applied, 0);
  // The refused document must not overwrite the backup, or the next start would have nothing to
  // fall back on.
  EXPECT_EQ(FileBytes(".app_default"), backup);
  xlog::SetLevel(xlog::kInfo);
}

TEST_F(CfgTest, OpensBothDatabases) {
  testdb::MariaDB* srv = testdb::Shared();
  ASSERT_NE(srv, nullptr) << testdb::SharedError();
  // Both databases have to exist before the handles are opened, since the settings name them as
  // the default database.
  ASSERT_TRUE(srv->CreateDatabase("promotion").ok());
  ASSERT_TRUE(srv->CreateDatabase("platform").ok());
  server_.SetContent("config.yaml",
                     DbSection("db", srv->Settings("promotion")) + DbSection("maindb", srv->Settings("platform")));
  ASSERT_TRUE(cfg::LoadConfig(Fast()).ok());
  utils::Status st = cfg::OpenDatabases();
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_NE(db::Obj(), nullptr);
  ASSERT_NE(cfg::MainDB(), nullptr);
  EXPECT_EQ(db::Obj()->Type, "mysql");
  // DATABASE() gives the connection's own default database, so the two queries would show it if
  // the handles were swapped.
  auto a = db::Obj()->SelectOne("SELECT DATABASE() AS d");
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->Get("d"), "promotion");
  auto b = cfg::MainDB()->SelectOne("SELECT DATABASE() AS d");
  ASSERT_TRUE(b.ok()) << b.status().message();
  EXPECT_EQ(b->Get("d"), "platform");
}

TEST_F(CfgTest, UnreachableOrMissingMainDbFailsWithoutSecrets) {
  testdb::MariaDB* srv = testdb::Shared();
  ASSERT_NE(srv, nullptr) << testdb::SharedError();
  ASSERT_TRUE(srv->CreateDatabase("promotion").ok());
  // Same server and database as the good section apart from port and password. The db section
  // stays valid, so the failure has to come from maindb.
  db::MySQLSettings dead = srv->Settings("promotion");
  dead.port = "1";
  dead.pass = "pw-that-must-not-show";
  server_.SetContent("config.yaml", DbSection("db", srv->Settings("promotion")) + DbSection("maindb", dead));
  ASSERT_TRUE(cfg::LoadConfig(Fast()).ok());
  utils::Status st = cfg::OpenDatabases();
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix without depending
  // on the system's own error text.
  EXPECT_EQ(st.message().rfind("open database maindb: ", 0), 0u) << st.message();
  EXPECT_EQ(st.message().find("pw-that-must-not-show"), std::string::npos);

  // A wrong password for a reachable server: the error names the user, never the password.
  db::MySQLSettings wrong = srv->Settings("promotion");
  wrong.pass = "wrong-password-123";
  // The braces fill the members in the order they are declared, so a member added to dbConfig or
  // moved has to be matched here.
  cfg::dbConfig section{wrong.host, wrong.port, wrong.dbname, wrong.user, wrong.pass, "utf8mb4", 0, 0};
  auto h = cfg::connMySQL(section);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.status().message().find("wrong-password-123"), std::string::npos) << h.status().message();

  // The document now has no maindb at all, which must be reported as a missing section and not as
  // a failed connection.
  server_.SetContent("config.yaml", DbSection("db", srv->Settings("promotion")));
  ASSERT_TRUE(cfg::LoadConfig(Fast()).ok());
  st = cfg::OpenDatabases();
  EXPECT_EQ(st.message(), "configuration section maindb is missing");
}

using CfgDeathTest = CfgTest;

TEST_F(CfgDeathTest, StartUpFailuresEndTheProcess) {
  // In this style the child runs the binary again and repeats the test from its start up to the
  // statement under test. It therefore makes its own directory and server, and the server calls
  // before that statement take effect in it too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No usable answer, no backup: the line names the centre, why it could not
  // be used, and why the backup could not either.
  // (The death test runs in a child whose server has a port of its own.)
  const std::string centre = "PANIC.*failed to init apollo: configuration centre 127.0.0.1:[0-9]+ cannot be used: ";
  const std::string no_backup = "; backup file cannot be used either: open .app_default: No such file or directory";
  server_.SetPollAnswer(200, "not json");
  EXPECT_EXIT(cfg::Init(Fast()), testing::ExitedWithCode(2),
              centre + "cannot decode notifications: not a JSON array of notifications" + no_backup);
  server_.ClearFaults();
  // The server answers normally again, so this time the document itself is the reason the centre
  // cannot be used.
  server_.SetContent("config.yaml", "loglevel: [");
  EXPECT_EXIT(cfg::Init(Fast()), testing::ExitedWithCode(2),
              centre + "namespace config.yaml: YAML document does not parse: yaml-cpp: error at line 1, column .*" +
                  no_backup);
  // With the server stopped, the poll finds nothing listening and the reason becomes the
  // connection error.
  server_.Stop();
  EXPECT_EXIT(cfg::Init(Fast()), testing::ExitedWithCode(2),
              centre + "Get .http://127.0.0.1:[0-9]+/notifications/v2.*: Couldn't connect to server" +
                  no_backup);
  ASSERT_TRUE(server_.Start());
  // This document loads without error but has no db section, so Init gets past the configuration
  // and ends at the databases.
  server_.SetContent("config.yaml", "loglevel: 0\n");
  EXPECT_EXIT(cfg::Init(Fast()), testing::ExitedWithCode(2), "panic: configuration section db is missing");
  // Parses but does not decode, as the port is an int. The reason follows "failed to init apollo:
  // " directly, with no mention of the centre or the backup.
  server_.SetContent("config.yaml", "db:\n  port: 1\n");
  EXPECT_EXIT(cfg::Init(Fast()), testing::ExitedWithCode(2),
              "PANIC.*failed to init apollo: 'db.port' expected type 'string'");
}

}  // namespace
