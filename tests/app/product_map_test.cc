// The product cache as a concurrent map: entries stored by one thread are seen
// by every other, also after being replaced, and many threads may read and
// store at once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/product.h"

namespace app {
namespace {

TEST(ProductMap, StoreLoadReplace) {
  ProductMap m;
  EXPECT_FALSE(m.Load("3_20").has_value());
  m.Store("3_20", "7_1");
  EXPECT_EQ(m.Load("3_20").value_or("?"), "7_1");
  m.Store("3_20", "0_0");
  EXPECT_EQ(m.Load("3_20").value_or("?"), "0_0");
  EXPECT_EQ(m.Size(), 1u);
}

TEST(ProductMap, TwoMapsDoNotShareEntries) {
  ProductMap a;
  ProductMap b;
  a.Store("1_1", "5_2");
  EXPECT_EQ(a.Load("1_1").value_or("?"), "5_2");
  EXPECT_FALSE(b.Load("1_1").has_value());
  b.Store("1_1", "6_0");
  EXPECT_EQ(a.Load("1_1").value_or("?"), "5_2");
  EXPECT_EQ(b.Load("1_1").value_or("?"), "6_0");
}

TEST(ProductMap, ReplacementIsSeenByAThreadThatReadTheOldValue) {
  ProductMap m;
  m.Store("9_9", "1_1");
  std::atomic<int> step{0};
  std::string before, after;
  std::thread reader([&] {
    before = m.Load("9_9").value_or("?");  // now in this thread's copy
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    after = m.Load("9_9").value_or("?");
  });
  while (step.load() != 1) std::this_thread::yield();
  m.Store("9_9", "2_2");
  step = 2;
  reader.join();
  EXPECT_EQ(before, "1_1");
  EXPECT_EQ(after, "2_2");
}

// Lookups answer from the entries as they stand, also after one was
// replaced or another map holds the same pair.
TEST(ProductMap, LookupsFollowReplacedEntriesAndTellMapsApart) {
  ProductMap a;
  ProductMap b;
  a.Store("1_2", "101_1");
  b.Store("1_2", "202_2");
  for (int round = 0; round < 2; ++round) {  // the second round answers from what the first kept
    auto got = LookupProduct(a, nullptr, 1, 2);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->product_id, 101);
    EXPECT_EQ(got->platform, 1);
    got = LookupProduct(b, nullptr, 1, 2);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->product_id, 202);
    EXPECT_EQ(got->platform, 2);
  }
  a.Store("1_2", "103_0");
  auto got = LookupProduct(a, nullptr, 1, 2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->product_id, 103);
  EXPECT_EQ(got->platform, 0);
  // Another pair of the same map replaced: the answers kept are dropped.
  a.Store("5_5", "1_1");
  got = LookupProduct(a, nullptr, 1, 2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->product_id, 103);
}

TEST(ProductMap, ConcurrentReadersAndWriters) {
  ProductMap m;
  constexpr int kThreads = 16;
  constexpr int kKeys = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int round = 0; round < 20; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          std::string key = std::to_string(k) + "_" + std::to_string(k);
          if ((k + t) % 7 == 0) m.Store(key, std::to_string(k) + "_1");
          auto v = m.Load(key);
          if (v) {
            EXPECT_EQ(*v, std::to_string(k) + "_1");
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.Size(), static_cast<size_t>(kKeys));
  for (int k = 0; k < kKeys; ++k) {
    std::string key = std::to_string(k) + "_" + std::to_string(k);
    EXPECT_EQ(m.Load(key).value_or("?"), std::to_string(k) + "_1");
  }
}

TEST(ProductMap, PlatformCodes) {
  EXPECT_EQ(PlatformCode("11"), 2);
  EXPECT_EQ(PlatformCode("12"), 1);
  for (const char* other : {"13", "011", "", " 11", "12 ", "1"}) EXPECT_EQ(PlatformCode(other), 0) << other;
}

}  // namespace
}  // namespace app
