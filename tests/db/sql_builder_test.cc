// Statement texts of the builder, built without running them.

#include "db/sql_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/bind.h"

namespace db {
namespace {

TEST(SqlBuilderTest, InsertTexts) {
  auto one = Insert(true).Table("promotion.users").AddValue("id", 7);
  auto sql = one.ToSql();
  ASSERT_TRUE(sql.ok());
  EXPECT_EQ(*sql, "INSERT IGNORE INTO promotion.users (`id`) VALUES (?)");
  EXPECT_EQ(one.GetArgs(), (Args{7}));

  // Columns in name order, arguments in the same order; an increment inserts its amount.
  SBValues vals{{"zeta", "z"}, {"alpha", uint64_t{1}}, {"mid", IncVal{3, ""}}};
  auto two = Insert().Table("t").Value(vals);
  sql = two.ToSql();
  ASSERT_TRUE(sql.ok());
  EXPECT_EQ(*sql, "INSERT INTO t (`alpha`,`mid`,`zeta`) VALUES (?,?,?)");
  EXPECT_EQ(two.GetArgs(), (Args{uint64_t{1}, int64_t{3}, "z"}));

  // Calling ToSql again rebuilds the arguments, it does not add to them.
  ASSERT_TRUE(two.ToSql().ok());
  EXPECT_EQ(two.GetArgs().size(), 3u);

  EXPECT_EQ(Insert().AddValue("a", 1).ToSql().status().message(), "table cannot be empty");
  EXPECT_EQ(Insert().Table("t").ToSql().status().message(), "values cannot be empty");
  // A back-quote in a column name cannot end the quoted name.
  EXPECT_EQ(*Insert().Table("t").AddValue("a`b", 1).ToSql(), "INSERT INTO t (`a``b`) VALUES (?)");
}

TEST(SqlBuilderTest, UpdateTexts) {
  struct Case {
    Value v;
    std::string want;
    size_t args;
  } cases[] = {
      {5, "UPDATE promotion.users SET `c`=? WHERE id=?", 1},
      {IncVal{3, ""}, "UPDATE promotion.users SET `c`=`c`+3 WHERE id=?", 0},
      {IncVal{-3, ""}, "UPDATE promotion.users SET `c`=`c`-3 WHERE id=?", 0},
      {IncVal{0, ""}, "UPDATE promotion.users SET `c`=`c`+0 WHERE id=?", 0},
      {IncVal{3, "b"}, "UPDATE promotion.users SET `c`=`b`+3 WHERE id=?", 0},
      {IncVal{1, "x`y"}, "UPDATE promotion.users SET `c`=`x``y`+1 WHERE id=?", 0},
  };
  for (const auto& c : cases) {
    auto sb = Update().Table("promotion.users").AddValue("c", c.v).Where("id=?");
    auto sql = sb.ToSql();
    ASSERT_TRUE(sql.ok());
    EXPECT_EQ(*sql, c.want);
    EXPECT_EQ(sb.GetArgs().size(), c.args);
  }

  SBValues vals{{"b", "x"}, {"a", IncVal{2, ""}}, {"c", nullptr}};
  EXPECT_EQ(*Update().Table("t").Value(vals).Where("id=?").ToSql(),
            "UPDATE t SET `a`=`a`+2,`b`=?,`c`=? WHERE id=?");

  EXPECT_EQ(Update().Table("t").AddValue("a", 1).ToSql().status().message(),
            "updating all data is not safe");
  EXPECT_EQ(*Update().Table("t").AddValue("a", 1).Unsafe().ToSql(), "UPDATE t SET `a`=?");
  EXPECT_EQ(Update().Table("t").AddValue("a", 1).Unsafe().Unsafe(false).ToSql().status().message(),
            "updating all data is not safe");
  EXPECT_EQ(*Update().AddValue("a", 1).Where("id=1").ToSql(), "");
}

TEST(SqlBuilderTest, FullTextUpdate) {
  auto sb = Update().Table("t").AddValue("name", "O'Brien").AddValue("n", 5).Where("id=1");
  EXPECT_EQ(*sb.ToSql(true), "UPDATE t SET `n`=5,`name`='O''Brien' WHERE id=1");
  EXPECT_EQ(*sb.ToSql(false), "UPDATE t SET `n`=?,`name`=? WHERE id=1");
  EXPECT_EQ(*sb.ToSql(), "UPDATE t SET `n`=?,`name`=? WHERE id=1");
}

TEST(SqlBuilderTest, DeleteTexts) {
  EXPECT_EQ(Delete().Table("t").ToSql().status().message(), "deleting all data is not safe");
  EXPECT_EQ(*Delete().Table("t").Unsafe().ToSql(), "DELETE t FROM t");
  EXPECT_EQ(*Delete().Table("t").Where("id=?").ToSql(), "DELETE t FROM t WHERE id=?");
  EXPECT_EQ(Delete().Table("t").Unsafe(true).Unsafe(false).ToSql().status().message(),
            "deleting all data is not safe");
}

TEST(SqlBuilderTest, SelectTexts) {
  EXPECT_EQ(*Select("lastlogintime").From("promotion.users").Where("id=?").Limit(1, 0).ToSql(),
            "SELECT lastlogintime FROM promotion.users WHERE id=? LIMIT 0,1");
  EXPECT_EQ(*Select("a, b").From("t").Where("x=1").Group("a").Order("b DESC").Limit(10).ToSql(),
            "SELECT a, b FROM t WHERE x=1 GROUP BY a ORDER BY b DESC LIMIT 0,10");
  EXPECT_EQ(*Select("a").From("t").Limit(10, 20).ToSql(), "SELECT a FROM t LIMIT 20,10");
  EXPECT_EQ(*Select("1").ToSql(), "SELECT 1");

  // Only a MySQL handle (or one of no kind) gets a row limit.
  Database mysql("mysql", nullptr), none("", nullptr), other("mssql", nullptr);
  EXPECT_EQ(*Select("a").From("t").DB(&mysql).Limit(5).ToSql(), "SELECT a FROM t LIMIT 0,5");
  EXPECT_EQ(*Select("a").From("t").DB(&none).Limit(5).ToSql(), "SELECT a FROM t LIMIT 0,5");
  EXPECT_EQ(*Select("a").From("t").DB(&other).Limit(5).ToSql(), "SELECT a FROM t");
}

TEST(SqlBuilderTest, InsertOrUpdateText) {
  auto sb = InsertOrUpdate().Table("t").AddValue("id", 1).AddValue("n", 2).AddValue2("n", IncVal{2, ""});
  sb.AddValue2("m", "x");
  EXPECT_EQ(*sb.ToSql(), "INSERT INTO t (`id`,`n`) VALUES (?,?) ON DUPLICATE KEY UPDATE `m`=?,`n`=`n`+2");
  EXPECT_EQ(sb.GetArgs(), (Args{1, 2, "x"}));
}

TEST(SqlBuilderTest, ValueSharesTheCallersMap) {
  SBValues vals{{"a", 1}};
  auto sb = Update().Table("t").Value(vals).Where("id=1");
  EXPECT_EQ(*sb.ToSql(), "UPDATE t SET `a`=? WHERE id=1");
  vals.Add("b", 2);
  EXPECT_EQ(*sb.ToSql(), "UPDATE t SET `a`=?,`b`=? WHERE id=1");
}

TEST(SqlBuilderTest, ErrorsComeBackInTheResult) {
  SBResult r = Update().Table("t").AddValue("a", 1).Exec();
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Err.message(), "updating all data is not safe");
  // No handle to run on: an error, not a crash.
  r = Update().DB(static_cast<Database*>(nullptr)).Table("t").AddValue("a", 1).Where("id=1").Exec();
  EXPECT_FALSE(r.Success);
  EXPECT_FALSE(r.Err.ok());
  EXPECT_EQ(r.Sql, "UPDATE t SET `a`=? WHERE id=1");
  // A value with no literal in full-text mode.
  r = Update().Table("t").AddValue("a", Bytes{1}).Where("id=1").FullSql().Exec();
  EXPECT_EQ(r.Err.message(), "invalid sql argument type: []uint8 => [1] (sql: UPDATE t SET `a`=? WHERE id=1)");
}

TEST(SqlBuilderTest, ExecKeepsTheBuildersArguments) {
  // The caller's arguments join the builder's only for the run, also when
  // they are the builder's own, given back.
  auto sb = Update().DB(static_cast<Database*>(nullptr)).Table("t").AddValue("a", "x").AddValue("b", 2).Where("id=?");
  ASSERT_TRUE(sb.ToSql().ok());
  const Args own = sb.GetArgs();
  EXPECT_FALSE(sb.Exec({7}).Success);
  EXPECT_EQ(sb.GetArgs(), own);
  EXPECT_FALSE(sb.Exec(sb.GetArgs()).Success);
  EXPECT_EQ(sb.GetArgs(), own);
  const Args caller{7};
  EXPECT_FALSE(sb.Exec(caller).Success);
  EXPECT_EQ(sb.GetArgs(), own);
}

// The markers' places the builder knows while it writes its text (so that
// binding need not scan it): where known, exactly those a scan of the text
// finds in either server mode, for the service's usual statements and for
// given texts (table, columns, condition) full of quotes, comments, dashes,
// markers in quotes and other hostile bytes.
TEST(SqlBuilderTest, KnownMarkersAreThoseTheScanFinds) {
  using namespace std::string_literals;
  const std::vector<std::string> given = {
      "promotion.users", "id=?", "id=? AND a=?", "", "t?", "a='?'", "a=\"?\"", "a=`?`", "a=? -- ?", "a=? #?",
      "a=? /* ? */", "a=?-", "a-", "a=-1", "a=?/", "`t`", "'", "\\'?", "a=\\", "x\0?"s, "\xc3\xa9=?",
      "a=? OR b=?\n-- c=?", "/*! ? */", "??", "a IN (?,?,?)"};
  const std::vector<std::string> names = {"a", "onlinetime_today", "a`b", "`", "?", "'", "-", "--", "#", "/*",
                                          std::string(200, 'n'), "x\\", ""};
  size_t known = 0;
  auto check = [&known](SB& sb, const std::string& what) {
    auto text = sb.ToSql();
    if (!text.ok()) return;
    auto marks = sb.KnownMarkerPlaces();
    if (!marks) return;
    ++known;
    for (bool backslash : {true, false}) {
      const std::vector<size_t> found = FindMarkers(*text, backslash);
      ASSERT_EQ(std::vector<size_t>(marks->begin(), marks->end()), found)
          << what << " text " << testing::PrintToString(*text) << " backslash " << backslash;
    }
  };
  for (const std::string& g : given) {
    for (const std::string& n : names) {
      const std::string what = testing::PrintToString(g) + " / " + testing::PrintToString(n);
      auto upd = Update().Table(g.empty() ? "t" : g).AddValue(n, "v").AddValue("z", IncVal{-3, n}).Where(g).Unsafe();
      check(upd, "update " + what);
      auto ins = Insert(true).Table(g.empty() ? "t" : g).AddValue(n, 1).AddValue("m", IncVal{2, ""});
      check(ins, "insert " + what);
      auto up2 = InsertOrUpdate().Table(g.empty() ? "t" : g).AddValue(n, 1).AddValue2(n, IncVal{5, g});
      check(up2, "insert-or-update " + what);
      auto del = Delete().Table(g.empty() ? "t" : g).Where(g).Unsafe();
      check(del, "delete " + what);
      auto sel = Select(g.empty() ? "*" : g).From(g).Where(g).Group(g).Order(g).Limit(1, 0);
      check(sel, "select " + what);
      auto neg = Select("a").From("t").Where(g).Limit(-1, -2);
      check(neg, "select, negative limit " + what);
    }
  }
  // Many columns: the places are known up to a bound, and beyond it the
  // text is scanned.
  for (int columns : {10, 63, 64, 65, 200}) {
    SB sb = Update().Table("t").Where("id=?");
    for (int i = 0; i < columns; ++i) sb.AddValue("c" + std::to_string(i), i);
    check(sb, std::to_string(columns) + " columns");
    EXPECT_EQ(sb.KnownMarkerPlaces().has_value(), columns + 1 <= 64) << columns;
  }
  // The service's statements are bound without a scan.
  SBValues vals{{"lastlogintime", "2024-05-01 12:00:00"}, {"rounds_today", IncVal{1, ""}}, {"games", "{\"3\":2}"}};
  SB usual = Update().Table("promotion.users").Value(vals).Where("id=?");
  check(usual, "usual update");
  ASSERT_TRUE(usual.KnownMarkerPlaces().has_value());
  EXPECT_EQ(usual.KnownMarkerPlaces()->size(), 3u);
  SB one = Select("lastlogintime").From("promotion.users").Where("id=?").Limit(1, 0);
  check(one, "usual select");
  ASSERT_TRUE(one.KnownMarkerPlaces().has_value());
  EXPECT_EQ(one.KnownMarkerPlaces()->size(), 1u);
  EXPECT_GT(known, given.size() * names.size());
}

TEST(SBValuesTest, GettersConvertNothing) {
  SBValues v{{"s", "text"}, {"i", int64_t{5}}, {"i32", 7}, {"u", uint64_t{9}}, {"inc", IncVal{1, ""}}};
  EXPECT_EQ(v.GetString("s"), "text");
  EXPECT_EQ(v.GetString("i"), "");
  EXPECT_EQ(v.GetInt("i"), 5);
  EXPECT_EQ(v.GetInt64("i"), 5);
  EXPECT_EQ(v.GetInt64("i32"), 0);
  EXPECT_EQ(v.GetUint("u"), 9u);
  EXPECT_EQ(v.GetUint("i"), 0u);
  EXPECT_TRUE(v.Get("missing").IsNull());
  EXPECT_TRUE(v.IsExist("inc"));
  v.Del("inc");
  EXPECT_FALSE(v.IsExist("inc"));
}

// Adds, replacements and removals in every order: the same columns, values
// and name order as a map given the same operations.
using Columns = std::vector<std::pair<std::string, Value>>;

TEST(SBValuesTest, SameAsAMapUnderAnyOrderOfChanges) {
  const std::vector<std::string> names = {"", "a", "ab", "b", "ba", "onlinetime", "onlinetime_today", "z",
                                          "\x80", "A", "platform", "productid", "reg_appid"};
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    SBValues v;
    std::map<std::string, Value> want;
    // Every other round takes the names mostly in increasing order, as the
    // handlers add them: each add then goes past the greatest name so far.
    const bool rising = round % 2 == 1;
    size_t next = 0;
    for (int step = 0; step < 40; ++step) {
      const std::string& name = rising && rng() % 4 != 0 ? sorted[next++ % sorted.size()] : names[rng() % names.size()];
      if (rng() % 4 == 0) {
        v.Del(name);
        want.erase(name);
      } else {
        const Value x = rng() % 2 ? Value(int64_t{step}) : Value("text " + std::to_string(step));
        v.Add(name, x);
        want[name] = x;
      }
      ASSERT_EQ(v.size(), want.size());
      ASSERT_EQ(Columns(v.begin(), v.end()), Columns(want.begin(), want.end()));
      for (const std::string& n : names) {
        ASSERT_EQ(v.IsExist(n), want.count(n) == 1);
        ASSERT_EQ(v.Get(n), want.count(n) ? want[n] : Value());
      }
    }
    // A copy is the same set, on its own.
    SBValues copy = v;
    copy.Add("copy only", 1);
    EXPECT_FALSE(v.IsExist("copy only"));
    EXPECT_EQ(Columns(copy.begin(), copy.end()).size(), want.size() + 1);
    // A set moved from is empty and takes columns again; the one moved to
    // has them all.
    SBValues moved = std::move(copy);
    EXPECT_EQ(Columns(moved.begin(), moved.end()).size(), want.size() + 1);
    EXPECT_EQ(Columns(copy.begin(), copy.end()), Columns());
    copy.Add("b", 1);
    copy.Add("a", 2);
    EXPECT_EQ(Columns(copy.begin(), copy.end()), (Columns{{"a", Value(2)}, {"b", Value(1)}}));
    SBValues assigned;
    assigned.Add("assigned only", 3);
    assigned = std::move(moved);
    EXPECT_EQ(Columns(assigned.begin(), assigned.end()).size(), want.size() + 1);
    EXPECT_FALSE(assigned.IsExist("assigned only"));
    EXPECT_TRUE(moved.empty());
    moved.Add("m", 4);
    EXPECT_EQ(Columns(moved.begin(), moved.end()), (Columns{{"m", Value(4)}}));
  }
  // An initializer list keeps the first value of a column given twice.
  SBValues dup{{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(dup.Get("b"), Value(1));
  EXPECT_EQ(dup.begin()->first, "a");
}

// The room a thread keeps from one set of columns for the next: a set made
// after another was destroyed (on this thread or coming from another one)
// starts empty and holds only its own columns; a set larger than the room
// kept, and copies and moved sets, keep their own.
TEST(SBValuesTest, RoomKeptByTheThreadCarriesNoColumns) {
  auto filled = [](int n, const std::string& tag) {
    SBValues v;
    for (int i = 0; i < n; ++i) v.Add(tag + std::to_string(i), tag + " value " + std::to_string(i));
    return v;
  };
  for (int n : {1, 16, 17, 64, 65, 200}) {
    { SBValues gone = filled(n, "old"); }
    SBValues fresh;
    EXPECT_TRUE(fresh.empty());
    fresh.Add("a", 1);
    ASSERT_EQ(fresh.size(), 1u) << n;
    EXPECT_EQ(fresh.Get("a"), Value(1));
    EXPECT_FALSE(fresh.IsExist("old0"));
  }
  SBValues kept = filled(5, "x");
  SBValues copy = kept;
  SBValues moved = std::move(kept);
  { SBValues gone = filled(3, "y"); }
  EXPECT_EQ(Columns(copy.begin(), copy.end()), Columns(moved.begin(), moved.end()));
  // A set made on one thread and destroyed on another.
  SBValues from_thread;
  std::thread([&] { from_thread = filled(10, "t"); }).join();
  { SBValues gone = std::move(from_thread); }
  SBValues after = filled(2, "z");
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.GetString("z1"), "z value 1");
}

// Quotes the way a connection with the default server mode does.
class TestEscaper : public Escaper {
 public:
  explicit TestEscaper(bool no_backslash = false) : no_backslash_(no_backslash) {}
  bool AppendEscaped(std::string& out, std::string_view text) const override {
    for (char c : text) {
      if (c == '\'') out.push_back(no_backslash_ ? '\'' : '\\');
      out.push_back(c);
    }
    return true;
  }
  bool NoBackslashEscapes() const override { return no_backslash_; }

