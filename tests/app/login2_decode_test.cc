// Decoding of login2 message values: member names in any letter case, strict
// types and ranges, and bad input that must fail cleanly.

#include <gtest/gtest.h>

#include <string>

#include "app/topic_handler_login2.h"

namespace app {
namespace {

// Feeds JSON texts to DecodeLogin2Msg and compares the filled Login2Msg, or the returned status,
// with what each text must give. Good input is checked field by field, and bad input by whether it
// fails and by parts of the error text. Most cases start from a fresh message, so a value left by
// an earlier decoding can't satisfy a check. The last test leaves decoding aside and checks
// IsRegistration, which reads an event number as a set of bits.
TEST(Login2Decode, AllMembers) {
  Login2Msg m;
  utils::Status st = DecodeLogin2Msg(
      R"({"userid":7,"appid":3,"channelid":20,"version":18446744073709551615,"devicecode":"dev",
          "actiontime":"2021-03-02 08:00:00","regtime":"2021-03-01","regip":"1.2.3.4",
          "phonenumber":"138","source":"ad","event":-9223372036854775808,"platform":2,
          "ismingamelogin":true,"unknown":{"a":[1,2]}})",
      &m);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(m.UserID, 7u);
  EXPECT_EQ(m.AppID, 3u);
  EXPECT_EQ(m.ChannelID, 20u);
  // This is 2^64-1, the largest uint64. A reader that went through a double would round it to
  // 2^64, so equality needs a true integer parse.
  EXPECT_EQ(m.Version, 18446744073709551615u);
  EXPECT_EQ(m.DeviceCode, "dev");
  EXPECT_EQ(m.Time, "2021-03-02 08:00:00");
  EXPECT_EQ(m.RegTime, "2021-03-01");
  EXPECT_EQ(m.RegIP, "1.2.3.4");
  EXPECT_EQ(m.PhoneNumber, "138");
  EXPECT_EQ(m.Source, "ad");
  // The lower end of int64. Its magnitude, 2^63, has no positive int64, so parsing the digits
  // first and negating afterwards would overflow.
  EXPECT_EQ(m.Event, INT64_MIN);
  EXPECT_EQ(m.Platform, 2);
  // Filled from the member "ismingamelogin"; the field and the JSON member have different names.
  EXPECT_TRUE(m.IsWebSocket);
}

TEST(Login2Decode, MemberNamesIgnoreLetterCase) {
  Login2Msg m;
  ASSERT_TRUE(DecodeLogin2Msg(R"({"UserID":7,"SOURCE":"x","IsMinGameLogin":true})", &m).ok());
  EXPECT_EQ(m.UserID, 7u);
  EXPECT_EQ(m.Source, "x");
  EXPECT_TRUE(m.IsWebSocket);

  // The long s (U+017F) folds to "s" as well.
  Login2Msg k;
  ASSERT_TRUE(DecodeLogin2Msg("{\"\xC5\xBFource\":\"y\"}", &k).ok());
  EXPECT_EQ(k.Source, "y");

  // Two names for one field: the later member wins.
  Login2Msg d;
  // Both orders are tried, so a decoder that preferred one spelling over the other would fail one
  // of the two checks.
  ASSERT_TRUE(DecodeLogin2Msg(R"({"userid":2,"UserID":1})", &d).ok());
  EXPECT_EQ(d.UserID, 1u);
  ASSERT_TRUE(DecodeLogin2Msg(R"({"UserID":1,"userid":2})", &d).ok());
  EXPECT_EQ(d.UserID, 2u);
}

TEST(Login2Decode, NullAndAbsentLeaveZero) {
  Login2Msg m;
  ASSERT_TRUE(DecodeLogin2Msg(R"({"userid":null,"source":null,"platform":null})", &m).ok());
  EXPECT_EQ(m.UserID, 0u);
  EXPECT_EQ(m.Source, "");
  EXPECT_EQ(m.Platform, 0);
  Login2Msg e;
  ASSERT_TRUE(DecodeLogin2Msg("{}", &e).ok());
  EXPECT_EQ(e.UserID, 0u);
  // A null document decodes to nothing, like an empty object.
  ASSERT_TRUE(DecodeLogin2Msg("null", &e).ok());
  EXPECT_EQ(e.UserID, 0u);
}

