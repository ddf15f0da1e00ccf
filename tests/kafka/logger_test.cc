// The runner's own log: which lines each level lets through, and their shape.

#include "kafka/logger.h"

#include <gtest/gtest.h>

#include <regex>

#include "mock_cluster.h"

namespace {

TEST(DefaultLoggerTest, LevelsAndLineShape) {
  struct Case {
    int8_t level;
    bool debug, info;
  };
  // Level 0 lets everything through, 1 drops debug, 2 drops info too, and -1 filters as 1 does;
  // the error line is expected at each.
  for (Case c : {Case{0, true, true}, Case{1, false, true}, Case{2, false, false}, Case{-1, false, true}}) {
    testkafka::StdoutCapture out;
    auto log = kafka::DefaultLogger(c.level);
    log->Debugf("[%s] d %d", "g", 1);
    log->Infof("[%s] i %v", "g", std::vector<int>{1, 2});
    log->Errorf("[%s] e %s", "g", "x");
    // The level is cast to int because an int8_t would stream as a character.
    EXPECT_EQ(out.Lines("[DEBUG] [g] d 1").size(), c.debug ? 1u : 0u) << int(c.level);
    EXPECT_EQ(out.Lines("[INFO] [g] i [1 2]").size(), c.info ? 1u : 0u) << int(c.level);
    auto err = out.Lines("[ERROR] [g] e x");
    // Asserted rather than expected, since err[0] is read next.
    ASSERT_EQ(err.size(), 1u) << int(c.level);
    EXPECT_TRUE(std::regex_match(err[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[ERROR\] \[g\] e x)"))) << err[0];
  }
}

TEST(DefaultLoggerTest, SetLevelAndPackageLogger) {
  testkafka::StdoutCapture out;
  auto log = kafka::DefaultLogger(0);
  log->SetLevel(2);
  log->Infof("hidden");
  // Raising log to 2 must not silence the package logger, whose debug line still has to appear.
  kafka::logger().Debugf("package %s", "debug");
  EXPECT_TRUE(out.Lines("hidden").empty());
  EXPECT_EQ(out.Lines("[DEBUG] package debug").size(), 1u);
  EXPECT_TRUE(out.Text().ends_with("\n"));
}

}  // namespace
