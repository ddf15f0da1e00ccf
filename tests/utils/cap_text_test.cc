// Values cut for error texts and log lines.

#include <gtest/gtest.h>

#include "utils/cap_text.h"

namespace {

TEST(CapTextTest, CutsLongTextsAndSaysHowLong) {
  const std::string a1024(1024, 'a');
  const std::string a1025(1025, 'a');
  const std::string mb = "\xe4\xb8\xad";  // one character of three bytes
  struct Case {
    const char* what;
    std::string text;
    size_t limit;
    std::string shown;
  };
  const Case cases[] = {
      {"empty", "", 1024, ""},
      {"at the limit", a1024, 1024, a1024},
      {"one byte over", a1025, 1024, a1024 + "... (1025 bytes)"},
      {"a megabyte", std::string(1 << 20, 'a'), 1024, a1024 + "... (1048576 bytes)"},
      {"small limit", "userid empty: {}", 6, "userid... (16 bytes)"},
      {"limit 0", "abc", 0, "... (3 bytes)"},
      // A cut inside a character ends before it.
      {"cut after the first byte of a character", "ab" + mb, 3, "ab... (5 bytes)"},
      {"cut after the second byte", "ab" + mb, 4, "ab... (5 bytes)"},
      {"cut after the character", "ab" + mb + "c", 5, "ab" + mb + "... (6 bytes)"},
      // Bytes that are no text are cut where the limit says, three at most
      // backed off over stray continuation bytes.
      {"continuation bytes only", std::string(10, '\x80'), 5, "\x80\x80... (10 bytes)"},
      {"binary", std::string("\x00\x01\x02\x03", 4), 2, std::string("\x00\x01", 2) + "... (4 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utils::CapText(c.text, c.limit), c.shown);
  }
  EXPECT_EQ(utils::CapText(a1025), a1024 + "... (1025 bytes)");  // the default is the data part's 1,024
}

}  // namespace
