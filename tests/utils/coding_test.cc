#include "utils/coding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "capture.h"
#include "utils/counter.h"

namespace {

TEST(CodingTest, Md5Sum) {
  EXPECT_EQ(utils::Md5Sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(utils::Md5Sum("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(utils::Md5Sum(std::string("a\0b", 3)), utils::Md5Sum(std::string("a\0b", 3)));
  // Hashing that stopped at the zero byte would make these two equal.
  EXPECT_NE(utils::Md5Sum(std::string("a\0b", 3)), utils::Md5Sum("a"));
}

TEST(CodingTest, JsonDecodeWithErrorGivesGenericValues) {
  auto obj = utils::JsonDecodeWithError(R"({"a":1,"b":[true,null]})");
  ASSERT_TRUE(obj.ok());
  EXPECT_TRUE(obj->is_object());
  EXPECT_EQ((*obj)["a"], 1);

  auto null_doc = utils::JsonDecodeWithError("null");
  ASSERT_TRUE(null_doc.ok());
  EXPECT_TRUE(null_doc->is_null());

  // Bad input: trying again never helps.
  for (const char* bad : {"{", "", "[1] [2]"}) {
    auto doc = utils::JsonDecodeWithError(bad);
    ASSERT_FALSE(doc.ok()) << bad;
    EXPECT_EQ(doc.status().code(), utils::Code::kInvalidArgument) << bad;
  }
}

TEST(CodingTest, JsonDecodeIntoTarget) {
  std::map<std::string, int> target;
  EXPECT_TRUE(utils::JsonDecodeWithError(R"({"a":1})", &target).ok());
  EXPECT_EQ(target["a"], 1);
  EXPECT_EQ(utils::JsonDecodeWithError(R"({"a":"x"})", &target).code(), utils::Code::kInvalidArgument);
}

// Decoding writes nothing: a failure is the caller's to tell.
TEST(CodingTest, JsonDecodeWithErrorWritesNothing) {
  std::string err = CaptureFd(2, [] { EXPECT_FALSE(utils::JsonDecodeWithError("{oops").ok()); });
  EXPECT_EQ(err, "");
}

TEST(CounterTest, ConcurrentAdds) {
  utils::Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) c.Add(1);
    });
  }
  // All threads must finish before the total is read: 8 times 10,000 additions.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Get(), 80000);
  c.Add(-80001);
  EXPECT_EQ(c.Get(), -1);
}

}  // namespace
