// User synchronisation against a private MariaDB and the account-service
// stand-in.

#include <gtest/gtest.h>

#include "app/sync_user.h"
#include "app/user_profile.h"
#include "db/value.h"
#include "sync_env.h"

namespace app {
namespace {

using coretest::Env;

TEST(SyncUserTest, InsertsProfileShareAndGameData) {
  CORE_ENV_OR_SKIP(env);
  env->Exec({R"(INSERT INTO users.share (userid, data) VALUES (1001, '{"ld":5,"fu":2,"stt":1,"stg":3,"ad":7}'))"});
  db::SBValues vals;
  vals.Add("lastlogintime", std::string("2021-03-02 08:00:00"));
  vals.Add("sex", int64_t{42});  // replaced by the profile's
  ASSERT_TRUE(syncUser(1001, vals).ok());

  db::OneRow row = env->User(1001);
  EXPECT_EQ(row.Get("lastlogintime"), "2021-03-02 08:00:00");
  // Neither the caller's 42 nor the profile's gender 2 is stored: the valid identity number
  // decides.
  EXPECT_EQ(row.GetInt("sex"), 1);  // 17th character 3
  EXPECT_EQ(row.GetInt("age"), currentYear() - 1990);
  EXPECT_EQ(row.GetInt("region"), 21);
  EXPECT_EQ(row.Get("source"), "web");
  EXPECT_EQ(row.Get("regtime"), "2021-03-02 10:00:00");
  EXPECT_EQ(row.GetInt("reg_appid"), 301);
  EXPECT_EQ(row.GetInt("reg_channelid"), 2001);
  // Found in main.apps by the profile's pair (301, 2001), which gives product 105 and platform_id
  // 12, stored as platform 1.
  EXPECT_EQ(row.GetInt("reg_productid"), 105);
  EXPECT_EQ(row.GetInt("platform"), 1);
  EXPECT_EQ(row.GetInt("logindays"), 5);
  EXPECT_EQ(row.GetInt("fission"), 2);
  // The sum of stt and stg, 1 + 3.
  EXPECT_EQ(row.GetInt("share"), 4);
  EXPECT_EQ(row.GetInt("ad"), 7);
  EXPECT_EQ(row.GetInt("onlinetime"), 500);

  // The stand-in saw the user id and the data id 11 with the daily flag off.
  auto calls = env->stub().Calls();
  ASSERT_TRUE(calls.ok());
  // Without this flag the loop would also pass if the call had not been made at all.
  bool saw_effort = false;
  for (const auto& c : *calls) {
    if (c.method != "GetEffortEx") continue;
    saw_effort = true;
    EXPECT_EQ(c.args.dump(), R"([1001,[11],false])");
  }
  EXPECT_TRUE(saw_effort);
}

TEST(SyncUserTest, SexAndAgeByIdentityNumber) {
  CORE_ENV_OR_SKIP(env);
  struct Case {
    uint64_t user;
    int sex;
    int64_t age;
  };
  const Case cases[] = {
      {1002, 2, 0},                      // no valid number: the profile's gender, age 0
      {1003, -1, 0},                     // a valid 15-digit number
      {1004, 0, currentYear() - 1990},   // 17th character 4
  };
  for (const auto& c : cases) {
    db::SBValues vals;
    ASSERT_TRUE(syncUser(c.user, vals).ok()) << c.user;
    db::OneRow row = env->User(c.user);
    EXPECT_EQ(row.GetInt("sex"), c.sex) << c.user;
    EXPECT_EQ(row.GetInt("age"), c.age) << c.user;
  }
}

TEST(SyncUserTest, GameDataWithoutOnlineTimeKeyWritesZero) {
  CORE_ENV_OR_SKIP(env);
  db::SBValues vals;
  vals.Add("onlinetime", db::IncVal{90, ""});
  ASSERT_TRUE(syncUser(1002, vals).ok());
  // The game data of 1002 is {"11": 4}. It is not empty, so the missing key 1 counts as 0 and
  // replaces the caller's 90.
  EXPECT_EQ(env->User(1002).GetInt("onlinetime"), 0);
}

TEST(SyncUserTest, EmptyGameDataKeepsTheCallersValue) {
  CORE_ENV_OR_SKIP(env);
  db::SBValues vals;
  vals.Add("onlinetime", db::IncVal{90, ""});  // an insert writes the amount
  ASSERT_TRUE(syncUser(1003, vals).ok());
  EXPECT_EQ(env->User(1003).GetInt("onlinetime"), 90);
  // No users.share row: the share columns are not written.
  EXPECT_EQ(env->User(1003).GetInt("logindays"), 0);
}

TEST(SyncUserTest, UnknownUser) {
  CORE_ENV_OR_SKIP(env);
  db::SBValues vals;
  utils::Status st = syncUser(9999, vals);
  EXPECT_EQ(st.message(), "user not exist: 9999");
  EXPECT_EQ(env->CountUsers(), 0);
}

TEST(SyncUserTest, ShareDataFailures) {
  CORE_ENV_OR_SKIP(env);
  const char* bad[] = {"", "not json", R"({"ld":"5"})", R"({"ld":1.5})", "[1]"};
  for (const char* data : bad) {
    // userid is the primary key, so the row of the previous round must go before the next insert.
    // The samples hold no single quotes and can stand in the SQL text as they are.
    env->Exec({"DELETE FROM users.share",
               std::string("INSERT INTO users.share (userid, data) VALUES (1001, '") + data + "')"});
    db::SBValues vals;
    utils::Status st = syncUser(1001, vals);
    EXPECT_TRUE(st.message().starts_with("failed to get user share data(1001): ")) << data << ": " << st.message();
    // The message must go on after the prefix, so that the cause is named as well.
    EXPECT_GT(st.message().size(), std::string("failed to get user share data(1001): ").size()) << data;
    EXPECT_EQ(env->CountUsers(), 0) << data;
  }
}

TEST(SyncUserTest, ExistingRowIsLeftAlone) {
  CORE_ENV_OR_SKIP(env);
  env->Exec({"INSERT INTO promotion.users (id, source, lastlogintime) VALUES (1001, 'old', 'x')"});
  db::SBValues vals;
  vals.Add("lastlogintime", std::string("2021-03-02 08:00:00"));
  // An existing row is reported as success, though none of the caller's columns reach it.
  ASSERT_TRUE(syncUser(1001, vals).ok());
  db::OneRow row = env->User(1001);
  EXPECT_EQ(row.Get("source"), "old");
  EXPECT_EQ(row.Get("lastlogintime"), "x");
}

TEST(SyncUserTest, InsertFailureNamesUserErrorAndColumns) {
  CORE_ENV_OR_SKIP(env);
  db::SBValues vals;
  // The unknown column makes the insert itself fail after the data has been gathered, so the
  // message can show the complete column map. In it platform follows nosuchcolumn directly: the
  // empty game data of 1003 adds no onlinetime, which would sort between them. Its app pair (3,
  // 20) is not in main.apps, hence platform 0.
  vals.Add("nosuchcolumn", int64_t{1});
  vals.Add("rounds", db::IncVal{3, ""});
  utils::Status st = syncUser(1003, vals);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.message().starts_with("failed to insert userdata(1003): ")) << st.message();
  EXPECT_NE(st.message().find("nosuchcolumn"), std::string::npos) << st.message();
  // The column map in ascending name order, the increment with amount and base.
  EXPECT_NE(st.message().find(" [map[age:0 id:1003 nosuchcolumn:1 platform:0 "), std::string::npos)
      << st.message();
  EXPECT_NE(st.message().find(" rounds:{3 } "), std::string::npos) << st.message();
  EXPECT_TRUE(st.message().ends_with("]]")) << st.message();
}

TEST(SyncUserTest, FailedRemoteCallIsTheError) {
  CORE_ENV_OR_SKIP(env);
  // The failure is set for one call. The second sync therefore gets its profile again and runs
  // into the game data failure, and the third succeeds. The count of 0 before it shows that
  // neither failed sync inserted a row.
  ASSERT_TRUE(env->stub().Fail("profile store down", 1, "UserInfoNoLoginData").ok());
  db::SBValues vals;
  utils::Status st = syncUser(1001, vals);
  EXPECT_NE(st.message().find("profile store down"), std::string::npos) << st.message();

  ASSERT_TRUE(env->stub().Fail("game data down", 1, "GetEffortEx").ok());
  st = syncUser(1001, vals);
  EXPECT_NE(st.message().find("game data down"), std::string::npos) << st.message();
  EXPECT_EQ(env->CountUsers(), 0);

  // The next call goes through again.
  EXPECT_TRUE(syncUser(1001, vals).ok());
  EXPECT_EQ(env->CountUsers(), 1);
}

TEST(GetUserShareDataTest, RowOrNone) {
  CORE_ENV_OR_SKIP(env);
  auto none = getUserShareData(1001);
  ASSERT_TRUE(none.ok());
  // A user without a row is no error: the result is ok and holds an empty optional. That is why
  // the value below is unwrapped twice, first the result, then the optional.
  EXPECT_FALSE(none->has_value());
  env->Exec({R"(INSERT INTO users.share (userid, data) VALUES (1001, '{"LD":1,"ad":null}'))"});
  auto some = getUserShareData(1001);
  ASSERT_TRUE(some.ok());
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ(**some, (userShareData{1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace app