 private:
  bool no_backslash_;
};

TEST(BindArgsTest, MarkersOutsideQuotesAndComments) {
  struct Case {
    std::string sql;
    Args args;
    std::string want;
  } cases[] = {
      {"a=? AND b=?", {1, "x'y"}, "a=1 AND b='x\\'y'"},
      {"SELECT '?', ?", {2}, "SELECT '?', 2"},
      {"SELECT 'it''s ?', \"?\", `a?b`, ?", {3}, "SELECT 'it''s ?', \"?\", `a?b`, 3"},
      {"SELECT 'a\\'?', ?", {4}, "SELECT 'a\\'?', 4"},
      {"SELECT ? -- ?\n, ? # ?\n, ? /* ? */", {1, 2, 3}, "SELECT 1 -- ?\n, 2 # ?\n, 3 /* ? */"},
      {"SELECT 5-?", {1}, "SELECT 5-1"},
      {"SELECT /*!50000 ? */ 1", {7}, "SELECT /*!50000 7 */ 1"},
      {"v=?", {Bytes{0, 0x27, 0xff}}, "v=X'0027FF'"},
      {"v=?", {Bytes{}}, "v=X''"},
      {"v=?", {nullptr}, "v=NULL"},
      {"v=?", {true}, "v=true"},
      {"v=?", {0.1}, "v=0.1"},
      {"v=?", {1e300}, "v=1e+300"},
      {"v=?", {std::numeric_limits<uint64_t>::max()}, "v=18446744073709551615"},
  };
  TestEscaper esc;
  for (const auto& c : cases) {
    std::string out;
    utils::Status st = BindArgs(c.sql, c.args, esc, &out);
    ASSERT_TRUE(st.ok()) << c.sql << ": " << st.message();
    EXPECT_EQ(out, c.want);
  }
  // Without backslash escapes a backslash does not hide the closing quote.
  std::string out;
  ASSERT_TRUE(BindArgs("SELECT 'a\\', ?", {1}, TestEscaper(true), &out).ok());
  EXPECT_EQ(out, "SELECT 'a\\', 1");
}

TEST(BindArgsTest, Failures) {
  TestEscaper esc;
  std::string out;
  EXPECT_EQ(BindArgs("a=? AND b=?", {1}, esc, &out).message(), "sql: expected 2 arguments, got 1");
  EXPECT_EQ(BindArgs("a='?'", {1}, esc, &out).message(), "sql: expected 0 arguments, got 1");
  EXPECT_EQ(BindArgs("a=?", {IncVal{1, ""}}, esc, &out).message(),
            "sql: converting argument $1 type: unsupported type db.IncVal");
  EXPECT_FALSE(BindArgs("a=?", {std::numeric_limits<double>::infinity()}, esc, &out).ok());
  EXPECT_FALSE(BindArgs("a=?", {Unsupported{"map[string]interface {}", "map[]"}}, esc, &out).ok());
}

}  // namespace
}  // namespace db
