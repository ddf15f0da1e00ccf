// The login2 handler against promotion.users and the platform's user table in
// the second database.

#include <gtest/gtest.h>

#include <string>

#include "app/product.h"
#include "app/topic_handler_login2.h"
#include "cfg/mysql.h"
#include "store_fixture.h"

namespace app {
namespace {

// Drives topicHandlerLogin2 with hand-written JSON values and checks what it leaves in
// promotion.users, in HomePage of main.tusertableex, in the service log and in the returned commit
// flag and error. The fixture connects to the shared store server and installs a second database
// handle through cfg::setMainDB unless one is already set; before each test it clears the store
// and seeds the rows the handler looks up. Tests go through Run, which captures stderr around one
// handler call, and then read the tables back. The outcomes differ by cause: undecodable input is
// not committed, while an invalid user or a failed write is logged and committed.
kafka::Message Msg(const std::string& value) {
  kafka::Message m;
  m.Topic = "login2";
  m.Value.assign(value.begin(), value.end());
  return m;
}

class Login2Handler : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    store_ = testing::StoreServer::Get(&why);
    // The handle in cfg is global to the process, so one that is already set is kept and no second
    // connection is opened.
    if (store_ == nullptr || cfg::MainDB() != nullptr) return;
    // The second database holds tusertableex under its own name.
    auto h = db::OpenMySQL(store_->server()->Settings("main", 2, 8));
    // A failed open leaves the handle null, which the assertion in SetUp then reports for each
    // test.
    if (h.ok()) cfg::setMainDB(*h);
  }
  // A fatal assertion here makes gtest skip the test body, so no test dereferences a null store.
  void SetUp() override {
    ASSERT_NE(store_, nullptr);
    ASSERT_NE(cfg::MainDB(), nullptr);
    ASSERT_TRUE(store_->Clear().ok());
    // App 3 with channel 20 is what kRegistration sends, and '105' is the product the handler has
    // to find for it.
    ASSERT_TRUE(store_->Exec("INSERT INTO main.apps VALUES (3, 20, '105', '12')").ok());
    // The row must exist beforehand: the tests expect the value 'old' to be replaced or kept,
    // which shows whether the handler touched it.
    ASSERT_TRUE(store_->Exec("INSERT INTO main.tusertableex (UserID, HomePage) VALUES (7, 'old')").ok());
  }
  // Runs the handler with the service log captured.
  kafka::HandlerResult Run(const std::string& value, std::string* log = nullptr) {
    // Declared outside the lambda because the capture returns the log text, so the handler's
    // result has to come out by reference.
    kafka::HandlerResult r;
    std::string out = testing::CaptureStderr([&] { r = topicHandlerLogin2(Msg(value)); });
    if (log != nullptr) *log = out;
    return r;
  }
  db::OneRow User(uint64_t id) const {
    return store_->Row("SELECT * FROM promotion.users WHERE id=" + std::to_string(id));
  }
  std::string HomePage(uint64_t id) const {
    return store_->Row("SELECT HomePage FROM main.tusertableex WHERE UserID=" + std::to_string(id))
        .Get("HomePage");
  }

  // Static because SetUpTestSuite runs without a fixture object.
  static testing::StoreServer* store_;
};

testing::StoreServer* Login2Handler::store_ = nullptr;

// The registration time is one minute before the action time, so a mix-up of regtime and
// lastlogintime would show. User 7, app 3 and channel 20 match the rows added by SetUp.
const char kRegistration[] =
    R"({"userid":7,"appid":3,"channelid":20,"version":2,"devicecode":"dev-1",)"
    R"("actiontime":"2021-03-02 08:00:00","regtime":"2021-03-02 07:59:00","regip":"1.2.3.4",)"
    R"("phonenumber":"138","source":"ad-campaign","event":3,"platform":2,"ismingamelogin":false})";

TEST_F(Login2Handler, RegistrationInsertsTheRowAndSetsHomePage) {
  std::string log;
  auto r = Run(kRegistration, &log);
  EXPECT_TRUE(r.commit);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  db::OneRow row = User(7);
  EXPECT_EQ(row.Get("appid"), "3");
  EXPECT_EQ(row.Get("reg_appid"), "3");
  EXPECT_EQ(row.Get("channelid"), "20");
  EXPECT_EQ(row.Get("reg_channelid"), "20");
  EXPECT_EQ(row.Get("reg_productid"), "105");
  EXPECT_EQ(row.Get("productid"), "0");  // the registration sets only reg_productid
  EXPECT_EQ(row.Get("platform"), "2");
  EXPECT_EQ(row.Get("reg_platform"), "2");
  EXPECT_EQ(row.Get("source"), "ad-campaign");
  EXPECT_EQ(row.Get("regtime"), "2021-03-02 07:59:00");
  EXPECT_EQ(row.Get("lastlogintime"), "2021-03-02 08:00:00");
  EXPECT_EQ(row.Get("devicecode"), "dev-1");
  EXPECT_EQ(HomePage(7), "ad-campaign");
  // The message is logged at Debug, and nothing at Error.
  EXPECT_EQ(testing::LinesWith(log, "DEBUG").size(), 1u) << log;
  EXPECT_NE(log.find(std::string("DEBUG\t")), std::string::npos);
  EXPECT_EQ(testing::LinesWith(log, "ERROR").size(), 0u) << log;
}

