// The user id and the increment amounts of promotion messages, by the kind of
// the JSON value.

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "app/json_value.h"
#include "app/topic_handler_promotion.h"

namespace app {
namespace {

using nlohmann::json;

TEST(PromotionValues, UserIdByKind) {
  struct Case {
    const char* doc;
    uint64_t want;
  };
  const Case cases[] = {
      {R"({"id":42})", 42},
      {R"({"id":42.9})", 42},
      {R"({"id":"42"})", 42},
      {R"({"id":" 42"})", 0},
      {R"({"id":"42a"})", 0},
      {R"({"id":"abc"})", 0},
      {R"({"id":""})", 0},
      {R"({"id":0})", 0},
      {R"({"id":0.5})", 0},
      {R"({"id":18446744073709551615})", 18446744073709551615u},
      {R"({"id":1e300})", 0},
      {R"({"id":-5})", 0},
      {R"({"id":-5.5})", 0},
      {R"({"id":true})", 0},
      {R"({"id":null})", 0},
      {R"({"id":[42]})", 0},
      {R"({"id":{"v":42}})", 0},
      {R"({"ID":42})", 0},  // map members match exactly
      {R"({})", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getUserID(json::parse(c.doc)), c.want) << c.doc;
  }
  EXPECT_EQ(getUserID(json::array({1})), 0u);
}

TEST(PromotionValues, IncrementAmountByKind) {
  struct Case {
    const char* value;
    int64_t want;
  };
  const Case cases[] = {
      {"1", 1},
      {"2.7", 2},
      {"-2.7", -2},
      {"\"5\"", 5},
      {"\"-5\"", -5},
      {"\"abc\"", 0},
      {"\"5.5\"", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
      {"{\"a\":1}", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", INT64_MAX},  // beyond the range: saturates
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IncrementAmount(json::parse(c.value)), c.want) << c.value;
  }
}

// The text of a nested member, which a statement's error may carry, is the
// same as nlohmann's own rendering, also for values deeper than its recursion
// would survive on a small stack.
TEST(PromotionValues, NestedValueTextWithoutRecursion) {
  const char* docs[] = {
      "[]", "{}", "1", "-2.5e+300", "\"t\\u0001\\\"\\u00e9\"", "null",
      R"([1,[2,[]],{},{"b":[true,false],"a":{"k\"e\ny":null}},"x"])",
      R"({"z":1,"a":[{"b":{}},[[]]],"m":"\u4f60"})",
  };
  for (const char* doc : docs) {
    auto v = jsonvalue::Parse(doc);
    ASSERT_TRUE(v.ok()) << doc;
    EXPECT_EQ(jsonvalue::Dump(*v), v->dump()) << doc;
  }
  // 9,998 levels: the rendering is the document as written.
  std::string text;
  for (int i = 0; i < 4999; ++i) text += "[{\"k\":";
  text += "0";
  for (int i = 0; i < 4999; ++i) text += "}]";
  auto d = jsonvalue::Parse(text);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(jsonvalue::Dump(*d), text);
}

}  // namespace
}  // namespace app
