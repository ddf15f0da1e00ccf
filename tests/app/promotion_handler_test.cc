// The promotion handler against promotion.users: updates with increments,
// inserts, and every way a message can fail.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/topic_handler_promotion.h"
#include "store_fixture.h"

namespace app {
namespace {

// Sends promotion messages to topicHandlerPromotion and checks the commit flag, the error and what
// ends up in promotion.users. The fixture empties the store and seeds user 42 before each test;
// the handler is given only the message and no database handle, so both have to reach the same
// database. Rows are read back through the fixture, independently of the handler. Outcomes fall
// into three groups: a value that does not decode is not committed and carries an error, a decoded
// message that is refused is committed with its error, and the rest, an unknown action included,
// is committed without one.
kafka::Message Msg(const std::string& value) {
  kafka::Message m;
  m.Topic = "promotion";
  m.Value.assign(value.begin(), value.end());
  return m;
}

class PromotionHandler : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test runs without a store or without its
  // seeded row. The seeded numbers are what later expectations build on: ad 10, share_today 3,
  // level 1, note 'n'.
  void SetUp() override {
    std::string why;
    store_ = testing::StoreServer::Get(&why);
    ASSERT_NE(store_, nullptr) << why;
    ASSERT_TRUE(store_->Clear().ok());
    ASSERT_TRUE(store_->Exec("INSERT INTO promotion.users (id, ad, share_today, level, note)"
                             " VALUES (42, 10, 3, 1, 'n')")
                    .ok());
  }
  // Queries the table anew on each call, so a result taken before a message never stands in for
  // the state after it.
  db::OneRow User42() const {
    return store_->Row("SELECT ad, share_today, level, note FROM promotion.users WHERE id=42");
  }

