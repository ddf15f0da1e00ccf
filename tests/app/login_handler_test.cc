// The login handler against a private MariaDB and the account-service
// stand-in.

#include <gtest/gtest.h>

#include "app/throughput.h"
#include "app/topic_handler_login.h"
#include "app/user_profile.h"
#include "sync_env.h"

namespace app {
namespace {

using coretest::Env;
using coretest::Message;

// Sends login messages through topicHandlerLogin and checks the commit flag, the error, the log
// and the resulting row in promotion.users. A login of a known user updates the row, and a new
// calendar day also resets the daily counters. When the row is absent or the update changes
// nothing, the user is synchronised through the account service, so an unknown user or a failed
// call there leaves the message uncommitted. Values that can't be decoded are committed with an
// error, and those without a usable user id are committed and ignored.
kafka::HandlerResult Login(const std::string& value) { return topicHandlerLogin(Message("login", value)); }

TEST(LoginHandlerTest, NewDayResetsDailyCountersSameDayKeepsThem) {
  CORE_ENV_OR_SKIP(env);
  // The last login is only about eight hours before the next one but falls on the previous date.
  // The reset goes by date, not by elapsed time.
  env->Exec({"INSERT INTO promotion.users (id, lastlogintime, ad_today, share_today, onlinetime_today) "
             "VALUES (2001, '2021-03-01 23:59:00', 5, 6, 7)"});
  auto r = Login(R"({"userid":"2001","time":"2021-03-02 08:00:00","app_id":"302","channel_id":"2002"})");
  EXPECT_TRUE(r.commit);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  db::OneRow row = env->User(2001);
  EXPECT_EQ(row.Get("lastlogintime"), "2021-03-02 08:00:00");
  EXPECT_EQ(row.GetInt("appid"), 302);
  EXPECT_EQ(row.GetInt("channelid"), 2002);
  // The message carries no product or platform; they follow from app and channel. Here 302 with
  // 2002 gives 7 and 2, and below 301 with 2001 gives 105 and 1.
  EXPECT_EQ(row.GetInt("productid"), 7);
  EXPECT_EQ(row.GetInt("platform"), 2);
  EXPECT_EQ(row.GetInt("ad_today"), 0);
  EXPECT_EQ(row.GetInt("share_today"), 0);
  EXPECT_EQ(row.GetInt("onlinetime_today"), 0);
  EXPECT_EQ(lastTimeLogin.Get(), "2021-03-02 08:00:00");

  // Non-zero counters are put back so that the second login, an hour later on the same date, has
  // something it could wrongly reset.
  env->Exec({"UPDATE promotion.users SET ad_today=3, share_today=4, onlinetime_today=5 WHERE id=2001"});
  r = Login(R"({"userid":"2001","time":"2021-03-02 09:00:00","app_id":"301","channel_id":"2001"})");
  EXPECT_TRUE(r.commit);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  row = env->User(2001);
  EXPECT_EQ(row.Get("lastlogintime"), "2021-03-02 09:00:00");
  EXPECT_EQ(row.GetInt("productid"), 105);
  EXPECT_EQ(row.GetInt("platform"), 1);
  EXPECT_EQ(row.GetInt("ad_today"), 3);
  EXPECT_EQ(row.GetInt("share_today"), 4);
  EXPECT_EQ(row.GetInt("onlinetime_today"), 5);
}

TEST(LoginHandlerTest, UserWithoutRowIsCreatedThroughTheAccountService) {
  CORE_ENV_OR_SKIP(env);
  env->Exec({R"(INSERT INTO users.share (userid, data) VALUES (1001, '{"ld":5,"fu":2,"stt":1,"stg":3,"ad":7}'))"});
  auto r = Login(R"({"userid":"1001","time":"2021-03-02 08:00:00","app_id":"302","channel_id":"2002"})");
  EXPECT_TRUE(r.commit);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  db::OneRow row = env->User(1001);
  ASSERT_FALSE(row.empty());
  // The login's columns ...
  EXPECT_EQ(row.Get("lastlogintime"), "2021-03-02 08:00:00");
  EXPECT_EQ(row.GetInt("appid"), 302);
  EXPECT_EQ(row.GetInt("channelid"), 2002);
  EXPECT_EQ(row.GetInt("productid"), 7);
  EXPECT_EQ(row.GetInt("ad_today"), 0);
  // ... the profile's, with platform that of the registration app and channel.
  EXPECT_EQ(row.GetInt("platform"), 1);
  // Product 105 and platform 1 are what app 301 with channel 2001 gave in the test above, while
  // this login's own pair gives product 7. The row thus mixes values from the login and from the
  // profile.
  EXPECT_EQ(row.GetInt("reg_productid"), 105);
  EXPECT_EQ(row.GetInt("sex"), 1);
  // Computed from the running year, so the expected age stays right in later years.
  EXPECT_EQ(row.GetInt("age"), currentYear() - 1990);
  EXPECT_EQ(row.GetInt("region"), 21);
  EXPECT_EQ(row.Get("source"), "web");
  EXPECT_EQ(row.GetInt("share"), 4);
  EXPECT_EQ(row.GetInt("logindays"), 5);
  EXPECT_EQ(row.GetInt("onlinetime"), 500);
}

TEST(LoginHandlerTest, UnknownUserFailsTheSynchronisation) {
  CORE_ENV_OR_SKIP(env);
  // The capture has to exist before the handler runs, or its log line would go uncaptured.
  coretest::StderrCapture err;
  auto r = Login(R"({"userid":"9999","time":"2021-03-02 08:00:00","app_id":"302","channel_id":"2002"})");
  EXPECT_FALSE(r.commit);
  EXPECT_EQ(r.error.message(), "user not exist: 9999");
  EXPECT_NE(err.Text().find("failed sync user: user not exist: 9999"), std::string::npos) << err.Text();
  // The failed synchronisation must not leave a partly filled row behind.
  EXPECT_EQ(env->CountUsers(), 0);
}

TEST(LoginHandlerTest, FailedRemoteCallFailsTheMessageNotTheService) {
  CORE_ENV_OR_SKIP(env);
  // The failure names the remote method; its text must come back inside the handler's error.
  ASSERT_TRUE(env->stub().Fail("account store offline", 1, "UserInfoNoLoginData").ok());
  coretest::StderrCapture err;
  auto r = Login(R"({"userid":"1001","time":"2021-03-02 08:00:00"})");
  // Uncommitted, unlike an undecodable value: the same message could succeed once the service
  // answers again.
  EXPECT_FALSE(r.commit);
  EXPECT_NE(r.error.message().find("account store offline"), std::string::npos) << r.error.message();
  EXPECT_NE(err.Text().find("failed sync user: "), std::string::npos);
}

TEST(LoginHandlerTest, ValuesThatAreNotObjectsOfTexts) {
  CORE_ENV_OR_SKIP(env);
  // One member that isn't a text spoils the whole message, even one the login doesn't use, such as
  // "extra". The last value is an object that is never closed, followed by a megabyte of spaces.
  const std::string cases[] = {
      R"({"userid":2001,"time":"2021-03-02 08:00:00"})",
      R"({"userid":"2001","app_id":302})",
      R"({"userid":"2001","extra":{"a":"b"}})",
      R"(["2001"])",
      "not json",
      "",
      "{\"userid\":\"2001\"" + std::string(1 << 20, ' '),
  };
  for (const auto& value : cases) {
    // A new capture for each value, so the log line found below belongs to this value and not to
    // an earlier one.
    coretest::StderrCapture err;
    auto r = Login(value);
    // Committed although an error is returned: reading the same bytes again would fail the same
    // way.
    EXPECT_TRUE(r.commit) << value.substr(0, 80);
    EXPECT_FALSE(r.error.ok()) << value.substr(0, 80);
    std::string text = err.Text();
    EXPECT_NE(text.find("failed to decoding message: " + r.error.message()), std::string::npos) << text;
  }
  EXPECT_EQ(env->CountUsers(), 0);
}

TEST(LoginHandlerTest, NoUserIdWritesNothing) {
  CORE_ENV_OR_SKIP(env);
  // Calls recorded by earlier tests are dropped, so the empty list checked at the end speaks for
  // this test alone.
  ASSERT_TRUE(env->stub().ClearCalls().ok());
  // An id that is missing, empty, null, zero or not a number counts as no user. " 42" shows that
  // leading blanks are not skipped, as strtoull would do.
  const char* cases[] = {
      R"({"time":"2021-03-02 08:00:00"})",
      R"({"userid":"","time":"2021-03-02 08:00:00"})",
      R"({"userid":null})",
      R"({"userid":"0"})",
      R"({"userid":"abc"})",
      R"({"userid":" 42"})",
      "null",
  };
  for (const char* value : cases) {
    auto r = Login(value);
    EXPECT_TRUE(r.commit) << value;
    EXPECT_TRUE(r.error.ok()) << value << ": " << r.error.message();
  }
  EXPECT_EQ(env->CountUsers(), 0);
  auto calls = env->stub().Calls();
  ASSERT_TRUE(calls.ok());
  // The handler must stop before the synchronisation, not merely fail to find the user there.
  EXPECT_TRUE(calls->empty());
}

TEST(LoginHandlerTest, UnknownAppAndChannelWriteZeros) {
  CORE_ENV_OR_SKIP(env);
  // The row starts with 5 in both columns, so the zeros below must have been written by the login
  // and can't be column defaults.
  env->Exec({"INSERT INTO promotion.users (id, productid, platform) VALUES (2001, 5, 5)"});
  auto r = Login(R"({"userid":"2001","time":"2021-03-02 08:00:00","app_id":"999","channel_id":"998"})");
  EXPECT_TRUE(r.commit && r.error.ok()) << r.error.message();
  db::OneRow row = env->User(2001);
  EXPECT_EQ(row.GetInt("productid"), 0);
  EXPECT_EQ(row.GetInt("platform"), 0);
  // The app id is stored as sent, even though no product was found for it.
  EXPECT_EQ(row.GetInt("appid"), 999);
}

TEST(LoginHandlerTest, RepeatedLoginGoesThroughTheIgnoredInsert) {
  CORE_ENV_OR_SKIP(env);
  const std::string login = R"({"userid":"2001","time":"2021-03-02 08:00:00","app_id":"302","channel_id":"2002"})";
  env->Exec({"INSERT INTO promotion.users (id, source) VALUES (2001, 'kept')"});
  ASSERT_TRUE(Login(login).commit);
  // The same values again change no row; the insert of the synchronisation
  // is ignored and the row stays as it was.
  auto r = Login(login);
  EXPECT_TRUE(r.commit);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  // 'kept' would be lost if the synchronisation replaced the row instead of ignoring the duplicate
  // id.
  EXPECT_EQ(env->User(2001).Get("source"), "kept");

  // A row of a user the account service does not know: the message fails.
  env->Exec({"INSERT INTO promotion.users (id, lastlogintime) VALUES (9999, '2021-03-02 08:00:00')"});
  r = Login(R"({"userid":"9999","time":"2021-03-02 08:00:00"})");
  // The row exists, but this login repeats its time and brings nothing new, so the handler goes on
  // to the account service and fails there.
  EXPECT_FALSE(r.commit);
  EXPECT_EQ(r.error.message(), "user not exist: 9999");
}

TEST(LoginHandlerTest, EmptyTimeOnEmptyLastLoginIsTheSameDay) {
  CORE_ENV_OR_SKIP(env);
  // An empty stored time and a message without "time" both give the empty day. They compare equal,
  // so ad_today keeps its 5 while the app is still updated.
  env->Exec({"INSERT INTO promotion.users (id, lastlogintime, ad_today) VALUES (2001, '', 5)"});
  auto r = Login(R"({"userid":"2001","app_id":"302","channel_id":"2002"})");
  EXPECT_TRUE(r.commit && r.error.ok()) << r.error.message();
  EXPECT_EQ(env->User(2001).GetInt("ad_today"), 5);
  EXPECT_EQ(env->User(2001).GetInt("appid"), 302);
}

TEST(LoginHandlerTest, InvalidUtf8InTextsIsKeptAsReplacementCharacters) {
  CORE_ENV_OR_SKIP(env);
  // The row exists beforehand so that the login takes the update path and its time text is stored
  // from the message.
  env->Exec({"INSERT INTO promotion.users (id) VALUES (2001)"});
  auto r = Login("{\"userid\":\"2001\",\"time\":\"2021-03-02 \xff\xfe\"}");
  EXPECT_TRUE(r.commit && r.error.ok()) << r.error.message();
  // Each of the two bad bytes becomes its own U+FFFD; they are not merged into one.
  EXPECT_EQ(env->User(2001).Get("lastlogintime"), "2021-03-02 \xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace app
