// The enter/exit handler against a private MariaDB and the account-service
// stand-in.

#include <gtest/gtest.h>

#include "app/throughput.h"
#include "app/topic_handler_enterexit.h"
#include "sync_env.h"

namespace app {
namespace {

using coretest::Env;
using coretest::Message;

// Hands one value straight to the handler as a message of the topic, with no consumer or broker
// between, so a test sees the commit flag and the error just as the handler returns them.
kafka::HandlerResult EnterExit(const std::string& value) {
  return topicHandlerEnterExit(Message("enterexit", value));
}

// Writes each number as a JSON string, the form the handler decodes; a bare number is a decoding
// failure, as the last test shows. Nothing is escaped, so the dates passed in must hold no quotes
// or backslashes.
std::string Msg(uint64_t user, int64_t game, int64_t rounds, const std::string& exittime, int64_t ts,
                const std::string& regdate) {
  return "{\"userid\":\"" + std::to_string(user) + "\",\"gameid\":\"" + std::to_string(game) + "\",\"rounds\":\"" +
         std::to_string(rounds) + "\",\"exittime\":\"" + exittime + "\",\"ts\":\"" + std::to_string(ts) +
         "\",\"regdate\":\"" + regdate + "\"}";
}

TEST(EnterExitHandlerTest, StoredTalliesAndTotals) {
  CORE_ENV_OR_SKIP(env);
  struct Case {
    // The quotes are part of the literal, so that NULL can stand beside the empty string in the
    // same table.
    const char* stored;  // SQL literal
    int64_t game;
    const char* want;
  };
  const Case cases[] = {
      {R"('{"12":3}')", 12, R"({"12":5})"},
      {R"('{"12":3}')", 7, R"({"12":3,"7":2})"},
      {"'{12:3}'", 12, R"({"12":5})"},
      {"''", 7, R"({"7":2})"},
      {"NULL", 7, R"({"7":2})"},
      {"'garbage'", 7, R"({"7":2})"},
      {R"('{"9":1}')", 10, R"({"10":2,"9":1})"},
  };
  for (const auto& c : cases) {
    // Every case uses user 2001, so the row of the case before has to go first; otherwise the
    // insert would meet an existing id and the totals would carry over.
    env->Exec({"DELETE FROM promotion.users",
               std::string("INSERT INTO promotion.users (id, oftengames, rounds, onlinetime, lastgametime) "
                           "VALUES (2001, ") +
                   c.stored + ", 10, 1000, '2021-03-02 20:00:00')"});
    auto r = EnterExit(Msg(2001, c.game, 2, "2021-03-02 21:00:00", 30, "2021-01-01"));
    EXPECT_TRUE(r.commit && r.error.ok()) << c.stored << ": " << r.error.message();
    db::OneRow row = env->User(2001);
    EXPECT_EQ(row.Get("oftengames"), c.want) << c.stored;
    // The totals do not depend on the stored tally: even where it is garbage and starts afresh,
    // rounds goes from 10 to 12 and onlinetime from 1000 to 1030.
    EXPECT_EQ(row.GetInt("rounds"), 12) << c.stored;
    EXPECT_EQ(row.GetInt("onlinetime"), 1030) << c.stored;
    EXPECT_EQ(row.Get("lastgametime"), "2021-03-02 21:00:00");
  }
  // This value lives in the process and not in the database, and holds the exit time of the last
  // message handled.
  EXPECT_EQ(lastTimeEnterExit.Get(), "2021-03-02 21:00:00");
}

TEST(EnterExitHandlerTest, SameDayIncrementsNewDaySets) {
  CORE_ENV_OR_SKIP(env);
  env->Exec({"INSERT INTO promotion.users (id, lastgametime, rounds_today, onlinetime_today) "
             "VALUES (2001, '2021-03-02 20:00:00', 4, 100)"});
  // The stored last game is of the same day, so the amounts are added: 4 + 2 rounds and 100 + 50
  // online time. The message also has to move lastgametime on, as the next step builds on this
  // row.
  ASSERT_TRUE(EnterExit(Msg(2001, 7, 2, "2021-03-02 21:00:00", 50, "2021-01-01")).commit);
  db::OneRow row = env->User(2001);
  EXPECT_EQ(row.GetInt("rounds_today"), 6);
  EXPECT_EQ(row.GetInt("onlinetime_today"), 150);

  // The day has changed since the last game, so the daily columns start again at 3 and 40 instead
  // of growing to 9 and 190. The overall rounds still add up, 2 + 3.
  ASSERT_TRUE(EnterExit(Msg(2001, 7, 3, "2021-03-03 00:10:00", 40, "2021-01-01")).commit);
  row = env->User(2001);
  EXPECT_EQ(row.GetInt("rounds_today"), 3);
  EXPECT_EQ(row.GetInt("onlinetime_today"), 40);
  EXPECT_EQ(row.GetInt("rounds"), 5);
}

TEST(EnterExitHandlerTest, RegistrationDayColumns) {
  CORE_ENV_OR_SKIP(env);
  env->Exec({R"(INSERT INTO promotion.users (id, reg_playgame, reg_gametime) VALUES (2001, '{"7":1}', 10))"});
  // Registration and exit fall on the same day, so game 7 goes from 1 to 3 and the time from 10 to
  // 50.
  ASSERT_TRUE(EnterExit(Msg(2001, 7, 2, "2021-03-03 00:10:00", 40, "2021-03-03")).commit);
  db::OneRow row = env->User(2001);
  EXPECT_EQ(row.Get("reg_playgame"), R"({"7":3})");
  EXPECT_EQ(row.GetInt("reg_gametime"), 50);

  // Another day than the registration's: not touched.
  ASSERT_TRUE(EnterExit(Msg(2001, 7, 2, "2021-03-04 00:10:00", 40, "2021-03-03 09:00:00")).commit);
  row = env->User(2001);
  EXPECT_EQ(row.Get("reg_playgame"), R"({"7":3})");
  EXPECT_EQ(row.GetInt("reg_gametime"), 50);

  // Neither regdate nor exittime: both days are empty and equal.
  ASSERT_TRUE(EnterExit(R"({"userid":"2001","gameid":"8","rounds":"1","ts":"5"})").commit);
  // With no day to tell apart, the message counts as one of the registration day: game 8 enters
  // with 1 and the time grows by 5.
  row = env->User(2001);
  EXPECT_EQ(row.Get("reg_playgame"), R"({"7":3,"8":1})");
  EXPECT_EQ(row.GetInt("reg_gametime"), 55);
}

TEST(EnterExitHandlerTest, NothingToCount) {
  CORE_ENV_OR_SKIP(env);
  env->Exec({"INSERT INTO promotion.users (id, rounds) VALUES (2001, 1)"});
  // Rounds that are zero, negative, absent or not a number, and a user id that is zero or absent,
  // all end the same way: committed, without error and without a write.
  const char* cases[] = {
      R"({"userid":"2001","rounds":"0","gameid":"7"})",
      R"({"userid":"2001","rounds":"-3","gameid":"7"})",
      R"({"userid":"2001","gameid":"7"})",
      R"({"userid":"2001","rounds":"two"})",
      R"({"userid":"0","rounds":"2"})",
      R"({"rounds":"2"})",
  };
  for (const char* value : cases) {
    auto r = EnterExit(value);
    EXPECT_TRUE(r.commit) << value;
    EXPECT_TRUE(r.error.ok()) << value;
  }
  EXPECT_EQ(env->User(2001).GetInt("rounds"), 1);
  // A row for user 0 would show here.
  EXPECT_EQ(env->CountUsers(), 1);
}

TEST(EnterExitHandlerTest, UserWithoutRowInsertsTheAmounts) {
  CORE_ENV_OR_SKIP(env);
  // No game data entry at the account service: the increments insert their
  // amounts.
  auto r = EnterExit(Msg(1003, 7, 2, "2021-03-03 00:10:00", 40, "2021-03-03"));
  EXPECT_TRUE(r.commit && r.error.ok()) << r.error.message();
  db::OneRow row = env->User(1003);
  EXPECT_EQ(row.GetInt("rounds"), 2);
  EXPECT_EQ(row.GetInt("onlinetime"), 40);
  EXPECT_EQ(row.GetInt("rounds_today"), 2);
  EXPECT_EQ(row.GetInt("onlinetime_today"), 40);
  EXPECT_EQ(row.Get("oftengames"), R"({"7":2})");
  EXPECT_EQ(row.Get("reg_playgame"), R"({"7":2})");
  EXPECT_EQ(row.GetInt("reg_gametime"), 40);
  EXPECT_EQ(row.GetInt("sex"), -1);

  // The account service's online time replaces the increment.
  r = EnterExit(Msg(1001, 7, 2, "2021-03-03 00:10:00", 40, "2021-03-03"));
  EXPECT_TRUE(r.commit && r.error.ok()) << r.error.message();
  // The 500 stands alone: the 40 of the message is not added to it, while rounds still comes from
  // the message.
  EXPECT_EQ(env->User(1001).GetInt("onlinetime"), 500);
  EXPECT_EQ(env->User(1001).GetInt("rounds"), 2);
}

// The two failures differ in the commit flag: a message that cannot be decoded is committed along
// with its error, one whose user cannot be synchronised is not.
TEST(EnterExitHandlerTest, FailuresOfDecodingAndSynchronisation) {
  CORE_ENV_OR_SKIP(env);
  {
    coretest::StderrCapture err;
    // The rounds are a bare number here, which is enough to fail the decoding.
    auto r = EnterExit(R"({"userid":"2001","rounds":2})");
    EXPECT_TRUE(r.commit);
    EXPECT_FALSE(r.error.ok());
    EXPECT_NE(err.Text().find("failed to decoding message: "), std::string::npos);
  }
  {
    coretest::StderrCapture err;
    auto r = EnterExit(Msg(9999, 7, 2, "2021-03-03 00:10:00", 40, ""));
    EXPECT_FALSE(r.commit);
    EXPECT_EQ(r.error.message(), "user not exist: 9999");
    EXPECT_NE(err.Text().find("failed sync user: user not exist: 9999"), std::string::npos);
  }
  // Neither failure leaves a row behind, not even for the user it names.
  EXPECT_EQ(env->CountUsers(), 0);
}

}  // namespace
}  // namespace app
