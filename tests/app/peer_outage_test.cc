// The handlers while a peer is away. A failure that goes away by itself
// (a database whose port is closed, a statement rolled back after a lock
// wait, an account service that refuses connections) comes back for the runner to handle the message again, with
// no log line of the handler's own, and nothing is written that a second run
// would apply twice; bad input keeps the result it always had; a product
// lookup that failed that way is not remembered.
//
// The kind of a failure is the lower layer's to give. Each test first asks
// that layer directly what it gives for the outage; where it gives a failure
// of no kind (kUnknown, a layer that does not classify its failures), the
// handlers must keep the result they always had for it, and that is checked
// instead.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "app/product.h"
#include "app/topic_handler_enterexit.h"
#include "app/topic_handler_login.h"
#include "app/topic_handler_login2.h"
#include "app/topic_handler_promotion.h"
#include "app/user_lock.h"
#include "cfg/mysql.h"
#include "db/conn.h"
#include "db/database.h"
#include "db/pool.h"
#include "hprose/errors.h"
#include "hprose/value.h"
#include "hulvoclient/instance.h"
#include "sync_env.h"

namespace app {
namespace {

using coretest::Env;
using coretest::Message;

// A port of 127.0.0.1 that refuses every connection: bound for the life of
// the test binary, never listening.
int ClosedPort() {
  static const int port = [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return 0;
    }
    return static_cast<int>(ntohs(a.sin_port));  // fd stays open: the port stays taken
  }();
  return port;
}

// A handle like the test's, on a server that is not there.
std::shared_ptr<db::Database> ClosedHandle(const testdb::MariaDB& srv) {
  db::ConnSettings cs;
  cs.host = "127.0.0.1";
  cs.port = static_cast<unsigned>(ClosedPort());
  cs.user = srv.user();
  cs.pass = srv.pass();
  return std::make_shared<db::Database>(std::string(db::dbType), std::make_shared<db::Pool>(cs, db::PoolLimits{}));
}

// A handle that does not own the database it points to.
std::shared_ptr<db::Database> Borrowed(db::Database* h) { return {h, [](db::Database*) {}}; }

// Which handles are on the closed port while the object lives.
enum class Away { kNone, kStore, kMainDB };

class Outage {
 public:
  Outage(Env* env, Away away) : store_(db::Obj()), main_(cfg::MainDB()) {
    if (away == Away::kStore) db::SetObj(ClosedHandle(env->db()));
    if (away == Away::kMainDB) cfg::setMainDB(ClosedHandle(env->db()));
  }
  ~Outage() {
    db::SetObj(Borrowed(store_));
    cfg::setMainDB(Borrowed(main_));
  }

