/*
 * Captures descriptor 1 around two calls and matches the whole output, showing that Printf adds a
 * missing final newline while Print does not double one already there.
 */
#include "xlog/plain_logger.h"

#include <gtest/gtest.h>

#include <regex>

#include "capture.h"

namespace {

TEST(PlainLoggerTest, LinesBeginWithDateAndTime) {
  std::string out = CaptureFd(1, [] {
    xlog::PlainStdout().Printf("[INFO] %s started %d", "member", 3);
    xlog::PlainStdout().Print("already ended\n");
  });
  std::regex re(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] member started 3\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} already ended\n$)");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

}  // namespace
