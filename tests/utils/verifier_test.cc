/*
 * Exercises the ID card check, mostly with numbers whose last character is computed by the library
 * itself, so a case can vary one part, such as region or date, and still carry a matching check
 * character. IsIDCard takes 18-character numbers and, unless a single false flag is given, the
 * 15-digit form, which has no check character. The tests cover computing the character, both
 * lengths, refusals and accepted limits.
 */
#include "utils/verifier.h"

#include <gtest/gtest.h>

namespace {

// Completes a 17-character body with its check character.
std::string WithCheck(const std::string& body) { return body + utils::idcardVerifyNumber(body); }

TEST(VerifierTest, CheckCharacter) {
  EXPECT_EQ(utils::idcardVerifyNumber("11010519491231002"), "X");
  // Bodies of 16 and 18 characters give an empty string, as only a length of 17 has a check
  // character.
  EXPECT_EQ(utils::idcardVerifyNumber("1101051949123100"), "");
  EXPECT_EQ(utils::idcardVerifyNumber("110105194912310021"), "");
}

TEST(VerifierTest, EighteenCharacterNumbers) {
  const std::string valid = WithCheck("44030819900307123");
  EXPECT_TRUE(utils::IsIDCard(valid));
  // Any single changed digit of the body breaks the check character.
  for (size_t i = 0; i < 17; ++i) {
    std::string changed = valid;
    changed[i] = changed[i] == '9' ? '0' : static_cast<char>(changed[i] + 1);
    std::string body = changed.substr(0, 17);
    // If the altered body happens to have the same check character, the number is still consistent
    // and proves nothing, so it is passed over.
    if (utils::idcardVerifyNumber(body) == valid.substr(17)) continue;
    EXPECT_FALSE(utils::IsIDCard(changed)) << changed;
  }
  EXPECT_TRUE(utils::IsIDCard("11010519491231002X"));
  EXPECT_TRUE(utils::IsIDCard("11010519491231002x"));
}

TEST(VerifierTest, FifteenDigitNumbers) {
  EXPECT_TRUE(utils::IsIDCard("440308900307123"));
  EXPECT_TRUE(utils::IsIDCard("440308900307123", true));
  EXPECT_FALSE(utils::IsIDCard("440308900307123", false));
  EXPECT_TRUE(utils::IsIDCard("440308900307123", false, false)) << "two flags count as none";
  // Sequence 996-999 means the 1800s: always before 1900.
  for (const char* seq : {"996", "997", "998", "999"}) {
    EXPECT_FALSE(utils::IsIDCard(std::string("440308900307") + seq)) << seq;
  }
  // 995 is the last sequence below the refused range.
  EXPECT_TRUE(utils::IsIDCard("440308900307995"));
}

TEST(VerifierTest, RejectedNumbers) {
  const std::string cases[] = {
      WithCheck("10030819900307123"),  // region 10
      WithCheck("16030819900307123"),  // region 16
      WithCheck("90030819900307123"),  // region 90
      WithCheck("44030818990307123"),  // year 1899
      WithCheck("44030819900007123"),  // month 00
      WithCheck("44030819901307123"),  // month 13
      WithCheck("44030819900300123"),  // day 00
      WithCheck("44030819900332123"),  // day 32
      WithCheck("x4030819900307123"),  // x in the region code
      "44030819900307",                // 14
      "4403081990030712",              // 16
      "44030819900307123",             // 17
      "4403081990030712345",           // 19
      "44030819900307 23X",            // blank
      "440308-9900307123",             // hyphen
      "44030819900307123A",            // letter other than x
      "",
  };
  for (const auto& c : cases) EXPECT_FALSE(utils::IsIDCard(c)) << "'" << c << "'";
}

TEST(VerifierTest, AcceptedEdges) {
  // Region 91 passes although 90 is refused above.
  EXPECT_TRUE(utils::IsIDCard(WithCheck("91030819900307123"))) << "region 91";
  EXPECT_TRUE(utils::IsIDCard(WithCheck("44030819900231123"))) << "day 31 in February passes";
  EXPECT_TRUE(utils::IsIDCard(WithCheck("4403081990030712x"))) << "x in the body counts 0";
  EXPECT_TRUE(utils::IsIDCard(WithCheck("44030830000101123"))) << "no upper bound on the year";
}

}  // namespace
