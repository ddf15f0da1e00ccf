/*
 * Builds the peers the handler tests run against and gives helpers to reach them. Env::Get brings
 * up the database with its schema, opens the default handle on it, starts the account stub and
 * connects the process-wide client to the stub, in that order, and stops at the first step that
 * fails. The helpers then work on that shared state: Exec through the administrator, User and
 * CountUsers through the default handle. Because the environment is shared by the tests of a
 * process, Reset has to run between them. StderrCapture stands apart and redirects descriptor 2 to
 * a temporary file.
 */
#include "sync_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/sync_user.h"
#include "db/database.h"
#include "hulvoclient/instance.h"
#include "hulvoclient/option.h"
#include "schema_file.h"

namespace coretest {
namespace {

using testschema::SchemaStatements;

}  // namespace

nlohmann::json StubFixture() {
  using nlohmann::json;
  json users = {
      {"1001",
       {{"id", 1001}, {"gender", 2}, {"city", 21}, {"source", "web"}, {"regdate", "2021-03-02 10:00:00"},
        {"appid", 301}, {"channelid", 2001}, {"idcard", "110101199003070038"}}},
      {"1002",
       {{"id", 1002}, {"gender", 2}, {"city", 5}, {"source", "app"}, {"regdate", "2021-01-01 00:00:00"},
        {"appid", 3}, {"channelid", 21}, {"idcard", "not a number"}}},
      {"1003", {{"id", 1003}, {"gender", 1}, {"appid", 3}, {"channelid", 20}, {"idcard", "110101900307003"}}},
      {"1004", {{"id", 1004}, {"gender", 1}, {"appid", 3}, {"channelid", 20}, {"idcard", "110101199003070046"}}},
  };
  // Fills ids 2000 to 2199, so a test that needs many users has to stay below 2200.
  for (int id = 2000; id < 2200; ++id) {
    users[std::to_string(id)] = {{"id", id}, {"gender", 1}, {"city", 9}, {"source", "bulk"}, {"appid", 3},
                                 {"channelid", 20}};
  }
  // User 1003 has an entry whose data is empty, while 1004 and the bulk users have no entry at
  // all.
  json efforts = {
      {"1001", {{"status", "ok"}, {"data", {{"1", 500}, {"11", 3}}}}},
      {"1002", {{"status", "ok"}, {"data", {{"11", 4}}}}},
      {"1003", {{"status", "ok"}, {"data", json::object()}}},
  };
  // This app id and key are the pair Env::Get puts in the client's options; change both together.
  // The app id 1001 has nothing to do with user 1001.
  return json{{"apps", {{"1001", "secret"}}}, {"users", users}, {"efforts", efforts}};
}

Env* Env::Get(std::string* why) {
  static std::once_flag once;
  static Env* env = nullptr;
  static std::string reason;
  // Runs once per process, so a failed start is not tried again: later calls return null with the
  // same reason.
  std::call_once(once, [] {
    // Held by a unique_ptr so that an early return destroys the half-built Env; env is set only
    // after the last step.
    auto e = std::make_unique<Env>();
    e->db_ = testdb::Shared();
    if (e->db_ == nullptr) {
      reason = "MariaDB: " + testdb::SharedError();
      return;
    }
    std::vector<std::string> setup = SchemaStatements();
    // The registration app of user 1001. main.apps is read once per pair for
    // the life of the process, so its rows never change between tests.
    setup.push_back("DELETE FROM main.apps");
    setup.push_back(
        "INSERT INTO main.apps (app_id, channel_id, product_id, platform_id) VALUES (301, 2001, 105, 12), "
        "(302, 2002, 7, 11), (303, 2003, 9, 13)");
    if (utils::Status st = e->db_->AdminExec(setup); !st.ok()) {
      reason = "schema: " + st.message();
      return;
    }
    auto h = db::OpenMySQL(e->db_->Settings(""));
    if (!h.ok()) {
      reason = "open: " + h.status().message();
      return;
    }
    db::SetObj(*h);

    if (std::string r = account_stub::UnavailableReason(); !r.empty()) {
      reason = "account stub: " + r;
      return;
    }
    account_stub::AccountStub::Options opts;
    opts.fixture = StubFixture();
    auto stub = account_stub::AccountStub::Start(opts);
    if (!stub.ok()) {
      reason = "account stub: " + stub.status().message();
      return;
    }
    e->stub_ = std::move(stub).value();
    auto option = std::make_shared<hulvoclient::Option>();
    option->IP = "127.0.0.1";
    option->Port = e->stub_->port();
    option->AppID = "1001";
    option->AuthKey = "secret";
    if (utils::Status st = app::initAccountService(option); !st.ok()) {
      reason = "account service: " + st.message();
      return;
    }
    // The environment lives until the process ends, but the client's threads
    // (its heartbeat hashes with libcrypto) must not outlive exit's cleanup
    // of libcrypto, registered before this: as the service does once its
    // consumption has stopped, the client is taken away and its threads
    // joined first.
    std::atexit([] { (void)hulvoclient::Disconnect(); });  // nothing is left to tell at exit
    env = e.release();
  });
  // On success *why is left as it was.
  if (env == nullptr && why != nullptr) *why = reason;
  return env;
}

void Env::Reset() {
  Exec({"DELETE FROM promotion.users", "DELETE FROM users.share",
        "DROP TRIGGER IF EXISTS promotion.users_count_updates"});
  // A fault left armed would fail the next test's calls for no reason of its own.
  EXPECT_TRUE(stub_->Fail("", 0).ok());
  EXPECT_TRUE(stub_->Fail("", 0, "UserInfoNoLoginData").ok());
  EXPECT_TRUE(stub_->Fail("", 0, "GetEffortEx").ok());
}

// A failed ASSERT leaves only this function, so the calling test goes on, already marked as
// failed.
void Env::Exec(const std::vector<std::string>& statements) {
  utils::Status st = db_->AdminExec(statements);
  ASSERT_TRUE(st.ok()) << st.message();
}

db::OneRow Env::User(uint64_t id) {
  auto row = db::Obj()->SelectOne("SELECT * FROM promotion.users WHERE id=?", {id});
  EXPECT_TRUE(row.ok()) << row.status().message();
  return row.ok() ? *row : db::OneRow();
}

// Gives -1 when the query fails, which no real count can equal.
int64_t Env::CountUsers() {
  auto row = db::Obj()->SelectOne("SELECT COUNT(*) AS n FROM promotion.users");
  EXPECT_TRUE(row.ok()) << row.status().message();
  return row.ok() ? row->GetInt64("n") : -1;
}

kafka::Message Message(const std::string& topic, const std::string& value) {
  kafka::Message m;
  m.Topic = topic;
  m.Value.assign(value.begin(), value.end());
  return m;
}

StderrCapture::StderrCapture() {
  char path[] = "/tmp/pc_core_stderr_XXXXXX";
  fd_ = mkstemp(path);
  path_ = path;
  // Text still buffered belongs to the old target, so it is flushed before descriptor 2 is
  // redirected.
  std::fflush(stderr);
  saved_ = dup(2);
  dup2(fd_, 2);
}

StderrCapture::~StderrCapture() {
  // Flushed while descriptor 2 still points at the file; otherwise captured text would come out on
  // the restored standard error.
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  close(fd_);
  unlink(path_.c_str());
}

std::string StderrCapture::Text() const {
  std::fflush(stderr);
  // Opens the file anew by its path, so reading starts at the beginning and does not move the
  // offset that writers use.
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace coretest
