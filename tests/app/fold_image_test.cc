// The row image against a real server: the same column values applied by
// the handlers' UPDATE (and INSERT IGNORE) to a row of the deployed
// promotion.users and to its image in memory. Where the image says it knows
// the result, the server's row and the rows the statement changed must be
// what it says.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/fold.h"
#include "db/database.h"
#include "db/sql_builder.h"
#include "mariadb_server.h"
#include "peer_skip.h"
#include "schema_file.h"

namespace app::fold {
namespace {

constexpr char kTable[] = "promotion.users";

class UserImageServer : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    testdb::MariaDB* srv = testdb::Shared();
    if (srv == nullptr) {
      failure_ = new std::string(testdb::SharedError());
      return;
    }
    for (const char* schema : {"promotion", "main", "users"}) {
      if (utils::Status st = srv->CreateDatabase(schema); !st.ok()) {
        failure_ = new std::string(st.message());
        return;
      }
    }
    if (utils::Status st = srv->AdminExec(testschema::SchemaStatements()); !st.ok()) {
      failure_ = new std::string(st.message());
      return;
    }
    auto h = db::OpenMySQL(srv->Settings("promotion", 2, 4));
    if (!h.ok()) {
      failure_ = new std::string(h.status().message());
      return;
    }
    handle_ = new std::shared_ptr<db::Database>(*h);
    db::SetObj(*handle_);
  }

 protected:
  void SetUp() override {
    if (failure_ != nullptr) PC_SKIP_WITHOUT_PEER(*failure_);
    ASSERT_NE(handle_, nullptr);
  }

 public:
  // The row as the server holds it, or no row.
  static UserImage Read(uint64_t id) {
    auto rows = (*handle_)->Query(std::string("SELECT ") + kUserColumns + " FROM promotion.users WHERE id=?", {id});
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    if (!rows.ok() || !rows->Next()) return UserImage();
    std::vector<std::optional<std::string_view>> fields;
    for (size_t i = 0; i < rows->ColumnCount(); ++i) {
      fields.push_back(rows->IsNull(i) ? std::nullopt : std::optional<std::string_view>(rows->Text(i)));
    }
    auto img = UserImage::FromFields(fields);
    EXPECT_TRUE(img.ok()) << img.status().message();
    return img.ok() ? *img : UserImage();
  }

  static void Delete(uint64_t id) {
    auto r = (*handle_)->Exec("DELETE FROM promotion.users WHERE id=?", {id});
    ASSERT_TRUE(r.ok()) << r.status().message();
  }

  static std::string* failure_;
  static std::shared_ptr<db::Database>* handle_;
};

std::string* UserImageServer::failure_ = nullptr;
std::shared_ptr<db::Database>* UserImageServer::handle_ = nullptr;

std::string Describe(const db::SBValues& vals) {
  std::string out;
  for (const auto& [name, v] : vals) {
    out += " " + name + "=";
    if (const db::IncVal* inc = v.If<db::IncVal>()) {
      out += (inc->BaseField.empty() ? name : inc->BaseField) + "+(" + std::to_string(inc->Val) + ")";
    } else {
      out += db::TypeName(v) + ":" + db::ValueText(v);
    }
  }
  return out;
}

// Applies `vals` by today's UPDATE to the row of `id` and to `img`; where
// the image claims to know, the two agree. Gives whether it claimed so.
bool UpdateBoth(uint64_t id, UserImage& img, const db::SBValues& vals) {
  db::SBValues sent = vals;
  db::SBResult r = db::Update().Table(kTable).Value(sent).Where("id=?").Exec({id});
  const UserImage::Applied a = img.Update(vals);
  if (!a.exact) return false;
  EXPECT_TRUE(r.Success) << Describe(vals) << ": " << r.Err.message();
  EXPECT_EQ(r.Affected, a.changed ? 1 : 0) << Describe(vals);
  const UserImage stored = UserImageServer::Read(id);
  EXPECT_TRUE(stored == img) << Describe(vals);
  return true;
}

bool InsertBoth(uint64_t id, UserImage& img, const db::SBValues& vals) {
  db::SBValues sent = vals;
  db::SBResult r = db::Insert(true).Table(kTable).Value(sent).Exec();
  const UserImage::Applied a = img.InsertIgnore(vals);
  if (!a.exact) return false;
  // (An insert's result carries no count of rows: the row read tells.)
  EXPECT_TRUE(r.Success) << Describe(vals) << ": " << r.Err.message();
  EXPECT_TRUE(UserImageServer::Read(id) == img) << Describe(vals);
  return true;
}

