#include "utils/status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ResultTest, HoldsValueOrTheFailureGiven) {
  utils::Result<std::string> v(std::string("x"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "x");
  EXPECT_TRUE(v.status().ok());

  utils::Result<std::string> e(utils::Status::Unavailable("away"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status(), utils::Status::Unavailable("away"));
}

// A Result holds a value or a failure. One built from an ok status has
// neither: it must read as a failure (a broken invariant of the caller), not
// as ok with a value that is not there.
TEST(ResultTest, BuiltFromOkStatusIsInternalError) {
  utils::Result<int> r(utils::Status::Ok());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), utils::Code::kInternal);
  EXPECT_FALSE(r.status().message().empty());

  auto give = []() -> utils::Result<int> { return utils::Status(); };
  EXPECT_EQ(give().status().code(), utils::Code::kInternal);
}

}  // namespace
