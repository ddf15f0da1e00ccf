// What each event does to a user's row, without a database: decoding, the
// columns a message sets on the row as read, the synchronised row, and the
// outcome and log lines of every way a step can end.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/fold.h"
#include "app/sync_user.h"
#include "utils/verifier.h"

namespace app::fold {
namespace {

using utils::Code;

// The columns as "name=value" in name order, an increment as "name+=n".
std::string Columns(const db::SBValues& vals) {
  std::string out;
  for (const auto& [name, v] : vals) {
    if (!out.empty()) out += " ";
    if (const db::IncVal* inc = v.If<db::IncVal>()) {
      out += name + "+=" + std::to_string(inc->Val) + (inc->BaseField.empty() ? "" : "(" + inc->BaseField + ")");
    } else {
      out += name + "=" + db::ValueText(v);
    }
  }
  return out;
}

Line L(xlog::Level level, std::string text) { return Line{level, std::move(text), {}}; }

TEST(FoldTest, LoginDecoding) {
  struct Case {
    const char* value;
    bool event;
    bool error;    // the outcome has an error, when there is no event
    size_t lines;  // lines of that outcome
  };
  const Case cases[] = {
      {R"({"userid":"7","time":"2021-03-02 08:00:00","app_id":"3","channel_id":"4"})", true, false, 0},
      {R"({"userid":"0","time":"t"})", false, false, 0},
      {R"({"time":"t"})", false, false, 0},
      {R"({"userid":"x7"})", false, false, 0},
      {R"({"userid":7})", false, true, 1},  // a number where a text belongs
      {R"(not json)", false, true, 1},
      {R"([1,2])", false, true, 1},
  };
  for (const Case& c : cases) {
    Decoded<LoginEvent> d = DecodeLogin(c.value);
    ASSERT_EQ(d.event.has_value(), c.event) << c.value;
    if (c.event) continue;
    EXPECT_TRUE(d.done.result.commit) << c.value;
    EXPECT_EQ(!d.done.result.error.ok(), c.error) << c.value << ": " << d.done.result.error.message();
    ASSERT_EQ(d.done.lines.size(), c.lines) << c.value;
    if (c.lines == 1) {
      EXPECT_EQ(d.done.lines[0],
                L(xlog::kError, "failed to decoding message: " + d.done.result.error.message()))
          << c.value;
    }
  }
  Decoded<LoginEvent> d = DecodeLogin(R"({"userid":"7","time":"2021-03-02 08:00:00","app_id":"3","channel_id":"4"})");
  ASSERT_TRUE(d.event);
  EXPECT_EQ(d.event->user_id, 7u);
  EXPECT_EQ(d.event->time, "2021-03-02 08:00:00");
  EXPECT_EQ(d.event->app_id, 3u);
  EXPECT_EQ(d.event->channel_id, 4u);
}

TEST(FoldTest, LoginColumnsOverDayBoundaries) {
  const ProductInfo product{55, 2};
  struct Case {
    const char* stored;  // lastlogintime as read
    const char* time;    // of the login
    bool reset;          // the day's counters start again
  };
  const Case cases[] = {
      {"2021-03-02 08:00:00", "2021-03-02 23:59:59", false},
      {"2021-03-01 23:59:59", "2021-03-02 00:00:00", true},
      {"", "2021-03-02 00:00:00", true},  // no row, or never logged in
      {"2020-03-02 08:00:00", "2021-03-02 08:00:00", true},  // same date a year apart
      {"2021-03-02", "2021-03-02 08:00:00", false},         // only the date compared
      {"", "", false},
  };
  for (const Case& c : cases) {
    LoginEvent e{7, c.time, 3, 4};
    const std::string want = std::string(c.reset ? "ad_today=0 " : "") + "appid=3 channelid=4 lastlogintime=" +
                             c.time + (c.reset ? " onlinetime_today=0" : "") + " platform=2 productid=55" +
                             (c.reset ? " share_today=0" : "");
    EXPECT_EQ(Columns(LoginValues(e, c.stored, product)), want) << c.stored << " -> " << c.time;
  }
}

TEST(FoldTest, GameExitDecoding) {
  struct Case {
    const char* value;
    bool event;
    bool registration_day;
  };
  const Case cases[] = {
      {R"({"userid":"7","rounds":"2","exittime":"2021-03-02 08:00:00","gameid":"12","ts":"30","regdate":"2021-03-02 01:00:00"})",
       true, true},
      {R"({"userid":"7","rounds":"2","exittime":"2021-03-02 08:00:00","gameid":"12","ts":"30","regdate":"2021-03-01 01:00:00"})",
       true, false},
      {R"({"userid":"7","rounds":"0","exittime":"2021-03-02 08:00:00"})", false, false},
      {R"({"userid":"7","rounds":"-3","exittime":"2021-03-02 08:00:00"})", false, false},
      {R"({"userid":"0","rounds":"3"})", false, false},
      {R"({"rounds":"3"})", false, false},
  };
  for (const Case& c : cases) {
    Decoded<GameExitEvent> d = DecodeGameExit(c.value);
    ASSERT_EQ(d.event.has_value(), c.event) << c.value;
    if (!c.event) {
      EXPECT_TRUE(d.done.result.commit);
      EXPECT_TRUE(d.done.result.error.ok());
      EXPECT_TRUE(d.done.lines.empty());
      continue;
    }
    EXPECT_EQ(d.event->registration_day, c.registration_day) << c.value;
    EXPECT_EQ(d.event->rounds, 2);
    EXPECT_EQ(d.event->game_id, 12);
    EXPECT_EQ(d.event->played, 30);
  }
  Decoded<GameExitEvent> bad = DecodeGameExit(R"({"userid":"7",)");
  ASSERT_FALSE(bad.event);
  EXPECT_TRUE(bad.done.result.commit);
  EXPECT_FALSE(bad.done.result.error.ok());
  ASSERT_EQ(bad.done.lines.size(), 1u);
  EXPECT_EQ(bad.done.lines[0].level, xlog::kError);
}

TEST(FoldTest, GameExitColumnsTalliesAndIncrements) {
  struct Case {
    const char* name;
    GameRow row;
    bool registration_day;
    const char* want;
  };
  const Case cases[] = {
      {"same day: the day's figures add up",
       {"2021-03-02 01:00:00", "", R"({"12":3})"},
       false,
       R"(lastgametime=2021-03-02 08:00:00 oftengames={"12":5} onlinetime+=30 onlinetime_today+=30 rounds+=2 rounds_today+=2)"},
      {"a new day: the day's figures start again",
       {"2021-03-01 23:00:00", "", R"({"7":1})"},
       false,
       R"(lastgametime=2021-03-02 08:00:00 oftengames={"12":2,"7":1} onlinetime+=30 onlinetime_today=30 rounds+=2 rounds_today=2)"},
      {"no row: a first tally",
       {"", "", ""},
       false,
       R"(lastgametime=2021-03-02 08:00:00 oftengames={"12":2} onlinetime+=30 onlinetime_today=30 rounds+=2 rounds_today=2)"},
      {"registration day: its own tally and time",
       {"2021-03-02 01:00:00", R"({"12":1})", R"({"12":1})"},
       true,
       R"(lastgametime=2021-03-02 08:00:00 oftengames={"12":3} onlinetime+=30 onlinetime_today+=30 reg_gametime+=30 reg_playgame={"12":3} rounds+=2 rounds_today+=2)"},
      {"a tally that is not one starts again",
       {"2021-03-02 01:00:00", "", "garbage"},
       false,
       R"(lastgametime=2021-03-02 08:00:00 oftengames={"12":2} onlinetime+=30 onlinetime_today+=30 rounds+=2 rounds_today+=2)"},
  };
  for (const Case& c : cases) {
    GameExitEvent e;
    e.user_id = 7;
    e.rounds = 2;
    e.exittime = "2021-03-02 08:00:00";
    e.game_id = 12;
    e.played = 30;
    e.registration_day = c.registration_day;
    EXPECT_EQ(Columns(GameExitValues(e, c.row)), c.want) << c.name;
  }
}

// An identity number whose check character is right.
std::string IDCard(const std::string& body17) { return body17 + utils::idcardVerifyNumber(body17); }

TEST(FoldTest, SynchronisedRow) {
  AccountAnswer answer;
  answer.user.ID = 7;
  answer.user.Sex = 0;
  answer.user.City = 310;
  answer.user.Source = "ad";
  answer.user.RegDate = "2020-01-02 03:04:05";
  answer.user.AppID = 3;
  answer.user.ChannelID = 4;
  const ProductInfo product{55, 1};
  const std::string card = IDCard("11010119900307003");  // born 1990, odd: male
  ASSERT_TRUE(utils::IsIDCard(card)) << card;
  struct Case {
    const char* name;
    std::string idcard;
    std::optional<userShareData> share;
    std::optional<hulvoclient::Int64Map> efforts;
    const char* want;  // beyond the handler's own column
  };
  const Case cases[] = {
      {"bare profile", "", std::nullopt, std::nullopt,
       "age=0 id=7 platform=1 reg_appid=3 reg_channelid=4 reg_productid=55 region=310 regtime=2020-01-02 03:04:05 "
       "sex=0 source=ad"},
      {"identity number: sex and age in the given year", card, std::nullopt, std::nullopt,
       "age=31 id=7 platform=1 reg_appid=3 reg_channelid=4 reg_productid=55 region=310 regtime=2020-01-02 03:04:05 "
       "sex=1 source=ad"},
      {"share statistics", "", userShareData{5, 6, 7, 8, 9}, std::nullopt,
       "ad=9 age=0 fission=6 id=7 logindays=5 platform=1 reg_appid=3 reg_channelid=4 reg_productid=55 region=310 "
       "regtime=2020-01-02 03:04:05 sex=0 share=15 source=ad"},
      {"game data with the online time", "", std::nullopt, hulvoclient::Int64Map{{1, 600}, {2, 9}},
       "age=0 id=7 onlinetime=600 platform=1 reg_appid=3 reg_channelid=4 reg_productid=55 region=310 "
       "regtime=2020-01-02 03:04:05 sex=0 source=ad"},
      {"game data without it", "", std::nullopt, hulvoclient::Int64Map{{2, 9}},
       "age=0 id=7 onlinetime=0 platform=1 reg_appid=3 reg_channelid=4 reg_productid=55 region=310 "
       "regtime=2020-01-02 03:04:05 sex=0 source=ad"},
      {"empty game data", "", std::nullopt, hulvoclient::Int64Map{},
       "age=0 id=7 platform=1 reg_appid=3 reg_channelid=4 reg_productid=55 region=310 regtime=2020-01-02 03:04:05 "
       "sex=0 source=ad"},
  };
  for (const Case& c : cases) {
    AccountAnswer a = answer;
    a.user.IDCard = c.idcard;
    a.efforts = c.efforts;
    ASSERT_TRUE(SyncAnswer(7, a).ok()) << c.name;
    db::SBValues vals;
    vals.Add("lastlogintime", std::string("2021-03-02 08:00:00"));
    SyncColumns(7, a, product, c.share, 2021, vals);
    // The handler's own column stays; the rest is the profile's.
    EXPECT_EQ(vals.GetString("lastlogintime"), "2021-03-02 08:00:00") << c.name;
    vals.Del("lastlogintime");
    EXPECT_EQ(Columns(vals), c.want) << c.name;
  }
}

TEST(FoldTest, SynchronisationFailuresKeepTheirKind) {
  AccountAnswer failed;
  failed.failure = utils::Status::Unavailable("account service 1.2.3.4:5: UserInfoNoLoginData: refused");
  EXPECT_EQ(SyncAnswer(7, failed), failed.failure);

  AccountAnswer nobody;  // no such user
  const utils::Status st = SyncAnswer(7, nobody);
  EXPECT_EQ(st.code(), Code::kNotFound);
  EXPECT_EQ(st.message(), "user not exist: 7");

  const utils::Status share = ShareReadFailed(7, utils::Status::Unavailable("gone"));
  EXPECT_EQ(share.code(), Code::kUnavailable);
  EXPECT_EQ(share.message(), "failed to get user share data(7): gone");

  db::SBValues vals;
  vals.Add("id", uint64_t{7});
  vals.Add("rounds", db::IncVal{2, ""});
  const utils::Status ins = InsertFailed(7, utils::Status::UnknownOutcome("lost"), vals);
  EXPECT_EQ(ins.code(), Code::kUnknownOutcome);
  EXPECT_EQ(ins.message(), "failed to insert userdata(7): lost [map[id:7 rounds:{2 }]]");
}

// Every outcome of the last steps: which failures the runner retries, which
// stay final, and the lines each one writes.
TEST(FoldTest, OutcomesOfTheWrites) {
  const std::string kWarn = "outcome unknown, not tried again: the write may or may not have landed: x";
  struct Case {
    const char* step;
    Code code;
    bool retried;
    bool commit;
    std::vector<Line> lines;
  };
  auto err = [](const char* text) { return L(xlog::kError, text); };
  const Case cases[] = {
      {"update", Code::kUnavailable, true, false, {}},
      {"update", Code::kAborted, true, false, {}},
      {"update", Code::kUnknownOutcome, false, false, {L(xlog::kWarn, kWarn), err("failed to update record: x")}},
      {"update", Code::kInvalidArgument, false, false, {err("failed to update record: x")}},
      {"sync", Code::kUnavailable, true, false, {}},
      {"sync", Code::kUnknownOutcome, false, false, {L(xlog::kWarn, kWarn), err("failed sync user: x")}},
      {"sync", Code::kNotFound, false, false, {err("failed sync user: x")}},
      {"sync-repeatable", Code::kUnknownOutcome, true, false, {}},
      {"sync-repeatable", Code::kNotFound, false, false, {err("failed sync user: x")}},
      {"login-read", Code::kUnknownOutcome, true, false, {}},
      {"login-read", Code::kInternal, false, true, {err("failed to get user last login time: x")}},
      {"game-read", Code::kUnavailable, true, false, {}},
      {"game-read", Code::kInternal, false, true, {err("failed to query record: x")}},
      {"once-update", Code::kUnavailable, true, false, {}},
      {"once-update", Code::kUnknownOutcome, true, false, {}},
      {"once-update", Code::kInvalidArgument, false, false, {err("failed to update record: x")}},
      {"once-sync", Code::kUnknownOutcome, true, false, {}},
      {"once-sync", Code::kNotFound, false, false, {err("failed sync user: x")}},
      {"once-promotion", Code::kUnknownOutcome, true, true, {}},
      {"once-promotion", Code::kInvalidArgument, false, true, {}},
  };
  for (const Case& c : cases) {
    const utils::Status failure = utils::Status::WithCode(c.code, "x");
    const std::string step = c.step;
    Outcome o = step == "update"            ? UpdateFailed(failure)
                : step == "sync"            ? SyncFailed(failure, false)
                : step == "sync-repeatable" ? SyncFailed(failure, true)
                : step == "login-read"      ? LoginReadFailed(failure)
                : step == "game-read"       ? GameExitReadFailed(failure)
                : step == "once-update"     ? OnceUpdateFailed(failure)
                : step == "once-sync"       ? OnceSyncFailed(failure)
                                            : OncePromotionFailed(failure);
    const std::string what = step + " " + std::string(utils::CodeName(c.code));
    EXPECT_EQ(kafka::WantsRetry(o.result), c.retried) << what;
    if (!c.retried) {
      EXPECT_EQ(o.result.commit, c.commit) << what;
    }
    EXPECT_EQ(o.result.error, step.ends_with("read") && !c.retried ? utils::Status() : failure) << what;
    EXPECT_EQ(o.lines, c.lines) << what;
  }
  EXPECT_TRUE(Applied().result.commit);
  EXPECT_TRUE(Applied().result.error.ok());
  Outcome before = AppliedBefore("promotion", 3, 17);
  EXPECT_TRUE(before.result.commit);
  EXPECT_TRUE(before.result.duplicate);
  EXPECT_EQ(before.lines, std::vector<Line>{L(xlog::kDebug, "message applied before, skipped: promotion[3] offset 17")});
}

TEST(FoldTest, PromotionPlans) {
  using W = PromotionPlan::Write;
  struct Case {
    const char* value;
    W write;
    bool commit;       // of a plan without a write
    const char* error; // its error text ("" none)
    const char* vals;  // the write's columns
  };
  const Case cases[] = {
      {R"({"id":42,"__action__":"update","@+ad":2,"share_today":0})", W::kUpdate, true, "", "ad+=2(ad) share_today=0"},
      {R"({"id":"42","__action__":"insert","ad":2})", W::kInsert, true, "", "ad=2"},
      {R"({"id":0,"__action__":"update"})", W::kNone, true, R"(userid empty: {"id":0,"__action__":"update"})", ""},
      {R"({"id":42})", W::kNone, true, R"(action empty: {"id":42})", ""},
      {R"({"id":42,"__action__":7})", W::kNone, true, R"(action empty: {"id":42,"__action__":7})", ""},
      {R"({"id":42,"__action__":"delete"})", W::kNone, true, "", ""},
      {R"(null)", W::kNone, true, "userid empty: null", ""},
      {R"([1])", W::kNone, false, "json: cannot unmarshal array into value of type map[string]interface {}", ""},
  };
  for (const Case& c : cases) {
    PromotionPlan p = PlanPromotion(c.value);
    ASSERT_EQ(p.write, c.write) << c.value;
    EXPECT_TRUE(p.done.lines.empty()) << c.value;
    if (c.write == W::kNone) {
      EXPECT_EQ(p.done.result.commit, c.commit) << c.value;
      EXPECT_EQ(p.done.result.error.message(), c.error) << c.value;
      continue;
    }
    EXPECT_EQ(p.user_id, 42u) << c.value;
    EXPECT_EQ(Columns(p.vals), c.vals) << c.value;
    EXPECT_EQ(p.increments, c.write == W::kUpdate) << c.value;
  }

  db::SBResult ok;
  ok.Success = true;
  EXPECT_EQ(PromotionWritten(ok).result.commit, true);
  db::SBResult refused;
  refused.Err = utils::Status::InvalidArgument("Unknown column 'x'");
  Outcome o = PromotionWritten(refused);
  EXPECT_TRUE(o.result.commit);
  EXPECT_EQ(o.result.error, refused.Err);
  db::SBResult gone;
  gone.Err = utils::Status::Unavailable("gone");
  EXPECT_TRUE(kafka::WantsRetry(PromotionWritten(gone).result));
  db::SBResult lost;
  lost.Err = utils::Status::UnknownOutcome("lost");
  o = PromotionWritten(lost);
  EXPECT_FALSE(kafka::WantsRetry(o.result));
  EXPECT_TRUE(o.result.commit);
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_EQ(o.lines[0].level, xlog::kWarn);
}

TEST(FoldTest, Login2Registrations) {
  const char* reg = R"({"userid":9,"appid":3,"channelid":4,"event":2,"platform":1,"source":"web","regtime":"r","actiontime":"t","devicecode":"d"})";
  Decoded<Login2Msg> d = DecodeLogin2(reg);
  ASSERT_TRUE(d.event);
  EXPECT_EQ(d.done.lines, std::vector<Line>{L(xlog::kDebug, reg)});
  EXPECT_EQ(Columns(Login2Row(*d.event, ProductInfo{55, 2})),
            "appid=3 channelid=4 devicecode=d id=9 lastlogintime=t platform=1 reg_appid=3 reg_channelid=4 "
            "reg_platform=1 reg_productid=55 regtime=r source=web");
  EXPECT_EQ(Login2HomePage(*d.event), std::optional<std::string>("web"));

  struct Case {
    const char* value;
    bool commit;
    bool error;
    size_t lines;
  };
  const Case cases[] = {
      {R"({"userid":9,"event":8})", true, false, 0},            // no registration bit
      {R"({"userid":0,"event":2})", true, false, 1},            // invalid message
      {R"({"userid":"9","event":2})", false, true, 0},          // a text for a number
      {R"({"userid":9,"event":2,"source":""})", true, false, 1},  // goes on: its Debug line
  };
  for (const Case& c : cases) {
    Decoded<Login2Msg> m = DecodeLogin2(c.value);
    EXPECT_EQ(m.done.lines.size(), c.lines) << c.value;
    if (m.event) {
      EXPECT_EQ(Login2HomePage(*m.event), std::nullopt) << c.value;
      continue;
    }
    EXPECT_EQ(m.done.result.commit, c.commit) << c.value;
    EXPECT_EQ(!m.done.result.error.ok(), c.error) << c.value;
  }
  EXPECT_EQ(DecodeLogin2(R"({"userid":0,"event":2})").done.lines,
            std::vector<Line>{L(xlog::kError, R"(invalid message: {"userid":0,"event":2})")});

  // The two writes: a failure to retry of either has the message handled
  // again; the others are told, the main database's first.
  db::SBResult ok;
  ok.Success = true;
  db::SBResult gone;
  gone.Err = utils::Status::UnknownOutcome("lost");
  db::SBResult bad;
  bad.Err = utils::Status::InvalidArgument("bad");
  EXPECT_TRUE(Login2Written(ok, ok).lines.empty());
  EXPECT_TRUE(kafka::WantsRetry(Login2Written(gone, ok).result));
  EXPECT_TRUE(kafka::WantsRetry(Login2Written(bad, gone).result));
  Outcome o = Login2Written(bad, bad);
  EXPECT_TRUE(o.result.commit);
  EXPECT_TRUE(o.result.error.ok());
  EXPECT_EQ(o.lines, (std::vector<Line>{L(xlog::kError, "failed to update main database: bad"),
                                        L(xlog::kError, "failed to insert database: bad")}));
}

// ---- the row image ----

// A row of the table's defaults with the given id.
UserImage Fresh(uint64_t id) {
  UserImage img;
  db::SBValues v;
  v.Add("id", id);
  EXPECT_TRUE(img.InsertIgnore(v).exact);
  return img;
}

TEST(UserImageTest, ReadsTheTableRow) {
  std::vector<std::optional<std::string_view>> fields(kUserColumnCount, std::string_view("0"));
  for (size_t i : {5u, 13u, 14u, 15u, 26u}) fields[i] = std::string_view("");  // the texts
  fields[27] = std::nullopt;
  fields[28] = std::string_view(R"({"1":2})");
  fields[0] = std::string_view("18446744073709551615");
  auto img = UserImage::FromFields(fields);
  ASSERT_TRUE(img.ok()) << img.status().message();
  EXPECT_TRUE(img->exists());
  EXPECT_EQ(img->Get("id"), db::Value(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(img->Text("oftengames"), "");
  EXPECT_TRUE(img->Get("oftengames").IsNull());
  EXPECT_EQ(img->Game().reg_play_game, R"({"1":2})");

  struct Bad {
    size_t at;
    std::optional<std::string_view> field;
  };
  const Bad bad[] = {{0, std::nullopt}, {1, "-1"}, {3, "x"}, {16, "200"}, {6, ""}, {5, std::nullopt}};
  for (const Bad& b : bad) {
    auto f = fields;
    f[b.at] = b.field;
    EXPECT_FALSE(UserImage::FromFields(f).ok()) << b.at;
  }
  fields.pop_back();
  EXPECT_FALSE(UserImage::FromFields(fields).ok());
}

TEST(UserImageTest, StatementsAsTheServerStoresThem) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    db::SBValues vals;
    bool exact;
    bool changed;
    const char* column;  // of the result looked at
    db::Value want;
  };
  const std::string long33(33, 'x');
  const std::string chars32 = std::string(31, 'x') + "\xC3\xA9";  // 32 characters, 33 bytes
  const Case cases[] = {
      {"set", {{"ad", int64_t{5}}}, true, true, "ad", int64_t{5}},
      {"the same value changes nothing", {{"ad", int64_t{0}}}, true, false, "ad", int64_t{0}},
      {"increment", {{"rounds", db::IncVal{3, ""}}}, true, true, "rounds", int64_t{3}},
      {"increment of 0 changes nothing", {{"rounds", db::IncVal{0, ""}}}, true, false, "rounds", int64_t{0}},
      {"increment of another column", {{"ad", db::IncVal{2, "rounds"}}}, true, true, "ad", int64_t{2}},
      {"unsigned from a signed value", {{"appid", int64_t{9}}}, true, true, "appid", uint64_t{9}},
      {"unsigned below 0", {{"appid", int64_t{-1}}}, false, false, "", {}},
      {"unsigned below 0 by an increment", {{"appid", db::IncVal{-1, ""}}}, false, false, "", {}},
      {"signed beyond its range", {{"ad", std::numeric_limits<uint64_t>::max()}}, false, false, "", {}},
      {"tiny beyond its range", {{"sex", int64_t{128}}}, false, false, "", {}},
      {"tiny at its range", {{"sex", int64_t{-128}}}, true, true, "sex", int64_t{-128}},
      {"boolean", {{"ad", true}}, true, true, "ad", int64_t{1}},
      {"integral double", {{"ad", 7.0}}, true, true, "ad", int64_t{7}},
      {"fraction", {{"ad", 7.5}}, false, false, "", {}},
      {"text for a number", {{"ad", "7"}}, false, false, "", {}},
      {"number for a text", {{"source", int64_t{-12}}}, true, true, "source", "-12"},
      {"NULL for a NOT NULL column", {{"ad", db::Value()}}, false, false, "", {}},
      {"NULL for a tally", {{"oftengames", db::Value()}}, true, false, "oftengames", {}},
      {"text of 32 characters", {{"lastlogintime", chars32}}, true, true, "lastlogintime", chars32},
      {"text too long", {{"lastlogintime", long33}}, false, false, "", {}},
      {"text not UTF-8", {{"source", "a\xFF"}}, false, false, "", {}},
      {"trailing blanks kept", {{"source", "a  "}}, true, true, "source", "a  "},
      {"unknown column", {{"level", int64_t{1}}}, false, false, "", {}},
      {"unknown base", {{"ad", db::IncVal{1, "level"}}}, false, false, "", {}},
      {"a value no statement takes", {{"ad", db::Unsupported{"[]interface {}", "[1]"}}}, false, false, "", {}},
      {"bytes", {{"source", db::Bytes{'a'}}}, false, false, "", {}},
      {"the least amount", {{"ad", db::IncVal{std::numeric_limits<int64_t>::min(), ""}}}, false, false, "", {}},
  };
  for (const Case& c : cases) {
    UserImage img = Fresh(7);
    UserImage::Applied a = img.Update(c.vals);
    EXPECT_EQ(a.exact, c.exact) << c.name << ": " << a.why;
    EXPECT_EQ(img.known(), c.exact) << c.name;
    if (!c.exact) {
      EXPECT_FALSE(a.why.empty()) << c.name;
      // Unknown from then on.
      EXPECT_FALSE(img.Update({{"ad", int64_t{1}}}).exact) << c.name;
      continue;
    }
    EXPECT_EQ(a.changed, c.changed) << c.name;
    EXPECT_EQ(img.Get(c.column), c.want) << c.name;
  }

  // Overflow at the edges of 64 bits, NULL plus a number.
  UserImage img = Fresh(7);
  ASSERT_TRUE(img.Update({{"ad", kMax}}).exact);
  EXPECT_FALSE(img.Update({{"ad", db::IncVal{1, ""}}}).exact);
  img = Fresh(7);
  ASSERT_TRUE(img.Update({{"ad", kMax - 1}}).exact);
  EXPECT_TRUE(img.Update({{"ad", db::IncVal{1, ""}}}).exact);
  EXPECT_EQ(img.Get("ad"), db::Value(kMax));
  img = Fresh(7);
  ASSERT_TRUE(img.Update({{"appid", std::numeric_limits<uint64_t>::max()}}).exact);
  EXPECT_FALSE(img.Update({{"appid", db::IncVal{1, ""}}}).exact);
  img = Fresh(7);
  UserImage::Applied a = img.Update({{"oftengames", db::IncVal{1, ""}}});  // NULL + 1
  EXPECT_TRUE(a.exact) << a.why;
  EXPECT_FALSE(a.changed);
  EXPECT_TRUE(img.Get("oftengames").IsNull());
  img = Fresh(7);
  EXPECT_FALSE(img.Update({{"reg_playgame", "{}"}, {"rounds", db::IncVal{1, "reg_playgame"}}}).exact);
}

TEST(UserImageTest, InsertsAndTheRowThatIsNotThere) {
  UserImage none;
  // An update of no row changes nothing, but still refuses what it cannot know.
  UserImage::Applied a = none.Update({{"rounds", db::IncVal{1, ""}}, {"lastgametime", "t"}});
  EXPECT_TRUE(a.exact);
  EXPECT_FALSE(a.changed);
  EXPECT_FALSE(none.exists());
  EXPECT_FALSE(UserImage().Update({{"level", int64_t{1}}}).exact);

  // An insert stores an increment's amount over the defaults.
  UserImage img;
  a = img.InsertIgnore({{"id", uint64_t{7}}, {"rounds", db::IncVal{2, ""}}, {"lastgametime", "t"}});
  ASSERT_TRUE(a.exact) << a.why;
  EXPECT_TRUE(a.changed);
  EXPECT_EQ(img.Get("rounds"), db::Value(int64_t{2}));
  EXPECT_EQ(img.Get("appid"), db::Value(uint64_t{0}));
  EXPECT_EQ(img.Get("source"), db::Value(std::string()));
  EXPECT_TRUE(img.Get("oftengames").IsNull());
  EXPECT_EQ(img.Values().size(), kUserColumnCount);

  // A second insert of the row leaves it as it is.
  a = img.InsertIgnore({{"id", uint64_t{7}}, {"rounds", int64_t{9}}});
  EXPECT_TRUE(a.exact);
  EXPECT_FALSE(a.changed);
  EXPECT_EQ(img.Get("rounds"), db::Value(int64_t{2}));

  EXPECT_FALSE(UserImage().InsertIgnore({{"ad", int64_t{1}}}).exact);  // no id
  EXPECT_FALSE(Fresh(7).InsertIgnore({{"id", uint64_t{8}}}).exact);   // another row
  EXPECT_FALSE(UserImage().InsertIgnore({{"id", uint64_t{7}}, {"sex", int64_t{300}}}).exact);
}

// A login folded onto the image, then the synchronisation's insert: the
// same path a batch takes for a user who has no row.
TEST(UserImageTest, FoldsOfOneUserInOrder) {
  UserImage img;
  LoginEvent login{7, "2021-03-02 08:00:00", 3, 4};
  db::SBValues vals = LoginValues(login, img.LastLoginTime(), ProductInfo{55, 2});
  UserImage::Applied a = img.Update(vals);
  ASSERT_TRUE(a.exact);
  ASSERT_FALSE(a.changed);  // no row: the user is synchronised
  AccountAnswer answer;
  answer.user.ID = 7;
  answer.user.AppID = 3;
  SyncColumns(7, answer, ProductInfo{55, 2}, std::nullopt, 2021, vals);
  a = img.InsertIgnore(vals);
  ASSERT_TRUE(a.exact) << a.why;

  GameExitEvent exit;
  exit.user_id = 7;
  exit.rounds = 2;
  exit.exittime = "2021-03-02 09:00:00";
  exit.game_id = 12;
  exit.played = 30;
  for (int i = 0; i < 2; ++i) {
    a = img.Update(GameExitValues(exit, img.Game()));
    ASSERT_TRUE(a.exact) << a.why;
    EXPECT_TRUE(a.changed);
  }
  EXPECT_EQ(img.Text("oftengames"), R"({"12":4})");
  EXPECT_EQ(img.Text("rounds_today"), "4");
  EXPECT_EQ(img.Text("onlinetime"), "60");
  EXPECT_EQ(img.Text("lastlogintime"), "2021-03-02 08:00:00");

  // The same login again changes nothing: a per-message update would find
  // no row changed and synchronise.
  a = img.Update(LoginValues(login, img.LastLoginTime(), ProductInfo{55, 2}));
  EXPECT_TRUE(a.exact);
  EXPECT_FALSE(a.changed);
}

}  // namespace
}  // namespace app::fold
