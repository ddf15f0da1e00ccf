// The product lookup against main.apps: the answer, what the cache keeps, and
// that a cached pair (also a failed one) never reaches the table again.

#include <gtest/gtest.h>

#include "app/product.h"
#include "store_fixture.h"
#include "xlog/xlog.h"

namespace app {
namespace {

// The table lives on a shared server and is cleared before each test; the cache is a member, so
// each test also starts with no remembered pairs.
class ProductLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    store_ = testing::StoreServer::Get(&why);
    ASSERT_NE(store_, nullptr) << why;
    ASSERT_TRUE(store_->Clear().ok());
  }
  // A failed result becomes -1 and -1, which cannot be mistaken for the 0 and 0 of an unknown
  // pair.
  ProductInfo Lookup(uint64_t app, uint64_t channel) {
    auto found = LookupProduct(cache_, store_->handle().get(), app, channel);
    EXPECT_TRUE(found.ok()) << found.status().message();
    return found.ok() ? *found : ProductInfo{-1, -1};
  }
  // Takes one or more bracketed tuples; product and platform are given as SQL texts or NULL.
  void Row(const std::string& values) {
    ASSERT_TRUE(store_->Exec("INSERT INTO main.apps (app_id, channel_id, product_id, platform_id) VALUES " +
                             values)
                    .ok());
  }

  testing::StoreServer* store_ = nullptr;
  ProductMap cache_;
};

TEST_F(ProductLookup, AnswerIsReadOnceAndCached) {
  Row("(3, 20, '105', '12')");
  ProductInfo p = Lookup(3, 20);
  EXPECT_EQ(p.product_id, 105);
  EXPECT_EQ(p.platform, 1);
  // The key is app and channel, the value the product's text and the translated platform: '12'
  // became 1.
  EXPECT_EQ(cache_.Load("3_20").value_or("?"), "105_1");

  // The table changes; the cached answer stays.
  ASSERT_TRUE(store_->Exec("UPDATE main.apps SET product_id='999', platform_id='11'").ok());
  // A second read of the table would give 999 and platform 2.
  p = Lookup(3, 20);
  EXPECT_EQ(p.product_id, 105);
  EXPECT_EQ(p.platform, 1);
}

TEST_F(ProductLookup, PlatformCodesAndProductTexts) {
  // Platform codes are matched as text: '11' gives 2, '12' gives 1, and '011' gives 0 like '13',
  // an empty text or NULL.
  Row("(1, 1, '7', '11'), (1, 2, '7', '13'), (1, 3, '7', '011'), (1, 4, '7', ''),"
      " (1, 5, NULL, NULL), (1, 6, 'abc', '12'), (0, 0, '8', '12')");
  struct Case {
    uint64_t channel;
    int64_t product, platform;
    const char* cached;
  };
  // The cache keeps the product's text as it was read, and it becomes a number only in the answer:
  // 'abc' is stored as "abc_1" yet answers 0, and NULL is stored as an empty text, "_0".
  const Case cases[] = {
      {1, 7, 2, "7_2"}, {2, 7, 0, "7_0"}, {3, 7, 0, "7_0"},
      {4, 7, 0, "7_0"}, {5, 0, 0, "_0"},  {6, 0, 1, "abc_1"},
  };
  for (const Case& c : cases) {
    ProductInfo p = Lookup(1, c.channel);
    EXPECT_EQ(p.product_id, c.product) << c.channel;
    EXPECT_EQ(p.platform, c.platform) << c.channel;
    EXPECT_EQ(cache_.Load("1_" + std::to_string(c.channel)).value_or("?"), c.cached);
    // The cached form answers the same.
    ProductInfo again = Lookup(1, c.channel);
    EXPECT_EQ(again.product_id, c.product);
    EXPECT_EQ(again.platform, c.platform);
  }
  // App 0 and channel 0 are a pair like any other.
  ProductInfo zero = Lookup(0, 0);
  EXPECT_EQ(zero.product_id, 8);
  EXPECT_EQ(zero.platform, 1);
  EXPECT_EQ(cache_.Load("0_0").value_or("?"), "8_1");
}

