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

TEST(BuildInfoTest, VersionAndIsoTimeForTheMetrics) {
  EXPECT_TRUE(std::regex_match(manager::BUILDTIME_ISO, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << manager::BUILDTIME_ISO;
  // git describe: a tag, or the commit (with -dirty for changes not
  // committed); outside a checkout, the project's version.
  EXPECT_TRUE(std::regex_match(manager::VERSION, std::regex(R"([0-9A-Za-z._+-]+)"))) << manager::VERSION;
}

}  // namespace