// The edges the image decides on, one statement each on a row near them.
TEST_F(UserImageServer, EdgesAgreeWithTheServer) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  const db::SBValues start = {{"id", uint64_t{7}},  {"ad", kMax - 1},          {"share", kMin + 1},
                              {"appid", kUMax - 1}, {"reg_appid", uint64_t{1}}, {"sex", int64_t{126}},
                              {"oftengames", db::Value()}, {"reg_playgame", "{}"}, {"source", "a"}};
  struct Case {
    db::SBValues vals;
    bool exact;  // what the image is to claim
  };
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string emoji32;
  for (int i = 0; i < 32; ++i) emoji32 += emoji;
  const Case cases[] = {
      {{{"ad", db::IncVal{1, ""}}}, true},
      {{{"ad", db::IncVal{2, ""}}}, false},
      {{{"share", db::IncVal{-1, ""}}}, true},
      {{{"share", db::IncVal{-2, ""}}}, false},
      {{{"appid", db::IncVal{1, ""}}}, true},
      {{{"appid", db::IncVal{2, ""}}}, false},
      {{{"reg_appid", db::IncVal{-1, ""}}}, true},
      {{{"reg_appid", db::IncVal{-2, ""}}}, false},
      {{{"sex", db::IncVal{1, ""}}}, true},
      {{{"sex", db::IncVal{2, ""}}}, false},
      {{{"oftengames", db::IncVal{1, ""}}}, true},  // NULL + 1
      {{{"reg_playgame", db::IncVal{1, ""}}}, false},
      {{{"rounds", db::IncVal{5, "ad"}}}, false},     // beyond the range by another column
      {{{"rounds", db::IncVal{-5, "reg_appid"}}}, false},
      {{{"rounds", db::IncVal{5, "sex"}}}, true},
      {{{"ad", int64_t{0}}, {"rounds", db::IncVal{0, ""}}}, true},
      {{{"ad", kMax - 1}}, true},  // no change
      {{{"source", "A"}}, true},   // a change the collation would not see
      {{{"source", "a "}}, true},
      {{{"source", std::string("a\0b", 3)}}, true},
      {{{"source", "it's \\ \"q\""}}, true},
      {{{"lastlogintime", emoji32}}, true},
      {{{"lastlogintime", emoji32 + "x"}}, false},
      {{{"source", "a\xC3"}}, false},
      {{{"source", "\xED\xA0\x80"}}, false},  // a surrogate
      {{{"source", int64_t{-5}}}, true},
      {{{"source", uint64_t{kUMax}}}, true},
      {{{"source", true}}, false},
      {{{"ad", 5.0}}, true},
      {{{"ad", 1e15}}, true},
      {{{"ad", 2.5}}, false},
      {{{"ad", "5"}}, false},
      {{{"sex", int64_t{-129}}}, false},
      {{{"appid", int64_t{-1}}}, false},
      {{{"ad", db::Value()}}, false},
      {{{"oftengames", db::Value()}}, true},
      {{{"reg_playgame", db::Value()}}, true},
      {{{"level", int64_t{1}}}, false},
      {{{"id", uint64_t{7}}}, true},
  };
  for (const Case& c : cases) {
    Delete(7);
    UserImage img;
    ASSERT_TRUE(InsertBoth(7, img, start));
    EXPECT_EQ(UpdateBoth(7, img, c.vals), c.exact) << Describe(c.vals);
  }

  // Inserts: of a new row (an increment stores its amount), of one that is
  // there, without id.
  Delete(8);
  UserImage img;
  EXPECT_TRUE(InsertBoth(8, img, {{"id", uint64_t{8}}, {"rounds", db::IncVal{3, ""}}, {"lastgametime", "t"}}));
  EXPECT_TRUE(InsertBoth(8, img, {{"id", uint64_t{8}}, {"rounds", int64_t{9}}}));
  UserImage none;
  EXPECT_FALSE(none.InsertIgnore({{"ad", int64_t{1}}}).exact);
  // An update of no row changes nothing.
  Delete(9);
  UserImage nine;
  EXPECT_TRUE(UpdateBoth(9, nine, {{"rounds", db::IncVal{1, ""}}, {"lastgametime", "t"}}));
  EXPECT_FALSE(nine.exists());
}

