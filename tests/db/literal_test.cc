/*
 * Pins down how a statement is written out with its argument values in the text. Quote is checked
 * for the escaped body of a string alone; FullSql puts the arguments, as literals, in place of the
 * ? markers from left to right. Its result holds either the text or an error status, so the tests
 * look at ok() first.
 */
#include "db/literal.h"

#include <gtest/gtest.h>

#include <charconv>
#include <limits>

namespace db {
namespace {

// Both characters are escaped by doubling, and the result has no enclosing quotes: a\b becomes
// a\\b.
TEST(QuoteTest, KeepsApostrophesAndBackslashes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"O'Brien", "O''Brien"},
      {"it's", "it''s"},
      {"a\\b", "a\\\\b"},
      {"'\\'", "''\\\\''"},
      {"", ""},
      {"\\'; DROP TABLE t; --", "\\\\''; DROP TABLE t; --"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

// A ? inside quotes counts as a marker too: in a='?' AND b=? the first argument, 1, lands between
// the quotes. A float is widened to double before printing, so 0.1f shows as 0.10000000149011612.
TEST(FullSqlTest, Literals) {
  struct Case {
    std::string sql;
    Args args;
    std::string want;
  } cases[] = {
      {"SELECT 1", {1, "x"}, "SELECT 1"},
      {"a=? AND b=?", {1, "x"}, "a=1 AND b='x'"},
      {"a=?", {nullptr}, "a=NULL"},
      {"a=?", {Value()}, "a=NULL"},
      {"a=?", {true}, "a=true"},
      {"a=?", {false}, "a=false"},
      {"a=?", {"it's"}, "a='it''s'"},
      {"a=?", {"a\\b"}, "a='a\\\\b'"},
      {"a='?' AND b=?", {1, 2}, "a='1' AND b=2"},
      {"a=?", {static_cast<uint8_t>(255)}, "a=255"},
      {"a=?", {static_cast<int8_t>(-1)}, "a=-1"},
      {"a=?", {static_cast<int16_t>(-32768)}, "a=-32768"},
      {"a=?", {std::numeric_limits<int64_t>::min()}, "a=-9223372036854775808"},
      {"a=?", {std::numeric_limits<uint64_t>::max()}, "a=18446744073709551615"},
      {"a=?", {1000000.0}, "a=1000000"},
      {"a=?", {0.000001}, "a=0.000001"},
      {"a=?", {1e21}, "a=1000000000000000000000"},
      {"a=?", {0.1}, "a=0.1"},
      {"a=?", {-2.5}, "a=-2.5"},
      {"a=?", {0.1f}, "a=0.10000000149011612"},
      {"a=?", {std::string("")}, "a=''"},
  };
  for (const auto& c : cases) {
    auto r = FullSql(c.sql, c.args);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.status().message();
    EXPECT_EQ(*r, c.want) << c.sql;
  }
}

TEST(FullSqlTest, ValuesWithoutLiteralFail) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Bytes{1, 2, 3}, "invalid sql argument type: []uint8 => [1 2 3] (sql: a=?)"},
      {IncVal{3, ""}, "invalid sql argument type: db.IncVal => {3 } (sql: a=?)"},
      {IncVal{-1, "b"}, "invalid sql argument type: db.IncVal => {-1 b} (sql: a=?)"},
      {Unsupported{"[]interface {}", "[1 2]"}, "invalid sql argument type: []interface {} => [1 2] (sql: a=?)"},
      {std::numeric_limits<double>::quiet_NaN(), "invalid sql argument type: float64 => NaN (sql: a=?)"},
  };
  for (const auto& c : cases) {
    auto r = FullSql("a=?", {c.v});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.want);
  }
}

TEST(FullSqlTest, ArgumentCountMustMatchMarkers) {
  EXPECT_FALSE(FullSql("a=? AND b=?", {1}).ok());
  EXPECT_FALSE(FullSql("a=?", {1, 2}).ok());
  EXPECT_FALSE(FullSql("a=?", {}).ok());
}

TEST(FullSqlTest, FloatsReadBackTheSame) {
  const double values[] = {0.1, 1.0 / 3, 123456.789, 5e-324, 1.7976931348623157e308, -0.0, 2.0 / 3e10};
  for (double v : values) {
    auto r = FullSql("?", {v});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->find('e'), std::string::npos) << *r;
    // from_chars leaves its target alone on failure, and 1 is not among the values. Starting from
    // 0 would let -0.0 compare equal without a parse.
    double back = 1;
    auto fc = std::from_chars(r->data(), r->data() + r->size(), back);
    // The number must use up the whole text, not just a prefix.
    EXPECT_EQ(fc.ptr, r->data() + r->size()) << *r;
    EXPECT_EQ(back, v) << *r;
  }
}

}  // namespace
}  // namespace db
