// Sex and age from identity numbers and the decoding of share statistics.

#include <gtest/gtest.h>

#include <string>

#include "app/user_profile.h"

namespace app {
namespace {

// Checks two pure helpers that need no server: sex and age taken from an identity number, and
// share statistics decoded from JSON. The number tests pass a fixed year where they can, so that
// ages stay constant. The decoding tests compare whole records, which also shows what happens to
// members the input does not name.
TEST(IDCardInfoTest, Table) {
  struct Case {
    const char* idcard;
    int64_t year;
    int sex;
    int64_t age;
  };
  const Case cases[] = {
      {"110101199003070031", 2021, 1, 31},  // 17th character 3: odd
      {"110101199003070041", 2021, 0, 31},  // 4: even
      {"11010119900307003X", 2021, 1, 31},
      {"110101200001010010", 2021, 1, 21},
      {"110101900307003", 2021, -1, 0},  // 15 digits
      {"", 2021, -1, 0},
      {"1101011990030700311", 2021, -1, 0},
      // Only the length is checked here: the caller validates the number.
      {"110101abcd030700X1", 2021, 0, 2021},
  };
  for (const auto& c : cases) {
    // With 2021 given, birth year 1990 yields 31. Lengths other than 18 yield sex -1 and age 0. In
    // the last case the letters count as year 0, hence age 2021.
    IDCardInfo info = idCardInfoInYear(c.idcard, c.year);
    EXPECT_EQ(info.sex, c.sex) << c.idcard;
    EXPECT_EQ(info.age, c.age) << c.idcard;
  }
}

TEST(IDCardInfoTest, RelativeToTheCurrentYear) {
  auto [sex, age] = getInfoByIDCard("110101199003070031");
  EXPECT_EQ(sex, 1);
  EXPECT_EQ(age, currentYear() - 1990);
  EXPECT_GE(currentYear(), 2024);
}

TEST(UserShareDataTest, DecodesMembers) {
  userShareData d;
  ASSERT_TRUE(decodeUserShareData(R"({"ld":5,"fu":2,"stt":1,"stg":3,"ad":7,"other":"x"})", &d).ok());
  EXPECT_EQ(d, (userShareData{5, 2, 1, 3, 7}));
}

TEST(UserShareDataTest, NamesWithoutRegardToCaseAbsentAndNull) {
  userShareData d;
  ASSERT_TRUE(decodeUserShareData(R"({"LD":5,"Stg":3,"ad":null})", &d).ok());
  EXPECT_EQ(d, (userShareData{5, 0, 0, 3, 0}));
  // The same record is used again, so the 5 and 3 decoded before must be reset to 0 by a
  // successful decode.
  ASSERT_TRUE(decodeUserShareData("null", &d).ok());
  EXPECT_EQ(d, userShareData{});
  ASSERT_TRUE(decodeUserShareData("{}", &d).ok());
  EXPECT_EQ(d, userShareData{});
}

TEST(UserShareDataTest, Failures) {
  const char* cases[] = {
      "",
      "not json",
      R"({"ld":"5"})",
      R"({"ld":5.5})",
      R"({"ld":1e2})",
      R"({"ld":9223372036854775808})",
      R"({"ld":true})",
      R"({"ld":[1]})",
      R"([1,2])",
      R"("x")",
      R"({"ld":5)",
  };
  for (const char* c : cases) {
    // The nines reveal a partial write or a reset to zero, either of which would break the
    // comparison below.
    userShareData d{9, 9, 9, 9, 9};
    EXPECT_FALSE(decodeUserShareData(c, &d).ok()) << c;
    // The record is left alone on failure.
    EXPECT_EQ(d, (userShareData{9, 9, 9, 9, 9})) << c;
  }
}

TEST(UserShareDataTest, Extremes) {
  userShareData d;
  // These are the two ends of the 64-bit range; one more than the upper end is among the failures
  // above.
  ASSERT_TRUE(decodeUserShareData(R"({"ld":9223372036854775807,"fu":-9223372036854775808})", &d).ok());
  EXPECT_EQ(d.LoginDays, INT64_MAX);
  EXPECT_EQ(d.FissionUsers, INT64_MIN);
}

}  // namespace
}  // namespace app