 private:
  db::Database* store_;
  db::Database* main_;
};

// What the database layer gives for a statement on a closed port.
utils::Code ClosedPortKind(Env* env) {
  auto h = ClosedHandle(env->db());
  auto row = h->SelectOne("SELECT 1");
  auto exec = h->Exec("DO 0");
  EXPECT_FALSE(row.ok());
  EXPECT_EQ(row.status().code(), exec.status().code()) << "nothing was sent: a read and a write fail alike";
  return row.status().code();
}

// Handles of the second database: a live one on the test server, set once.
void EnsureMainDB(Env* env) {
  if (cfg::MainDB() != nullptr) return;
  auto h = db::OpenMySQL(env->db().Settings("main"));
  ASSERT_TRUE(h.ok()) << h.status().message();
  cfg::setMainDB(*h);
}

kafka::HandlerResult Handle(const std::string& topic, const std::string& value) {
  const kafka::Message m = Message(topic, value);
  if (topic == "login") return topicHandlerLogin(m);
  if (topic == "login2") return topicHandlerLogin2(m);
  if (topic == "enterexit") return topicHandlerEnterExit(m);
  return topicHandlerPromotion(m);
}

size_t Count(const std::string& log, const std::string& part) {
  size_t n = 0;
  for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
  return n;
}

// The user every case is about; its row exists before each case.
constexpr char kRow[] =
    "INSERT INTO promotion.users (id, lastlogintime, lastgametime, rounds, ad_today) "
    "VALUES (2001, '2021-03-01 10:00:00', '2021-03-02 08:00:00', 10, 4)";

TEST(PeerOutageTest, EveryHandlerLeavesAFailureOfAPeerToTheRunnerAndKeepsItsResultForBadInput) {
  CORE_ENV_OR_SKIP(env);
  ASSERT_NE(ClosedPort(), 0);
  EnsureMainDB(env);
  env->Exec({"DELETE FROM main.tusertableex", "INSERT INTO main.tusertableex (UserID, HomePage) VALUES (2001, 'old')"});
  const utils::Code kind = ClosedPortKind(env);
  const bool classified = kind != utils::Code::kUnknown;
  if (classified) {
    // Nothing reached the server: the statement may go again.
    EXPECT_EQ(kind, utils::Code::kUnavailable);
  }

  struct Case {
    const char* name;
    Away away;
    const char* topic;
    std::string value;
    bool commit;       // the result's flag for a failure that is final
    const char* line;  // the handler's log line for it; empty: none
    // A column of the user's row and its text once a retried message went
    // through with the peer back; empty: nothing to see there.
    const char* column = "";
    const char* after = "";
  };
  const Case cases[] = {
      // A peer away: retried where the layer says so, today's result otherwise.
      {"login, read of the row", Away::kStore, "login",
       R"({"userid":"2001","time":"2021-03-02 08:00:00","app_id":"302","channel_id":"2002"})", true,
       "failed to get user last login time: ", "lastlogintime", "2021-03-02 08:00:00"},
      {"enterexit, read of the row", Away::kStore, "enterexit",
       R"({"userid":"2001","gameid":"5","rounds":"3","ts":"9","exittime":"2021-03-02 09:00:00"})", true,
       "failed to query record: ", "rounds", "13"},
      // The product lookup comes first; an app of its own keeps a failure of
      // no kind, remembered for the process, away from the other tests.
      {"login2, registration insert", Away::kStore, "login2",
       R"({"userid":2001,"appid":309,"channelid":3009,"event":1,"source":"web","actiontime":"2021-03-02 08:00:00"})",
       true, "failed to insert database: "},
      {"login2, update of the main database", Away::kMainDB, "login2",
       R"({"userid":2001,"appid":302,"channelid":2002,"event":1,"source":"web","actiontime":"2021-03-02 08:00:00"})",
       true, "failed to update main database: "},
      {"promotion, increment", Away::kStore, "promotion", R"({"id":2001,"__action__":"update","@+rounds":1})", true,
       "", "rounds", "11"},
      {"promotion, insert", Away::kStore, "promotion", R"({"id":2001,"__action__":"insert","rounds":1})", true, ""},
      // Bad input, every peer there: final whatever happens.
      {"login, not an object of texts", Away::kNone, "login", R"({"userid":2001})", true,
       "failed to decoding message: "},
      {"login, unknown user", Away::kNone, "login",
       R"({"userid":"9999","time":"2021-03-02 08:00:00","app_id":"302","channel_id":"2002"})", false,
       "failed sync user: user not exist: 9999"},
      {"enterexit, not JSON", Away::kNone, "enterexit", "not json", true, "failed to decoding message: "},
      {"login2, a text for the user id", Away::kNone, "login2", R"({"userid":"2001","event":1})", false, ""},
      {"login2, no user id", Away::kNone, "login2", R"({"event":1,"source":"web"})", true, "invalid message: "},
      {"promotion, no user id", Away::kNone, "promotion", R"({"__action__":"update","rounds":1})", true, ""},
      {"promotion, no such column", Away::kNone, "promotion",
       R"({"id":2001,"__action__":"update","nosuchcolumn":1})", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env->Reset();
    env->Exec({kRow, "UPDATE main.tusertableex SET HomePage='old'"});
    kafka::HandlerResult r;
    std::string log;
    {
      coretest::StderrCapture capture;
      {
        Outage outage(env, c.away);
        r = Handle(c.topic, c.value);
      }
      log = capture.Text();
    }
    if (c.away != Away::kNone && classified) {
      EXPECT_TRUE(kafka::WantsRetry(r)) << r.error.message();
      // Not always the probe's kind: a call may find the connection just
      // cut (unknown outcome) where the next is refused (unavailable).
      EXPECT_TRUE(r.error.code() == utils::Code::kUnavailable || r.error.code() == utils::Code::kUnknownOutcome)
          << utils::CodeName(r.error.code()) << ": " << r.error.message();
      EXPECT_FALSE(r.commit);
      EXPECT_EQ(Count(log, "ERROR"), 0u) << log;
    } else {
      EXPECT_FALSE(kafka::WantsRetry(r)) << r.error.message();
      EXPECT_EQ(r.commit, c.commit) << r.error.message();
      if (*c.line != '\0') {
        EXPECT_EQ(Count(log, c.line), 1u) << log;
      }
    }
    // A message to be retried returned: it holds no user while it waits.
    EXPECT_EQ(userLocks().Size(), 0u);
    // Nothing of the user's counters was applied.
    db::OneRow row = env->User(2001);
    EXPECT_EQ(row.GetInt("rounds"), 10);
    EXPECT_EQ(row.Get("lastlogintime"), "2021-03-01 10:00:00");

    // With the peer back, a message that was to be retried is applied once.
    if (c.away != Away::kNone && classified) {
      r = Handle(c.topic, c.value);
      EXPECT_FALSE(kafka::WantsRetry(r)) << r.error.message();
      EXPECT_TRUE(r.commit);
      EXPECT_TRUE(r.error.ok()) << r.error.message();
      if (*c.column != '\0') {
        EXPECT_EQ(env->User(2001).Get(c.column), c.after);
      }
    }
  }
}

TEST(PeerOutageTest, StatementRolledBackByALockWaitTimeOutIsRetriedAndAppliedOnce) {
  CORE_ENV_OR_SKIP(env);
  env->Exec({kRow});
  // This handle's sessions wait 1 s for a row lock.
  db::MySQLSettings settings = env->db().Settings("");
  settings.lock_wait_timeout = 1;
  auto impatient = db::OpenMySQL(settings);
  ASSERT_TRUE(impatient.ok()) << impatient.status().message();
  db::Database* store = db::Obj();
  db::SetObj(*impatient);

  // Another session holds the user's row while the handlers run.
  utils::Status held_status;
  std::thread holder([env, &held_status] {
    held_status = env->db().AdminExec({"START TRANSACTION", "UPDATE promotion.users SET ad_today=5 WHERE id=2001",
                                       "DO SLEEP(3)", "COMMIT"});
  });
  for (int i = 0; i < 300; ++i) {
    // Once the holder sleeps, its update has taken the row.
    auto held = store->SelectOne("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO = 'DO SLEEP(3)'");
    if (held.ok() && held->GetInt64("n") > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  kafka::HandlerResult inc, game;
  std::string log;
  {
    coretest::StderrCapture capture;
    inc = Handle("promotion", R"({"id":2001,"__action__":"update","@+rounds":1})");
    game = Handle("enterexit", R"({"userid":"2001","gameid":"5","rounds":"3","ts":"9","exittime":"2021-03-02 09:00:00"})");
    log = capture.Text();
  }
  holder.join();
  db::SetObj(Borrowed(store));
  ASSERT_TRUE(held_status.ok()) << held_status.message();

  // The statements waited for the lock and were rolled back: nothing landed.
  EXPECT_EQ(env->User(2001).GetInt("rounds"), 10);
  const utils::Code kind = inc.error.code();
  ASSERT_NE(kind, utils::Code::kOk) << "the increment did not wait for the lock";
  if (kind == utils::Code::kUnknown) {
    // A failure of no kind: final, as it always was.
    EXPECT_TRUE(inc.commit);
    EXPECT_FALSE(game.commit);
    EXPECT_EQ(Count(log, "failed to update record: "), 1u) << log;
    return;
  }
  EXPECT_EQ(kind, utils::Code::kAborted) << inc.error.message();
  for (const kafka::HandlerResult* r : {&inc, &game}) {
    EXPECT_TRUE(kafka::WantsRetry(*r)) << r->error.message();
    EXPECT_EQ(r->error.code(), utils::Code::kAborted) << r->error.message();
  }
  EXPECT_EQ(Count(log, "ERROR"), 0u) << log;
  // One line for both, with the statement that waited.
  EXPECT_EQ(Count(log, "a lock wait timed out after 1 s"), 1u) << log;
  EXPECT_EQ(Count(log, "UPDATE "), 1u) << log;

  // The row is free again: the two messages handled again add once each.
  EXPECT_TRUE(Handle("promotion", R"({"id":2001,"__action__":"update","@+rounds":1})").commit);
  EXPECT_TRUE(Handle("enterexit", R"({"userid":"2001","gameid":"5","rounds":"3","ts":"9","exittime":"2021-03-02 09:00:00"})").commit);
  EXPECT_EQ(env->User(2001).GetInt("rounds"), 14);
}

TEST(PeerOutageTest, ProductLookupThatFailedForNowIsNotRemembered) {
  CORE_ENV_OR_SKIP(env);
  ASSERT_NE(ClosedPort(), 0);
  const utils::Code kind = ClosedPortKind(env);
  ProductMap cache;
  std::string log;
  utils::Result<ProductInfo> away = ProductInfo{};
  {
    coretest::StderrCapture capture;
    away = LookupProduct(cache, ClosedHandle(env->db()).get(), 302, 2002);
    log = capture.Text();
  }
  auto back = LookupProduct(cache, db::Obj(), 302, 2002);
  ASSERT_TRUE(back.ok()) << back.status().message();
  if (kind == utils::Code::kUnknown) {
    // A failure of no kind: remembered as product 0 for the process.
    ASSERT_TRUE(away.ok());
    EXPECT_EQ(away->product_id, 0);
    EXPECT_EQ(back->product_id, 0);
    EXPECT_EQ(cache.Load("302_2002").value_or("?"), "0_0");
    return;
  }
  ASSERT_FALSE(away.ok());
  EXPECT_EQ(away.status().code(), kind);
  EXPECT_NE(away.status().message().find("app_id=302 AND channel_id=2002"), std::string::npos)
      << away.status().message();
  EXPECT_EQ(Count(log, "ERROR"), 0u) << log;
  // The lookup once the database is back reads the table.
  EXPECT_EQ(back->product_id, 7);
  EXPECT_EQ(back->platform, 2);
  EXPECT_EQ(cache.Load("302_2002").value_or("?"), "7_2");
}

// The account-service client's reconnections while the test lives: one, so
// that a call to a service that is away fails within a pause.
class FewReconnections {
 public:
  FewReconnections() : option_(hulvoclient::DefaultInstance()->GetOption()), saved_(option_->RetryCount) {
    option_->RetryCount = 1;
  }
  ~FewReconnections() { option_->RetryCount = saved_; }

 private:
  std::shared_ptr<hulvoclient::Option> option_;
  int64_t saved_;
};

// The account-service stand-in refusing connections while the object lives.
class ServiceAway {
 public:
  explicit ServiceAway(account_stub::AccountStub& stub) : stub_(stub) {
    EXPECT_TRUE(stub_.StopListening().ok());
    EXPECT_TRUE(stub_.DropConnections().ok());
  }
  ~ServiceAway() { Back(); }
  void Back() {
    if (away_) {
      EXPECT_TRUE(stub_.StartListening().ok());
    }
    away_ = false;
  }

 private:
  account_stub::AccountStub& stub_;
  bool away_ = true;
};

TEST(PeerOutageTest, SynchronisationWithTheAccountServiceAwayIsRetried) {
  CORE_ENV_OR_SKIP(env);
  FewReconnections few;
  ServiceAway away(env->stub());

  // What the client gives for a call while the service refuses connections.
  utils::Code kind = utils::Code::kOk;
  try {
    (void)hulvoclient::Client()->UserInfoNoLoginData(hprose::Value(uint64_t{2050}));
  } catch (const hprose::RpcError& e) {
    kind = e.status().code();
  } catch (const std::exception& e) {
    kind = utils::Code::kUnknown;
  }
  ASSERT_NE(kind, utils::Code::kOk) << "a call to a service that is away went through";

  const std::string login = R"({"userid":"2050","time":"2021-03-02 08:00:00","app_id":"302","channel_id":"2002"})";
  const std::string game = R"({"userid":"2051","gameid":"5","rounds":"3","ts":"9","exittime":"2021-03-02 09:00:00"})";
  for (const std::string* value : {&login, &game}) {
    const char* topic = value == &login ? "login" : "enterexit";
    SCOPED_TRACE(topic);
    kafka::HandlerResult r;
    std::string log;
    {
      coretest::StderrCapture capture;
      r = Handle(topic, *value);
      log = capture.Text();
    }
    if (kind == utils::Code::kUnknown) {
      // A failure of no kind: final, as it always was.
      EXPECT_FALSE(kafka::WantsRetry(r));
      EXPECT_FALSE(r.commit);
      EXPECT_EQ(Count(log, "failed sync user: "), 1u) << log;
    } else {
      // The profile is only read: a call that may have reached the service
      // goes again too.
      EXPECT_TRUE(kafka::WantsRetry(r)) << utils::CodeName(r.error.code()) << ": " << r.error.message();
      EXPECT_EQ(r.error.code(), kind) << r.error.message();
      EXPECT_EQ(Count(log, "failed sync user: "), 0u) << log;
    }
  }
  EXPECT_EQ(env->CountUsers(), 0);

  // The service is back: the messages handled again create the rows, each
  // with its event's effect.
  // The client dials again at most once per retry interval, so the first
  // attempts after the service is back may still fail as unavailable; the
  // runner hands such a message over again after its pause, as this does.
  away.Back();
  auto handleUntilFinal = [&](const char* topic, const std::string& value) {
    kafka::HandlerResult r = Handle(topic, value);
    for (int i = 0; i < 50 && kafka::WantsRetry(r); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r = Handle(topic, value);
    }
    return r;
  };
  kafka::HandlerResult r = handleUntilFinal("login", login);
  EXPECT_TRUE(r.commit) << r.error.message();
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  r = handleUntilFinal("enterexit", game);
  EXPECT_TRUE(r.commit) << r.error.message();
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(env->User(2050).Get("lastlogintime"), "2021-03-02 08:00:00");
  EXPECT_EQ(env->User(2050).GetInt("region"), 9);
  EXPECT_EQ(env->User(2051).GetInt("rounds"), 3);
}

}  // namespace
}  // namespace app