// The expected results follow the three lowest bits of event: any of them set means a
// registration. So 12 (8+4) inserts, while 8 and 16 do not; of the negative values, -8 has those
// bits clear and -1 has them all set.
TEST_F(Login2Handler, EventBits) {
  struct Case {
    int64_t event;
    bool inserts;
  };
  const Case cases[] = {{1, true}, {2, true}, {3, true}, {4, true}, {12, true},
                        {0, false}, {8, false}, {16, false}, {-8, false}, {-1, true}};
  for (const Case& c : cases) {
    // SetUp runs once per test, not per case, so both tables are reset here; otherwise the row of
    // an earlier case would be counted for the next one.
    ASSERT_TRUE(store_->Exec("DELETE FROM promotion.users").ok());
    ASSERT_TRUE(store_->Exec("UPDATE main.tusertableex SET HomePage='old'").ok());
    std::string log;
    auto r = Run(R"({"userid":7,"appid":3,"channelid":20,"source":"s","event":)" +
                     std::to_string(c.event) + "}",
                 &log);
    EXPECT_TRUE(r.commit) << c.event;
    EXPECT_TRUE(r.error.ok()) << c.event;
    EXPECT_EQ(store_->UserCount(), c.inserts ? 1u : 0u) << c.event;
    EXPECT_EQ(HomePage(7), c.inserts ? "s" : "old") << c.event;
    if (!c.inserts) {
      EXPECT_EQ(log, "") << c.event;  // nothing logged either
    }
  }
}

// The second message differs in each column checked, so an overwrite would be seen. HomePage is
// updated even though no new row is inserted.
TEST_F(Login2Handler, SecondRegistrationKeepsTheRowButUpdatesHomePage) {
  ASSERT_TRUE(Run(kRegistration).commit);
  auto r = Run(R"({"userid":7,"appid":9,"channelid":9,"source":"second","event":1,"platform":1,)"
               R"("devicecode":"dev-2","actiontime":"2021-04-01 00:00:00"})");
  EXPECT_TRUE(r.commit);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  db::OneRow row = User(7);
  EXPECT_EQ(row.Get("source"), "ad-campaign");
  EXPECT_EQ(row.Get("appid"), "3");
  EXPECT_EQ(row.Get("devicecode"), "dev-1");
  EXPECT_EQ(row.Get("lastlogintime"), "2021-03-02 08:00:00");
  EXPECT_EQ(HomePage(7), "second");
  EXPECT_EQ(store_->UserCount(), 1u);
}

TEST_F(Login2Handler, EmptySourceLeavesHomePage) {
  auto r = Run(R"({"userid":7,"appid":3,"channelid":20,"event":2})");
  EXPECT_TRUE(r.commit);
  EXPECT_EQ(HomePage(7), "old");
  db::OneRow row = User(7);
  EXPECT_EQ(row.Get("source"), "");
  // No platform member: both platform columns are 0.
  EXPECT_EQ(row.Get("platform"), "0");
  EXPECT_EQ(row.Get("reg_platform"), "0");
}

// The first message fills many fields and the second only two; a value such as "dev-1" in row 8
// would mean that decoded state survived between calls.
TEST_F(Login2Handler, ConsecutiveMessagesShareNoFields) {
  ASSERT_TRUE(Run(kRegistration).commit);
  ASSERT_TRUE(Run(R"({"userid":8,"event":1})").commit);
  db::OneRow row = User(8);
  EXPECT_EQ(row.Get("devicecode"), "");
  EXPECT_EQ(row.Get("source"), "");
  EXPECT_EQ(row.Get("appid"), "0");
  EXPECT_EQ(row.Get("reg_productid"), "0");
  EXPECT_EQ(row.Get("regtime"), "");
}