  testing::StoreServer* store_ = nullptr;
};

// The prefix @+ makes a member an increment of the column named after it, so ad goes from 10 to
// 11, while share_today is assigned and goes from 3 to 0. Level is not in the message and has to
// keep its 1.
TEST_F(PromotionHandler, UpdateWithIncrementAndAssignment) {
  auto r = topicHandlerPromotion(Msg(R"({"id":42,"__action__":"update","@+ad":1,"share_today":0})"));
  EXPECT_TRUE(r.commit);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  db::OneRow row = User42();
  EXPECT_EQ(row.Get("ad"), "11");
  EXPECT_EQ(row.Get("share_today"), "0");
  EXPECT_EQ(row.Get("level"), "1");
}

TEST_F(PromotionHandler, UserIdAsTextOrFraction) {
  for (const char* id : {"\"42\"", "42.9"}) {
    // Without this reset the 7 written by the first id form would still be there, and the second
    // form would pass even if it matched no row.
    ASSERT_TRUE(store_->Exec("UPDATE promotion.users SET level=1 WHERE id=42").ok());
    auto r = topicHandlerPromotion(Msg(std::string(R"({"__action__":"update","level":7,"id":)") + id + "}"));
    EXPECT_TRUE(r.commit);
    EXPECT_TRUE(r.error.ok()) << id << ": " << r.error.message();
    EXPECT_EQ(User42().Get("level"), "7") << id;
  }
}

TEST_F(PromotionHandler, IncrementAmounts) {
  struct Case {
    const char* amount;
    int delta;
  };
  // Fractions are cut towards zero, so -2.7 takes ad from 10 to 8, not to 7. Text counts when it
  // is a whole number. Other kinds add 0 and the statement still succeeds, even for [4], although
  // an array assigned to a plain column is refused.
  const Case cases[] = {{"2.7", 2}, {"-2.7", -2}, {"\"5\"", 5}, {"\"abc\"", 0},
                        {"true", 0}, {"null", 0},  {"-3", -3},  {"[4]", 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->Exec("UPDATE promotion.users SET ad=10 WHERE id=42").ok());
    auto r = topicHandlerPromotion(Msg(std::string(R"({"id":42,"__action__":"update","@+ad":)") + c.amount + "}"));
    EXPECT_TRUE(r.commit);
    EXPECT_TRUE(r.error.ok()) << c.amount << ": " << r.error.message();
    EXPECT_EQ(User42().GetInt("ad"), 10 + c.delta) << c.amount;
  }
}

TEST_F(PromotionHandler, RejectedMessages) {
  struct Case {
    const char* value;
    bool commit;
    std::string error;  // the whole text, or "*" for any error
  };
  // The table below keeps only pointers to these texts, so they are named variables that outlive
  // it; a temporary's c_str() would dangle.
  const std::string no_id = R"({"__action__":"insert","level":3})";
  const std::string no_action = R"({"id":42,"level":3})";
  // Values embedded in the error are cut to their first 1,024 bytes.
  const std::string long_no_id = R"({"__action__":"insert","note":")" + std::string(1 << 20, 'A') + "\"}";
  // The size in the error is that of the whole message, not of the part shown: 17 bytes before the
  // text, 5,000 of B and 2 to close it make 5,019.
  const std::string long_no_action = R"({"id":42,"note":")" + std::string(5000, 'B') + "\"}";
  // JSON that is no object fails like broken JSON, except null, which decodes and is then found to
  // have no id. As null has no action either, its error also shows that the id is checked before
  // the action.
  const Case cases[] = {
      {"not json", false, "*"},
      {"[1,2]", false, "*"},
      {"\"text\"", false, "*"},
      {"", false, "*"},
      {no_id.c_str(), true, "userid empty: " + no_id},
      {"null", true, "userid empty: null"},
      {R"({"id":0,"__action__":"update","level":3})", true,
       std::string("userid empty: ") + R"({"id":0,"__action__":"update","level":3})"},
      {R"({"id":"abc","__action__":"update","level":3})", true,
       std::string("userid empty: ") + R"({"id":"abc","__action__":"update","level":3})"},
      {R"({"id":true,"__action__":"update","level":3})", true,
       std::string("userid empty: ") + R"({"id":true,"__action__":"update","level":3})"},
      {no_action.c_str(), true, "action empty: " + no_action},
      {long_no_id.c_str(), true, "userid empty: " + long_no_id.substr(0, 1024) + "... (1048609 bytes)"},
      {long_no_action.c_str(), true, "action empty: " + long_no_action.substr(0, 1024) + "... (5019 bytes)"},
      {R"({"id":42,"__action__":"","level":3})", true,
       std::string("action empty: ") + R"({"id":42,"__action__":"","level":3})"},
      {R"({"id":42,"__action__":5,"level":3})", true,
       std::string("action empty: ") + R"({"id":42,"__action__":5,"level":3})"},
      // An update with no column left: the server rejects the statement.
      {R"({"id":42,"__action__":"update"})", true, "*"},
      {R"({"id":42,"__action__":"update","nosuchcolumn":1})", true, "*"},
      // A nested value is no column value.
      {R"({"id":42,"__action__":"update","note":[1,2]})", true, "*"},
      {R"({"id":42,"__action__":"update","note":{"a":1}})", true, "*"},
      // A column name cannot break out of its quotes.
      {R"({"id":42,"__action__":"update","note`=1,`level":5})", true, "*"},
      {R"({"id":42,"__action__":"insert"})", true, "*"},
  };
  for (const Case& c : cases) {
    auto r = topicHandlerPromotion(Msg(c.value));
    EXPECT_EQ(r.commit, c.commit) << c.value;
    EXPECT_FALSE(r.error.ok()) << c.value;
    if (c.error != "*") {
      EXPECT_EQ(r.error.message(), c.error) << c.value;
    }
    // Every case is checked against the seeded row, so a refused message that still wrote its
    // level or note, or added a row, is caught at the case that did it.
    db::OneRow row = User42();
    EXPECT_EQ(row.Get("level"), "1") << c.value;
    EXPECT_EQ(row.Get("note"), "n") << c.value;
    EXPECT_EQ(store_->UserCount(), 1u) << c.value;
  }
}