// Random statements of the handlers' shapes and beyond, on rows near the
// edges: the image either says it does not know or agrees with the server.
TEST_F(UserImageServer, RandomStatementsAgreeWithTheServer) {
  std::mt19937_64 rng(20270104);
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> columns = {
      "appid", "channelid", "productid", "platform", "lastlogintime", "ad_today", "share_today", "onlinetime_today",
      "reg_appid", "source", "regtime", "sex", "age", "ad", "onlinetime", "rounds", "rounds_today", "lastgametime",
      "oftengames", "reg_playgame", "reg_gametime", "level"};
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<db::Value> values = {
      int64_t{0},  int64_t{1}, int64_t{-1}, int64_t{127}, int64_t{128}, int64_t{-128}, int64_t{-129}, kMax, kMin,
      uint64_t{5}, std::numeric_limits<uint64_t>::max(), true, false, 3.0, 0.5, -2.0, db::Value(),
      "", "2021-03-02 08:00:00", "2021-03-03 00:00:00", "12", "x  ", std::string(32, 'z'), std::string(33, 'z'),
      R"({"12":3})", "\xC3\xA9t\xC3\xA9", "bad\xFF", int8_t{-3}, uint32_t{4000000000u},
  };
  const std::vector<int64_t> amounts = {0, 1, -1, 2, 30, -30, kMax, kMin + 1, kMin, 1000000007};

  // A row to start from: the handlers' row of some activity, or one near the
  // edges, as the server stores it.
  auto start = [&](uint64_t id) {
    db::SBValues v = {{"id", id}};
    if (pick(2) == 0) {
      v.Add("ad", pick(2) == 0 ? kMax - 1 : int64_t{10});
      v.Add("rounds", pick(2) == 0 ? kMin + 1 : int64_t{3});
      v.Add("appid", pick(2) == 0 ? std::numeric_limits<uint64_t>::max() : uint64_t{1});
      v.Add("sex", pick(2) == 0 ? int64_t{127} : int64_t{-1});
    }
    if (pick(2) == 0) v.Add("oftengames", R"({"12":3})");
    if (pick(2) == 0) v.Add("lastgametime", "2021-03-02 07:00:00");
    return v;
  };

  int exact = 0, total = 0;
  for (uint64_t id = 100; id < 120; ++id) {
    Delete(id);
    UserImage img;
    if (pick(4) != 0) {
      ASSERT_TRUE(InsertBoth(id, img, start(id)));
    }
    for (int step = 0; step < 20; ++step) {
      db::SBValues vals;
      const size_t n = 1 + pick(4);
      for (size_t k = 0; k < n; ++k) {
        const std::string& column = columns[pick(columns.size())];
        if (pick(2) == 0) {
          const std::string base = pick(4) == 0 ? columns[pick(columns.size())] : std::string();
          vals.Add(column, db::IncVal{amounts[pick(amounts.size())], base});
        } else {
          vals.Add(column, values[pick(values.size())]);
        }
      }
      ++total;
      bool known = false;
      if (pick(5) == 0 && !img.exists()) {
        db::SBValues ins = vals;
        ins.Add("id", id);
        known = InsertBoth(id, img, ins);
      } else {
        known = UpdateBoth(id, img, vals);
      }
      if (known) {
        ++exact;
      } else {
        img = Read(id);  // the server's row, known again
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The image knows most of what the handlers write; a table of near-edge
  // values still leaves it a good share to claim.
  EXPECT_GT(exact, total / 4) << exact << " of " << total;
}

// The folds' own statements on a real row: a user's logins and game exits
// over day boundaries, applied one by one by the server and in memory.
TEST_F(UserImageServer, FoldedEventsAgreeWithTheServer) {
  Delete(42);
  UserImage img;
  AccountAnswer answer;
  answer.user.ID = 42;
  answer.user.AppID = 3;
  answer.user.Source = "web";
  answer.user.RegDate = "2021-03-01 10:00:00";
  db::SBValues first = LoginValues(LoginEvent{42, "2021-03-01 10:00:00", 3, 4}, img.LastLoginTime(), {55, 2});
  ASSERT_TRUE(UpdateBoth(42, img, first));
  ASSERT_FALSE(img.exists());
  SyncColumns(42, answer, {55, 2}, userShareData{1, 2, 3, 4, 5}, 2021, first);
  ASSERT_TRUE(InsertBoth(42, img, first));

  const char* times[] = {"2021-03-01 11:00:00", "2021-03-01 23:59:59", "2021-03-02 00:00:00", "2021-03-02 00:00:00",
                         "2021-03-03 12:00:00"};
  int64_t game = 1;
  for (const char* t : times) {
    GameExitEvent e;
    e.user_id = 42;
    e.rounds = game;
    e.exittime = t;
    e.game_id = game % 3;
    e.played = 60 * game;
    e.registration_day = std::string_view(t).starts_with("2021-03-01");
    ++game;
    ASSERT_TRUE(UpdateBoth(42, img, GameExitValues(e, img.Game()))) << t;
    ASSERT_TRUE(UpdateBoth(42, img, LoginValues(LoginEvent{42, t, 3, static_cast<uint64_t>(game % 2)}, img.LastLoginTime(), {55, 2}))) << t;
    // A promotion's increment and plain update.
    PromotionPlan p = PlanPromotion(R"({"id":42,"__action__":"update","@+ad":2,"share_today":1})");
    ASSERT_TRUE(UpdateBoth(42, img, p.vals)) << t;
  }
  EXPECT_EQ(img.Text("rounds"), "15");
}

}  // namespace
}  // namespace app::fold