// A missing userid, a zero one and a bare null all count as user 0. They decode without error, so
// they are committed, unlike the values in the next test but one line of log each remains.
TEST_F(Login2Handler, InvalidUserIsLoggedAndCommitted) {
  for (const char* value : {R"({"event":3,"source":"s"})", R"({"userid":0,"event":3})", "null"}) {
    std::string log;
    auto r = Run(value, &log);
    EXPECT_TRUE(r.commit) << value;
    EXPECT_TRUE(r.error.ok()) << value;
    auto lines = testing::LinesWith(log, std::string("invalid message: ") + value);
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
    EXPECT_EQ(store_->UserCount(), 0u);
    EXPECT_EQ(HomePage(7), "old");
  }
  // The value in the line is cut to its first 1,024 bytes.
  const std::string big = R"({"event":3,"source":")" + std::string(600000, 's') + "\"}";
  std::string log;
  auto r = Run(big, &log);
  EXPECT_TRUE(r.commit);
  auto lines = testing::LinesWith(log, "invalid message: ");
  ASSERT_EQ(lines.size(), 1u) << log.substr(0, 2000);
  // The prefix of 21 bytes, 600000 letters and 2 closing bytes make 600023, the full size reported
  // after the cut.
  EXPECT_TRUE(lines[0].ends_with("\tinvalid message: " + big.substr(0, 1024) + "... (600023 bytes)"))
      << lines[0].substr(0, 200);
}

// Covers wrong types, values out of range (4294967296 is 2^32, one above the 32-bit unsigned
// maximum), a non-object and broken JSON.
TEST_F(Login2Handler, UndecodableValuesAreNotCommittedAndWriteNothing) {
  const std::string big(1 << 20, 'x');
  const std::string cases[] = {
      R"({"userid":"7","event":3})",
      R"({"userid":7.5,"event":3})",
      R"({"userid":4294967296,"event":3})",
      R"({"userid":7,"appid":-1,"event":3})",
      R"({"userid":7,"event":"3"})",
      R"({"userid":7,"event":3,"source":1})",
      R"({"userid":7,"event":3,"ismingamelogin":"yes"})",
      R"([{"userid":7,"event":3}])",
      R"({"userid":7,"event":3)",
      "not json",
      R"({"userid":7,"event":3,"source":)" + big + "}",
  };
  for (const std::string& value : cases) {
    std::string log;
    auto r = Run(value, &log);
    EXPECT_FALSE(r.commit) << value.substr(0, 80);
    EXPECT_FALSE(r.error.ok()) << value.substr(0, 80);
    // Holds for the last case too, whose value is over 1 MiB: the error must not carry the whole
    // message.
    EXPECT_LT(r.error.message().size(), 400u);
    EXPECT_EQ(log, "") << value.substr(0, 80);  // the runner logs the error, not the handler
    EXPECT_EQ(store_->UserCount(), 0u);
    EXPECT_EQ(HomePage(7), "old");
  }
}

// The byte C0 never occurs in valid UTF-8; EF BF BD is the encoding of U+FFFD. Both databases
// receive the replaced text.
TEST_F(Login2Handler, InvalidUtf8IsStoredAsReplacementCharacter) {
  auto r = Run("{\"userid\":7,\"event\":1,\"source\":\"s\xC0\"}");
  EXPECT_TRUE(r.commit);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(User(7).Get("source"), "s\xEF\xBF\xBD");
  EXPECT_EQ(HomePage(7), "s\xEF\xBF\xBD");
}

TEST_F(Login2Handler, FailedUpdateOfTheSecondDatabaseIsLogged) {
  ASSERT_TRUE(store_->Exec("RENAME TABLE main.tusertableex TO main.tusertableex_away").ok());
  std::string log;
  auto r = Run(kRegistration, &log);
  // Renamed back before the result is checked, since a failing ASSERT returns at once and would
  // leave the table missing for later tests.
  ASSERT_TRUE(store_->Exec("RENAME TABLE main.tusertableex_away TO main.tusertableex").ok());
  EXPECT_TRUE(r.commit);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(store_->UserCount(), 1u);  // the insert went through
  auto lines = testing::LinesWith(log, "failed to update main database: ");
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find("tusertableex"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  EXPECT_EQ(testing::LinesWith(log, "failed to insert database: ").size(), 0u) << log;
}

// The mirror of the previous test: the two writes are independent, so losing promotion.users does
// not stop the HomePage update.
TEST_F(Login2Handler, FailedInsertIsLoggedAndHomePageStillSet) {
  ASSERT_TRUE(store_->Exec("RENAME TABLE promotion.users TO promotion.users_away").ok());
  std::string log;
  auto r = Run(kRegistration, &log);
  ASSERT_TRUE(store_->Exec("RENAME TABLE promotion.users_away TO promotion.users").ok());
  EXPECT_TRUE(r.commit);
  EXPECT_TRUE(r.error.ok());
  auto lines = testing::LinesWith(log, "failed to insert database: ");
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find("doesn't exist"), std::string::npos) << lines[0];
  EXPECT_EQ(HomePage(7), "ad-campaign");
}

}  // namespace
}  // namespace app
