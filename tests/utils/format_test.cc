/*
 * Pins the text that Sprintf and ToValueText give for scalars, containers, records, pointers and
 * JSON. Sprintf is checked for how it matches verbs to arguments, ToValueText for the default form
 * of a single value. Maps appear in key order, even unordered ones, so the expected strings are
 * stable.
 */
#include "utils/format.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace {

struct Point {
  int X = 1;
  std::string Name = "p";
  // std::tie yields references to the members, so rendering sees the record's fields in this
  // order: {1 p}.
  auto FieldValues() const { return std::tie(X, Name); }
};

TEST(FormatTest, Verbs) {
  EXPECT_EQ(utils::Sprintf("a %s b %d c %v %%", "x", -1, true), "a x b -1 c true %");
  EXPECT_EQ(utils::Sprintf("no args %s"), "no args %!s(MISSING)");
  EXPECT_EQ(utils::Sprintf("err: %s", utils::Status::Error("boom")), "err: boom");
  // The verb picks the form of bytes: %s copies them as text, %v lists their numbers, 123 for '{'
  // and 125 for '}'.
  EXPECT_EQ(utils::Sprintf("%s|%v", utils::Bytes{'{', '}'}, utils::Bytes{'{', '}'}), "{}|[123 125]");
  EXPECT_EQ(utils::Sprintf("100%"), "100%");
  EXPECT_EQ(utils::Sprintf("%q", 1), "%q");
}

TEST(FormatTest, DefaultRendering) {
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  std::unordered_map<int, std::string> um{{3, "c"}, {1, "a"}, {2, "b"}};
  auto ptr = std::make_shared<Point>();
  std::shared_ptr<Point> none;
  std::optional<int> empty;
  EXPECT_EQ(utils::ToValueText(m), "map[a:1 b:2]");
  EXPECT_EQ(utils::ToValueText(um), "map[1:a 2:b 3:c]");
  EXPECT_EQ(utils::ToValueText(std::vector<std::string>{"x", "y"}), "[x y]");
  EXPECT_EQ(utils::ToValueText(std::vector<int>{}), "[]");
  EXPECT_EQ(utils::ToValueText(Point{}), "{1 p}");
  EXPECT_EQ(utils::ToValueText(ptr), "&{1 p}");
  EXPECT_EQ(utils::ToValueText(none), "<nil>");
  EXPECT_EQ(utils::ToValueText(empty), "<nil>");
  EXPECT_EQ(utils::ToValueText(uint8_t{255}), "255");
  EXPECT_EQ(utils::ToValueText(int8_t{-1}), "-1");
  EXPECT_EQ(utils::ToValueText(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST(FormatTest, FloatsAsShortestText) {
  // The cases sit on both sides of each switch to exponent form: 100000 stays plain but 1e6 does
  // not, and 0.0001 stays plain but 0.00001 does not.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"}, {2.5, "2.5"}, {-2.7, "-2.7"}, {100000, "100000"}, {1e6, "1e+06"},
      {123456789.0, "1.23456789e+08"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0, "0"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(utils::ToValueText(v), want);
  EXPECT_EQ(utils::ToValueText(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(FormatTest, JsonValuesRenderLikeDecodedValues) {
  auto doc = nlohmann::json::parse(R"({"b":[1,"x",null],"a":{"k":true},"c":2.5})");
  EXPECT_EQ(utils::ToValueText(doc), "map[a:map[k:true] b:[1 x <nil>] c:2.5]");
  EXPECT_EQ(utils::ToValueText(nlohmann::json::parse(R"([[],{},[{}],{"e":[]},"s"])")), "[[] map[] [map[]] map[e:[]] s]");
}

// A value nested far deeper than one call per level would survive renders
// all the same.
TEST(FormatTest, DeeplyNestedJsonRendersWithoutRecursion) {
  constexpr int kDepth = 200000;
  // The brackets surround one small object, so the expected text differs from the input only
  // there: {"k":1} becomes map[k:1].
  std::string text(kDepth, '[');
  text += "{\"k\":1}";
  text.append(kDepth, ']');
  auto doc = nlohmann::json::parse(text);
  std::string want(kDepth, '[');
  want += "map[k:1]";
  want.append(kDepth, ']');
  EXPECT_EQ(utils::ToValueText(doc), want);
}

}  // namespace
