/*
 * Covers a queue's behaviour once stopped and the mapping of parsed JSON to SQL argument values,
 * whose unsupported kinds show up as FullSql errors.
 */
#include <gtest/gtest.h>

#include "db/json_value.h"
#include "db/literal.h"
#include "db/queue.h"

namespace db {
namespace {

// Stopping discards the item still waiting, and a later push is dropped: both Pop calls return
// null at once.
TEST(QueueTest, StopTwiceAndNothingAfterwards) {
  queueList q;
  q.Push(std::make_shared<QueueItem>(QueueItem{nullptr, "SELECT 1", {}}));
  q.Stop();
  q.Stop();
  EXPECT_TRUE(q.quited());
  EXPECT_EQ(q.Pop(), nullptr);
  q.Push(std::make_shared<QueueItem>(QueueItem{nullptr, "SELECT 2", {}}));
  EXPECT_EQ(q.Pop(), nullptr);
}

TEST(JsonValueTest, KindsAndNestedValues) {
  auto j = nlohmann::json::parse(R"({"a":1,"b":-2,"c":2.5,"d":"x","e":true,"f":null,"g":[1,2],"h":{"k":1}})");
  // The parser stores 1 as unsigned and -2 as signed, and the value keeps that difference.
  EXPECT_EQ(ValueFromJson(j["a"]), Value(uint64_t{1}));
  EXPECT_EQ(ValueFromJson(j["b"]), Value(int64_t{-2}));
  EXPECT_EQ(ValueFromJson(j["c"]), Value(2.5));
  EXPECT_EQ(ValueFromJson(j["d"]), Value("x"));
  EXPECT_EQ(ValueFromJson(j["e"]), Value(true));
  EXPECT_TRUE(ValueFromJson(j["f"]).IsNull());
  EXPECT_EQ(FullSql("v=?", {ValueFromJson(j["g"])}).status().message(),
            "invalid sql argument type: []interface {} => [1 2] (sql: v=?)");
  EXPECT_EQ(FullSql("v=?", {ValueFromJson(j["h"])}).status().message(),
            "invalid sql argument type: map[string]interface {} => map[k:1] (sql: v=?)");
}

}  // namespace
}  // namespace db
