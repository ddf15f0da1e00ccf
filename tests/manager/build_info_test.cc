/*
 * Matches the whole build banner against one pattern, then checks the captured time and toolchain.
 */
#include "manager/build_info.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(BuildInfoTest, BannerHoldsTheThreeStampsInOrder) {
  std::string banner = manager::GetBuildInfo();
  std::regex re(R"(^commit: ([0-9a-f]{8}|unknown \(not built from a git checkout\)), build time: (\d{8}\.\d{6}), toolchain: (.+)$)");
  std::smatch m;
  // A mismatch ends the test here, since the groups read below would be empty.
  ASSERT_TRUE(std::regex_match(banner, m, re)) << banner;
  EXPECT_EQ(m[2].length(), 15);
  EXPECT_NE(m[3].str().find("GNU"), std::string::npos);
}

}  // namespace