// The pairs of a batch read in one query leave the cache as the lookup of
// each would (also a pair the table does not hold); the lookups then read
// nothing.
TEST_F(ProductLookup, PrefetchCachesWhatEachLookupWould) {
  Row("(1, 1, '7', '11'), (1, 2, '7', '13'), (1, 5, NULL, NULL), (1, 6, 'abc', '12'), (0, 0, '8', '12')");
  const std::vector<std::pair<uint64_t, uint64_t>> pairs = {{1, 1}, {1, 2}, {1, 5}, {1, 6}, {0, 0}, {5, 6}, {1, 1}};
  ASSERT_TRUE(PrefetchProducts(cache_, store_->handle().get(), pairs).ok());
  const std::pair<const char*, const char*> cached[] = {{"1_1", "7_2"},   {"1_2", "7_0"}, {"1_5", "_0"},
                                                        {"1_6", "abc_1"}, {"0_0", "8_1"}, {"5_6", "_0"}};
  for (const auto& [key, value] : cached) EXPECT_EQ(cache_.Load(key).value_or("?"), value) << key;
  ASSERT_TRUE(store_->Exec("DELETE FROM main.apps").ok());
  EXPECT_EQ(Lookup(1, 1).product_id, 7);
  EXPECT_EQ(Lookup(1, 6).platform, 1);

  // A failed query stores nothing: each lookup then does what it always does.
  db::Database closed("mysql", nullptr);
  EXPECT_FALSE(PrefetchProducts(cache_, &closed, {{9, 9}}).ok());
  EXPECT_FALSE(cache_.Load("9_9").has_value());
}

TEST_F(ProductLookup, UnknownPairIsCachedAsEmpty) {
  ProductInfo p = Lookup(5, 6);
  EXPECT_EQ(p.product_id, 0);
  EXPECT_EQ(p.platform, 0);
  // An empty product text marks a pair without a row; a failed query leaves "0_0" instead. Both
  // answer 0 and 0.
  EXPECT_EQ(cache_.Load("5_6").value_or("?"), "_0");
  // The row arrives after the pair was cached, so the answer stays 0 and not 50.
  Row("(5, 6, '50', '11')");
  p = Lookup(5, 6);
  EXPECT_EQ(p.product_id, 0);
  EXPECT_EQ(p.platform, 0);
}

TEST_F(ProductLookup, FailedQueryIsLoggedOnceAndCached) {
  // The row exists from the start, so once the table is back a real read would give 90 and 2;
  // zeros then can only come from the cache.
  Row("(9, 9, '90', '11')");
  ASSERT_TRUE(store_->Exec("RENAME TABLE main.apps TO main.apps_away").ok());
  ProductInfo p;
  std::string log = testing::CaptureStderr([&] { p = Lookup(9, 9); });
  // The table is put back before the checks, as a failing ASSERT would leave the test and keep the
  // shared server without it.
  ASSERT_TRUE(store_->Exec("RENAME TABLE main.apps_away TO main.apps").ok());
  EXPECT_EQ(p.product_id, 0);
  EXPECT_EQ(p.platform, 0);
  auto lines = testing::LinesWith(
      log, "SELECT product_id, platform_id FROM main.apps WHERE app_id=9 AND channel_id=9: ");
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("doesn't exist"), std::string::npos) << lines[0];
  EXPECT_EQ(cache_.Load("9_9").value_or("?"), "0_0");

  // The table is back, but the pair keeps its failed answer, without a line.
  log = testing::CaptureStderr([&] { p = Lookup(9, 9); });
  EXPECT_EQ(p.product_id, 0);
  EXPECT_EQ(p.platform, 0);
  EXPECT_EQ(log, "");
}

TEST_F(ProductLookup, WithoutHandleIsAFailedLookup) {
  ProductInfo p;
  std::string log = testing::CaptureStderr([&] {
    auto found = LookupProduct(cache_, nullptr, 4, 4);
    // An ASSERT inside the lambda leaves only the lambda; p then keeps its initial value for the
    // checks below.
    ASSERT_TRUE(found.ok()) << found.status().message();
    p = *found;
  });
  EXPECT_EQ(p.product_id, 0);
  EXPECT_EQ(cache_.Load("4_4").value_or("?"), "0_0");
  EXPECT_EQ(testing::LinesWith(log, "app_id=4 AND channel_id=4: ").size(), 1u) << log;
}

TEST_F(ProductLookup, ProcessWideCacheUsesTheDefaultHandle) {
  Row("(77, 78, '770', '11')");
  // This call takes neither the fixture's cache nor its handle. Its cache outlives the test, so
  // the pair 77 and 78 must not be looked up this way by another test in the same process
  // beforehand.
  auto found = getProductIDByPromotionData(77, 78);
  ASSERT_TRUE(found.ok()) << found.status().message();
  const ProductInfo& p = *found;
  EXPECT_EQ(p.product_id, 770);
  EXPECT_EQ(p.platform, 2);
  EXPECT_EQ(Products().Load("77_78").value_or("?"), "770_2");
}

}  // namespace
}  // namespace app
