// Conversions of decoded values into C++ numbers and texts, as the account
// service's replies need them (npm peers send big integers as doubles and
// integer map keys as texts).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "hprose/reader.h"
#include "hprose/value.h"

namespace hprose {
namespace {

// A failed decode is recorded as a test failure and gives a default Value, so the caller never
// dereferences an error result and its remaining checks still run.
Value D(const std::string& wire) {
  auto v = Decode(wire);
  EXPECT_TRUE(v.ok()) << wire << ": " << v.status().message();
  return v.ok() ? *v : Value();
}

TEST(ValueConversion, IntegersByTheReadingRules) {
  struct Case {
    std::string wire;
    bool int_ok;
    int64_t i;
    bool uint_ok;
    uint64_t u;
  };
  const Case cases[] = {
      {"7", true, 7, true, 7},
      {"i-5;", true, -5, false, 0},
      {"l9223372036854775807;", true, INT64_MAX, true, static_cast<uint64_t>(INT64_MAX)},
      {"l-9223372036854775808;", true, INT64_MIN, false, 0},
      {"l18446744073709551615;", false, 0, true, UINT64_MAX},
      {"l99999999999999999999;", false, 0, false, 0},
      {"d1234567890123;", true, 1234567890123, true, 1234567890123},
      {"d-2147483649;", true, -2147483649LL, false, 0},
      {"d1.5;", false, 0, false, 0},
      {"d1e30;", false, 0, false, 0},
      {"d9223372036854775808;", false, 0, true, 9223372036854775808ULL},
      {"N", false, 0, false, 0},
      {"I+", false, 0, false, 0},
      {"n", true, 0, true, 0},
      {"e", true, 0, true, 0},
      {"t", true, 1, true, 1},
      {"f", true, 0, true, 0},
      {"s3\"123\"", true, 123, true, 123},
      {"s2\"-4\"", true, -4, false, 0},
      {"u9", true, 9, true, 9},
      {"s3\"abc\"", false, 0, false, 0},
      {"a{}", false, 0, false, 0},
      {"b1\"1\"", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    Value v = D(c.wire);
    auto i = v.ToInt64();
    EXPECT_EQ(i.ok(), c.int_ok);
    if (i.ok() && c.int_ok) {
      EXPECT_EQ(*i, c.i);
    }
    // A value not of the type asked for is a reply this process cannot read.
    if (!i.ok()) {
      EXPECT_EQ(i.status().code(), utils::Code::kInternal);
    }
    auto u = v.ToUint64();
    EXPECT_EQ(u.ok(), c.uint_ok);
    if (u.ok() && c.uint_ok) {
      EXPECT_EQ(*u, c.u);
    }
    if (!u.ok()) {
      EXPECT_EQ(u.status().code(), utils::Code::kInternal);
    }
  }
}

TEST(ValueConversion, DoublesTextsAndBooleans) {
  // 2^64-1 has no exact double. Both the conversion and the literal round to 2^64, so they still
  // agree.
  EXPECT_DOUBLE_EQ(*D("l18446744073709551615;").ToDouble(), 18446744073709551615.0);
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(*D("N").ToDouble()));
  EXPECT_EQ(*D("I-").ToDouble(), -std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(*D("s3\"2.5\"").ToDouble(), 2.5);
  EXPECT_FALSE(D("a{}").ToDouble().ok());

  EXPECT_EQ(*D("s2\"ok\"").ToText(), "ok");
  EXPECT_EQ(*D("e").ToText(), "");
  EXPECT_EQ(*D("n").ToText(), "");
  EXPECT_EQ(*D("i42;").ToText(), "42");
  EXPECT_EQ(*D("b2\"xy\"").ToText(), "xy");
  EXPECT_FALSE(D("m{}").ToText().ok());

  EXPECT_TRUE(*D("t").ToBool());
  EXPECT_FALSE(*D("0").ToBool());
  EXPECT_TRUE(*D("s4\"true\"").ToBool());
  EXPECT_FALSE(D("s3\"yes\"").ToBool().ok());
}

TEST(ValueConversion, IntegerKindsAreNormalised) {
  // An unsigned value that fits int64_t is stored as kInt, which is why the two fives compare
  // equal. kUint is left for values above INT64_MAX.
  EXPECT_EQ(Value(uint64_t{5}).kind(), Value::Kind::kInt);
  EXPECT_EQ(Value(uint64_t{5}), Value(5));
  EXPECT_EQ(Value(std::numeric_limits<uint64_t>::max()).kind(), Value::Kind::kUint);
  EXPECT_EQ(D("l18446744073709551615;"), Value(std::numeric_limits<uint64_t>::max()));
}

TEST(ValueLookup, MapsByTextOrIntegerKeyAndObjectsByField) {
  // Integer keys as a 64-bit writer sends them and as an npm echo does (texts).
  Value m = D("m2{1i5;u2s2\"ab\"}");
  // On the wire the first key is the integer 1 and the second, u2, is the one-character text "2".
  // Find(2) must match that text key, as Find("2") does.
  ASSERT_NE(m.Find(1), nullptr);
  EXPECT_EQ(*m.Find(1), Value(5));
  ASSERT_NE(m.Find(2), nullptr);
  EXPECT_EQ(*m.Find(2), Value("ab"));
  EXPECT_EQ(m.Find(3), nullptr);
  ASSERT_NE(m.Find("2"), nullptr);

  // The class P declares the fields x and y once, then o0{12} refers to that class by index and
  // fills them in order: x=1, y=2.
  Value o = D("c1\"P\"2{s1\"x\"s1\"y\"}o0{12}");
  ASSERT_NE(o.Find("y"), nullptr);
  EXPECT_EQ(*o.Find("y"), Value(2));
  EXPECT_EQ(o.Find("z"), nullptr);
  EXPECT_EQ(Value(5).Find("x"), nullptr);
}

TEST(ValueIdentity, SharedContainersDecodeAsOne) {
  // A reference reads back as the very same list, and writing it again gives
  // the reference once more.
  Value v = D("a2{a1{1}r1;}");
  ASSERT_EQ(v.AsList().size(), 2u);
  // References count from 0 in order of appearance: the outer list is 0 and the inner list is 1,
  // so r1 names the first element. Equal contents would not be enough; the identities must match.
  EXPECT_EQ(v.AsList()[0].Identity(), v.AsList()[1].Identity());
}

}  // namespace
}  // namespace hprose
