/*
 * Checks number parsing, substrings counted in characters, and UTF-8 repair, mostly through tables
 * of inputs and expected results. Parsing takes the whole text or falls back, and substrings clamp
 * positions outside the text instead of throwing. Invalid bytes are replaced one by one, both in
 * the repair function and in substrings.
 */
#include "utils/convert.h"
#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// The two expected values are equal when the text parses. Where they differ, as 0 and 5, the text
// was rejected and the fallback came back.
struct AtoiCase {
  const char* text;
  int64_t want;
  int64_t want_fallback5;
};

TEST(ConvertTest, AtoiTable) {
  const AtoiCase cases[] = {
      {"42", 42, 42},
      {"+42", 42, 42},
      {"-7", -7, -7},
      {"0", 0, 0},
      {"-0", 0, 0},
      {"4x2", 0, 5},
      {"42 ", 0, 5},
      {" 42", 0, 5},
      {"", 0, 5},
      {"+", 0, 5},
      {"-", 0, 5},
      {"+-5", 0, 5},
      {"0x10", 0, 5},
      {"1_000", 0, 5},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 0, 5},  // one past the range: fallback, no saturation
      {"42.0", 0, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::Atoi(c.text), c.want) << c.text;
    EXPECT_EQ(utils::Atoi(c.text, 5), c.want_fallback5) << c.text;
    // With two fallbacks given, a rejected text must yield 5 and never 9.
    EXPECT_EQ(utils::Atoi64(c.text, 5, 9), c.want_fallback5) << "first fallback counts: " << c.text;
  }
}

// The text is parsed as a signed number and its bits are then taken as unsigned, so "-1" becomes
// 2^64 - 1. The largest unsigned value does not fit the signed range, so it is rejected and gives
// 0.
TEST(ConvertTest, AtoUiTakesTheBitsAsUnsigned) {
  EXPECT_EQ(utils::AtoUi("-1"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(utils::AtoUi("12"), 12u);
  EXPECT_EQ(utils::AtoUi("18446744073709551615"), 0u);  // beyond signed 64 bits
  EXPECT_EQ(utils::Itoa(-12), "-12");
  EXPECT_EQ(utils::I64toA(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

struct SubstrCase {
  int64_t start;
  std::vector<int64_t> length;
  const char* want;
};

// The number of lengths decides which call is made, so leaving the length out is tested apart from
// passing 0. Entries after the second are ignored.
std::string SubstrWith(std::string_view s, int64_t start, const std::vector<int64_t>& len) {
  switch (len.size()) {
    case 0: return utils::Substr(s, start);
    case 1: return utils::Substr(s, start, len[0]);
    default: return utils::Substr(s, start, len[0], len[1]);
  }
}

TEST(ConvertTest, SubstrTable) {
  // A negative length takes characters before the start: start 4 with -2 gives positions 2 and 3,
  // "cd". From start 0 it counts back from the end instead, giving "ef". A length of 0, or two
  // lengths, means up to the end.
  const SubstrCase cases[] = {
      {1, {}, "bcdef"},  {2, {2}, "cd"},       {2, {10}, "cdef"}, {-1, {}, "f"},
      {-10, {}, "abcdef"}, {6, {}, ""},        {7, {}, ""},       {0, {-2}, "ef"},
      {4, {-2}, "cd"},   {0, {0}, "abcdef"},   {4, {-10}, "abcd"}, {2, {2, 1}, "cdef"},
      {-2, {1}, "e"},    {-6, {}, "abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubstrWith("abcdef", c.start, c.length), c.want)
        << "start " << c.start << " lengths " << c.length.size();
  }
}

// Positions and lengths at the ends of the 64-bit range follow the same rules
// (a start of -n or less is 0, a length past the end stops at the end, a
// negative length past the front stops at the front), never overflow and
// never throw.
TEST(ConvertTest, SubstrExtremePositionsAndLengths) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Start 5 with length kMax - 4 would overflow if simply added, and must still give "f". Start -6
  // resolves to 0 before the length is looked at, so -1 then takes the last character.
  const SubstrCase cases[] = {
      {kMin, {}, "abcdef"},     {kMin, {2}, "ab"},        {kMin, {kMax}, "abcdef"},
      {kMin, {kMin}, "abcdef"}, {kMin, {-2}, "ef"},       {kMin + 1, {}, "abcdef"},
      {kMax, {}, ""},           {kMax, {kMax}, ""},       {kMax, {kMin}, ""},
      {2, {kMax}, "cdef"},      {2, {kMin}, "ab"},        {0, {kMin}, "abcdef"},
      {0, {kMax}, "abcdef"},    {-1, {kMax}, "f"},        {-1, {kMin}, "abcde"},
      {-6, {-1}, "f"},          {-7, {kMax}, "abcdef"},   {6, {kMax}, ""},
      {6, {kMin}, "abcdef"},    {6, {1}, ""},             {7, {-1}, ""},
      {5, {kMax - 4}, "f"},     {kMin, {kMax, kMin}, "abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubstrWith("abcdef", c.start, c.length), c.want)
        << "start " << c.start << " lengths " << c.length.size() << (c.length.empty() ? 0 : c.length[0]);
  }
  // With empty text every start is at or past the end, so all nine combinations give empty text.
  for (int64_t start : {kMin, int64_t{0}, kMax}) {
    for (int64_t len : {kMin, int64_t{0}, kMax}) {
      EXPECT_EQ(utils::Substr("", start, len), "") << start << " " << len;
    }
  }
}

TEST(ConvertTest, SubstrCountsCharactersNotBytes) {
  const std::string two = "\xe4\xbd\xa0\xe5\xa5\xbd";  // two three-byte characters
  EXPECT_EQ(utils::Substr(two, 1, 1), "\xe5\xa5\xbd");
  EXPECT_EQ(utils::Substr(two, 0, 1), "\xe4\xbd\xa0");
  // The literal is split because b is a hex digit and would otherwise join the escape before it.
  EXPECT_EQ(utils::Substr("a\xf0\x9f\x98\x80" "b", 1, 1), "\xf0\x9f\x98\x80");
}

TEST(ConvertTest, SubstrReplacesEachInvalidByte) {
  // A lone continuation byte and a truncated three-byte sequence: one U+FFFD
  // per byte.
  const std::string repl = "\xef\xbf\xbd";
  EXPECT_EQ(utils::Substr("a\x80z", 0), "a" + repl + "z");
  EXPECT_EQ(utils::Substr("\xe4\xbd", 0), repl + repl);
  // Each invalid byte counts as one character, so the x after two of them is at position 2.
  EXPECT_EQ(utils::Substr("\xe4\xbd" "x", 2), "x");
  EXPECT_EQ(utils::Substr("\xc0\xaf", 0), repl + repl) << "overlong form";
}

TEST(ConvertTest, Utf8ValidationAndRepair) {
  const std::string repl = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xe4\xbd\xa0\xf0\x9f\x98\x80", "\xe4\xbd\xa0\xf0\x9f\x98\x80"},
      {"a\x80z", "a" + repl + "z"},
      {"\xed\xa0\x80", repl + repl + repl},  // an encoded surrogate
      {"\xe4\xbd", repl + repl},              // cut short
  };
  for (const auto& [in, want] : cases) {
    // Text is valid exactly when repair leaves it unchanged, so one table serves both functions.
    EXPECT_EQ(utils::IsValidUtf8(in), in == want) << in;
    EXPECT_EQ(utils::ToValidUtf8(in), want) << in;
  }
}

}  // namespace