// A member nested as deep as the decoder takes (10,000 levels with the
// message itself) still reaches the statement, which refuses it: committed
// with its error, nothing written. One level more, or a value nested 100,000
// deep (which used to overflow the worker's stack), fails to decode, as any
// value that does not decode: not committed, passed over once a later message
// of its partition commits.
TEST_F(PromotionHandler, DeeplyNestedMembers) {
  // The message object is itself one level, so depth 9999 gives exactly 10,000 levels and depth
  // 10000 is the first that is too deep. Each opening text needs one closing text, also for the
  // object form, where every level holds a single member a.
  auto nested = [](const char* member, size_t depth, const char* open, const char* close) {
    std::string v = std::string(R"({"id":42,"__action__":"update",")") + member + "\":";
    for (size_t i = 0; i < depth; ++i) v += open;
    v += "1";
    for (size_t i = 0; i < depth; ++i) v += close;
    return v + "}";
  };
  const std::string too_deep = "json: exceeded max depth of 10000 nested arrays and objects";
  struct Case {
    std::string value;
    bool commit;
    std::string error;  // "*" for the statement's error
  };
  const Case cases[] = {
      {nested("note", 9999, "[", "]"), true, "*"},
      {nested("note", 9999, "{\"a\":", "}"), true, "*"},
      {nested("note", 10000, "[", "]"), false, too_deep},
      {nested("source", 100000, "[", "]"), false, too_deep},
      {nested("source", 100000, "{\"a\":", "}"), false, too_deep},
      {nested("@+ad", 100000, "[", "]"), false, too_deep},
  };
  for (const Case& c : cases) {
    auto r = topicHandlerPromotion(Msg(c.value));
    // Failures print the size instead of the value, since the object form at depth 100,000 is more
    // than 600,000 bytes long.
    EXPECT_EQ(r.commit, c.commit) << c.value.size();
    ASSERT_FALSE(r.error.ok()) << c.value.size();
    if (c.error != "*") {
      EXPECT_EQ(r.error.message(), c.error);
    } else {
      // Stricter than any error: the prefix shows that the value decoded and was refused as a
      // statement argument, not earlier by the depth limit.
      EXPECT_TRUE(r.error.message().starts_with("sql: converting argument")) << r.error.message().substr(0, 200);
    }
    db::OneRow row = User42();
    EXPECT_EQ(row.Get("note"), "n");
    EXPECT_EQ(row.Get("ad"), "10");
  }
}

// An action that is neither update nor insert is finished without an error, so nothing but the
// unchanged row and row count shows that it was ignored.
TEST_F(PromotionHandler, UnknownActionWritesNothing) {
  auto r = topicHandlerPromotion(Msg(R"({"id":42,"__action__":"delete","level":9})"));
  EXPECT_TRUE(r.commit);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(User42().Get("level"), "1");
  EXPECT_EQ(store_->UserCount(), 1u);
}

TEST_F(PromotionHandler, InsertCarriesTheOtherMembersWithoutId) {
  // With the seeded row gone, the inserted row is the only one, so the query below can find it
  // without knowing its id.
  ASSERT_TRUE(store_->Exec("DELETE FROM promotion.users").ok());
  auto r = topicHandlerPromotion(Msg(R"({"id":43,"__action__":"insert","level":3,"note":"x"})"));
  EXPECT_TRUE(r.commit);
  // The table gives id no default: the ignored error leaves the id 0.
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(store_->Row("SELECT COUNT(*) AS n FROM promotion.users WHERE id=43").GetInt("n"), 0);
  db::OneRow row = store_->Row("SELECT id, level, note FROM promotion.users");
  EXPECT_EQ(row.Get("id"), "0");
  EXPECT_EQ(row.Get("level"), "3");
  EXPECT_EQ(row.Get("note"), "x");
}

TEST_F(PromotionHandler, BadTextsNeverWritePartialData) {
  // Too long for the column: the statement fails as a whole.
  std::string big(1 << 20, 'x');
  // Level comes before the oversized note in the same statement; its staying 1 shows that no
  // column is written when another one is refused.
  auto r = topicHandlerPromotion(Msg(R"({"id":42,"__action__":"update","level":5,"note":")" + big + "\"}"));
  EXPECT_TRUE(r.commit);
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(User42().Get("level"), "1");

  // Invalid UTF-8 is written as U+FFFD.
  r = topicHandlerPromotion(Msg("{\"id\":42,\"__action__\":\"update\",\"note\":\"a\xff\"}"));
  EXPECT_TRUE(r.commit);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(User42().Get("note"), "a\xEF\xBF\xBD");
}

// The increments have to be atomic in the database: 8 threads with 25 messages of 2 each bring ad
// from 10 to 410. Reading the value and writing the sum back separately could lose some and end
// lower.
TEST_F(PromotionHandler, ConcurrentIncrementsAddUp) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        auto r = topicHandlerPromotion(Msg(R"({"id":42,"__action__":"update","@+ad":2})"));
        EXPECT_TRUE(r.error.ok()) << r.error.message();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(User42().GetInt("ad"), 10 + 2 * kThreads * kEach);
}

}  // namespace
}  // namespace app
