// The batch replay's fold against the handlers' column effects, and the
// texts of its multi-row statements.
#include "batch_fold.h"

#include <gtest/gtest.h>

namespace bench::batch {
namespace {

Row Stored() {
  Row r;
  r.id = 7;
  r.appid = 1;
  r.channelid = 2;
  r.productid = 101;
  r.platform = 1;
  r.lastlogintime = "2024-05-01 10:00:00";
  r.ad_today = 3;
  r.share_today = 4;
  r.onlinetime_today = 50;
  r.ad = 9;
  r.onlinetime = 500;
  r.rounds = 20;
  r.rounds_today = 5;
  r.lastgametime = "2024-05-01 11:00:00";
  r.oftengames = "{\"1\":1}";
  return r;
}

TEST(BatchFold, LoginResetsTheDayCountsOnlyOnANewDay) {
  struct Case {
    const char* time;
    int64_t ad_today, share_today, onlinetime_today;
  } cases[] = {
      {"2024-05-01 23:59:59", 3, 4, 50},  // same day: kept
      {"2024-05-02 00:00:00", 0, 0, 0},   // next day: reset
      {"2024-04-30 09:00:00", 0, 0, 0},   // another day, also earlier: reset, as the handler does
  };
  for (const Case& c : cases) {
    Row r = Stored();
    Apply(r, Login{c.time, 5, 3, 105, 2});
    EXPECT_EQ(r.ad_today, c.ad_today) << c.time;
    EXPECT_EQ(r.share_today, c.share_today) << c.time;
    EXPECT_EQ(r.onlinetime_today, c.onlinetime_today) << c.time;
    EXPECT_EQ(r.lastlogintime, c.time);
    EXPECT_EQ(r.appid, 5u);
    EXPECT_EQ(r.channelid, 3u);
    EXPECT_EQ(r.productid, 105);
    EXPECT_EQ(r.platform, 2);
    EXPECT_EQ(r.ad, 9);  // not a day count
  }
}

TEST(BatchFold, GameExitAddsWithinADayAndStartsAgainOnANewOne) {
  Row r = Stored();
  Apply(r, GameExit{"2024-05-01 12:00:00", 12, 2, 30});
  EXPECT_EQ(r.rounds, 22);
  EXPECT_EQ(r.rounds_today, 7);
  EXPECT_EQ(r.onlinetime, 530);
  EXPECT_EQ(r.onlinetime_today, 80);
  EXPECT_EQ(r.oftengames, "{\"1\":1,\"12\":2}");
  Apply(r, GameExit{"2024-05-02 00:00:01", 1, 3, 10});
  EXPECT_EQ(r.rounds, 25);
  EXPECT_EQ(r.rounds_today, 3);
  EXPECT_EQ(r.onlinetime, 540);
  EXPECT_EQ(r.onlinetime_today, 10);
  EXPECT_EQ(r.oftengames, "{\"1\":4,\"12\":2}");
  EXPECT_EQ(r.lastgametime, "2024-05-02 00:00:01");

  // A missing tally, null or empty, starts with the game alone.
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Row n = Stored();
    n.oftengames = none;
    Apply(n, GameExit{"2024-05-01 12:00:00", 3, 1, 5});
    EXPECT_EQ(n.oftengames, "{\"3\":1}");
  }
}

// Several messages of one user in one batch fold in order onto one row: a
// promotion after the day's first login keeps its share count reset and its
// ad added; a second login the same day resets nothing.
TEST(BatchFold, MessagesOfOneUserFoldInOrder) {
  Row r = Stored();
  Apply(r, Login{"2024-05-02 08:00:00", 1, 2, 101, 1});
  Apply(r, Promotion{1, 0});
  r.ad_today = 6;  // as another column's writer would leave it
  Apply(r, Login{"2024-05-02 09:00:00", 1, 2, 101, 1});
  EXPECT_EQ(r.ad, 10);
  EXPECT_EQ(r.share_today, 0);
  EXPECT_EQ(r.ad_today, 6);
  EXPECT_EQ(r.lastlogintime, "2024-05-02 09:00:00");
}

TEST(BatchFold, ParsesARowAndRefusesBadFields) {
  using F = std::optional<std::string_view>;
  std::vector<F> f = {"7", "1", "2", "101", "1", "2024-05-01 10:00:00", "3", "4", "50", "9", "500", "20", "5",
                      "2024-05-01 11:00:00", "{\"1\":1}"};
  Row r;
  ASSERT_TRUE(ParseRow(f, &r));
  EXPECT_EQ(r, Stored());
  f[14] = std::nullopt;
  ASSERT_TRUE(ParseRow(f, &r));
  EXPECT_FALSE(r.oftengames.has_value());

  struct Bad {
    size_t at;
    F value;
  } bad[] = {{0, std::nullopt}, {1, "-1"}, {3, "12x"}, {6, ""}, {5, std::nullopt}, {13, std::nullopt}};
  for (const Bad& b : bad) {
    std::vector<F> g = f;
    g[b.at] = b.value;
    EXPECT_FALSE(ParseRow(g, &r)) << b.at;
  }
  f.pop_back();
  EXPECT_FALSE(ParseRow(f, &r));
}

TEST(BatchFold, StatementTexts) {
  EXPECT_EQ(SelectSql({100001, 100007}),
            std::string("SELECT ") + kColumns + " FROM promotion.users WHERE id IN (100001,100007)");

  Row a = Stored();
  Row b = Stored();
  b.id = 8;
  b.lastgametime = "it's \\ odd";
  b.oftengames.reset();
  b.rounds = -1;
  EXPECT_EQ(UpsertSql({&a, &b}),
            std::string("INSERT INTO promotion.users (") + kColumns +
                ") VALUES (7,1,2,101,1,'2024-05-01 10:00:00',3,4,50,9,500,20,5,'2024-05-01 11:00:00','{\"1\":1}'),"
                "(8,1,2,101,1,'2024-05-01 10:00:00',3,4,50,9,500,-1,5,'it''s \\\\ odd',NULL)"
                " ON DUPLICATE KEY UPDATE appid=VALUES(appid),channelid=VALUES(channelid),"
                "productid=VALUES(productid),platform=VALUES(platform),lastlogintime=VALUES(lastlogintime),"
                "ad_today=VALUES(ad_today),share_today=VALUES(share_today),"
                "onlinetime_today=VALUES(onlinetime_today),ad=VALUES(ad),onlinetime=VALUES(onlinetime),"
                "rounds=VALUES(rounds),rounds_today=VALUES(rounds_today),lastgametime=VALUES(lastgametime),"
                "oftengames=VALUES(oftengames)");

  EXPECT_EQ(AppliedSql({{"r0_login", 3, 0}, {"r0_enterexit", 15, 123456789012}}),
            "INSERT INTO promotion.consumer_applied (topic, partition_no, offset_no) VALUES "
            "('r0_login',3,0),('r0_enterexit',15,123456789012)");
}

}  // namespace
}  // namespace bench::batch