TEST(Login2Decode, WrongTypesAndRangesFail) {
  struct Case {
    const char* value;
    // A substring of the expected message. Some cases give only the target type and leave the rest
    // of the wording open.
    const char* error_part;
  };
  // The number must be written as an integer: 1.0 and 1e2 are whole in value yet refused. The
  // range cases sit one past the limit: 4294967296 is 2^32 for uint32, 18446744073709551616 is
  // 2^64 for uint64, and 9223372036854775808 is 2^63 for int64.
  const Case cases[] = {
      {R"({"userid":"42"})", "string into struct field Login2Msg.userid of type uint32"},
      {R"({"userid":42.9})", "number 42.9 into struct field Login2Msg.userid of type uint32"},
      {R"({"userid":1.0})", "of type uint32"},
      {R"({"userid":1e2})", "of type uint32"},
      {R"({"userid":-1})", "number -1 into struct field Login2Msg.userid of type uint32"},
      {R"({"userid":4294967296})", "number 4294967296"},
      {R"({"appid":true})", "bool into struct field Login2Msg.appid"},
      {R"({"version":-1})", "of type uint64"},
      {R"({"version":18446744073709551616})", "of type uint64"},
      {R"({"event":9223372036854775808})", "of type int64"},
      {R"({"platform":"2"})", "of type int64"},
      {R"({"source":5})", "number 5 into struct field Login2Msg.source of type string"},
      {R"({"source":["a"]})", "array into struct field Login2Msg.source"},
      {R"({"ismingamelogin":1})", "of type bool"},
      {R"({"devicecode":{}})", "object into struct field Login2Msg.devicecode"},
      {R"([1,2])", "cannot unmarshal array into value of type Login2Msg"},
      {R"("text")", "cannot unmarshal string into value of type Login2Msg"},
      {R"(42)", "cannot unmarshal number into value of type Login2Msg"},
  };
  for (const Case& c : cases) {
    Login2Msg m;
    utils::Status st = DecodeLogin2Msg(c.value, &m);
    EXPECT_FALSE(st.ok()) << c.value;
    EXPECT_NE(st.message().find(c.error_part), std::string::npos) << c.value << " -> " << st.message();
  }
}

TEST(Login2Decode, FirstTypeErrorIsReported) {
  Login2Msg m;
  utils::Status st = DecodeLogin2Msg(R"({"userid":"a","appid":"b"})", &m);
  ASSERT_FALSE(st.ok());
  // Both members have the wrong type, and the one that comes first in the document must be named.
  EXPECT_NE(st.message().find("Login2Msg.userid"), std::string::npos) << st.message();
}

TEST(Login2Decode, SyntaxErrorsFail) {
  const char* cases[] = {"", "{", R"({"userid":1)", R"({"userid":1,})", "{userid:1}", "not json",
                         R"({"userid":1} trailing)", R"({"source":"a\x"})"};
  for (const char* c : cases) {
    Login2Msg m;
    utils::Status st = DecodeLogin2Msg(c, &m);
    EXPECT_FALSE(st.ok()) << c;
    // With start position 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(st.message().rfind("json: ", 0), 0u) << st.message();
  }
  // A syntax error anywhere wins over a type error before it.
  Login2Msg m;
  utils::Status st = DecodeLogin2Msg(R"({"userid":"x", )", &m);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().find("cannot unmarshal"), std::string::npos) << st.message();
}

TEST(Login2Decode, InvalidUtf8ReadsAsReplacementCharacter) {
  Login2Msg m;
  // The literal is split after \xff because b is a hex digit and would otherwise be read as part
  // of the escape.
  ASSERT_TRUE(DecodeLogin2Msg("{\"userid\":1,\"source\":\"a\xff" "b\"}", &m).ok());
  EXPECT_EQ(m.Source, "a\xEF\xBF\xBD" "b");
}

TEST(Login2Decode, UnpairedSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    const char* source_json;
    const char* want;
  };
  const Case cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("a\udc00b")", "a\xEF\xBF\xBD" "b"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain text
      {R"("\u00e9")", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    Login2Msg m;
    utils::Status st = DecodeLogin2Msg(std::string(R"({"userid":1,"source":)") + c.source_json + "}", &m);
    ASSERT_TRUE(st.ok()) << c.source_json << ": " << st.message();
    EXPECT_EQ(m.Source, c.want) << c.source_json;
  }
}

TEST(Login2Decode, HugeValuesStayBounded) {
  // A megabyte-long text decodes; a megabyte-long broken token gives a short error.
  std::string big(1 << 20, 'x');
  Login2Msg m;
  ASSERT_TRUE(DecodeLogin2Msg(R"({"userid":1,"source":")" + big + "\"}", &m).ok());
  EXPECT_EQ(m.Source.size(), big.size());

  // Without the opening quote the x's are a bare token. The bound of 400 bytes means the error
  // can't repeat it whole.
  utils::Status st = DecodeLogin2Msg(R"({"userid":1,"source":)" + big + "}", &m);
  ASSERT_FALSE(st.ok());
  EXPECT_LT(st.message().size(), 400u);

  // Deep nesting inside an ignored member neither crashes nor fails.
  std::string deep = R"({"userid":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  Login2Msg d;
  // A reader that recursed once per bracket would need 100000 stack frames here.
  ASSERT_TRUE(DecodeLogin2Msg(deep, &d).ok());
  EXPECT_EQ(d.UserID, 1u);
}

// Accepted values have at least one of the bits 1, 2 and 4 set. 12 passes because it is 8 + 4,
// while 8 and 16 alone have none of them.
TEST(Login2Decode, RegistrationBits) {
  EXPECT_TRUE(IsRegistration(1));
  EXPECT_TRUE(IsRegistration(2));
  EXPECT_TRUE(IsRegistration(3));
  EXPECT_TRUE(IsRegistration(4));
  EXPECT_TRUE(IsRegistration(12));
  EXPECT_FALSE(IsRegistration(0));
  EXPECT_FALSE(IsRegistration(8));
  EXPECT_FALSE(IsRegistration(16));
}

}  // namespace
}  // namespace app
