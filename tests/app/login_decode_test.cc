// Decoding of login and enter/exit message values (objects of texts) and the
// calendar-day comparison both handlers use.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/calendar_day.h"
#include "app/flat_json.h"
#include "app/text_message.h"

namespace app {
namespace {

TEST(TextMessageTest, TextsNullAndAbsentMembers) {
  TextMessage m;
  ASSERT_TRUE(m.Decode(R"({"userid":"42","time":"2021-03-02 08:00:00","app_id":null,"x":"y"})").ok());
  EXPECT_EQ(m.Get("userid"), "42");
  EXPECT_EQ(m.Get("time"), "2021-03-02 08:00:00");
  EXPECT_EQ(m.Get("app_id"), "");
  EXPECT_EQ(m.Get("channel_id"), "");
  // Member names are matched exactly.
  EXPECT_EQ(m.Get("UserID"), "");
}

TEST(TextMessageTest, LaterDuplicateWinsAndNullClearsIt) {
  TextMessage m;
  ASSERT_TRUE(m.Decode(R"({"a":"1","a":"2","b":"3","b":null})").ok());
  EXPECT_EQ(m.Get("a"), "2");
  EXPECT_EQ(m.Get("b"), "");
}

// Many members, a name repeated early, in the middle and late: the last one
// given wins wherever the members are kept.
TEST(TextMessageTest, LaterDuplicateWinsAmongManyMembers) {
  std::string doc = "{";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) doc += ",";
    const bool dup = i == 3 || i == 20 || i == 35;
    doc += "\"" + (dup ? std::string("a") : "m" + std::to_string(i)) + "\":\"" + std::to_string(i) + "\"";
  }
  doc += ",\"b\":\"first\",\"m5\":null}";
  TextMessage m;
  ASSERT_TRUE(m.Decode(doc).ok());
  EXPECT_EQ(m.Get("a"), "35");
  EXPECT_EQ(m.Get("m2"), "2");
  EXPECT_EQ(m.Get("m39"), "39");
  EXPECT_EQ(m.Get("b"), "first");
  EXPECT_EQ(m.Get("m5"), "");
  EXPECT_EQ(m.Get("m3"), "");
  EXPECT_EQ(m.size(), 39u);  // 37 names of one member, "a" and "b"

  // A failed decoding leaves nothing of the message before it.
  EXPECT_FALSE(m.Decode(R"({"a":1})").ok());
  EXPECT_EQ(m.Get("a"), "");
  EXPECT_EQ(m.size(), 0u);
}

TEST(TextMessageTest, NullDocumentIsAnEmptyMessage) {
  TextMessage m;
  ASSERT_TRUE(m.Decode(" null ").ok());
  EXPECT_EQ(m.size(), 0u);
}

TEST(TextMessageTest, RejectsEverythingButAnObjectOfTexts) {
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"number member", R"({"userid":42,"time":"2021-03-02"})"},
      {"bool member", R"({"userid":"1","flag":true})"},
      {"object member", R"({"userid":"1","o":{"a":"b"}})"},
      {"array member", R"({"userid":"1","o":["a"]})"},
      {"array document", R"(["userid","1"])"},
      {"text document", R"("userid")"},
      {"number document", "42"},
      {"empty", ""},
      {"truncated", R"({"userid":"1")"},
      {"trailing garbage", R"({"userid":"1"} x)"},
      {"two documents", R"({"userid":"1"}{"userid":"2"})"},
      {"bare word", "userid=1"},
      {"byte order mark", "\xEF\xBB\xBF{\"userid\":\"1\"}"},
      {"invalid byte outside a text", "{\"userid\":\"1\"\xff}"},
      {"control character in a text", std::string("{\"userid\":\"1\x01\"}")},
  };
  for (const auto& c : cases) {
    TextMessage m;
    utils::Status st = m.Decode(c.value);
    EXPECT_FALSE(st.ok()) << c.name;
    EXPECT_FALSE(st.message().empty()) << c.name;
    // Nothing of a failed message is kept.
    EXPECT_EQ(m.Get("userid"), "") << c.name;
  }
}

TEST(TextMessageTest, SyntaxErrorWinsOverTypeError) {
  TextMessage m;
  utils::Status st = m.Decode(R"({"userid":42,)");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().find("cannot unmarshal"), std::string::npos) << st.message();
}

TEST(TextMessageTest, TypeErrorNamesTheKind) {
  TextMessage m;
  utils::Status st = m.Decode(R"({"userid":42})");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "json: cannot unmarshal number 42 into value of type string");
}

TEST(TextMessageTest, InvalidUtf8InsideTextsReadsAsReplacementCharacters) {
  TextMessage m;
  ASSERT_TRUE(m.Decode("{\"userid\":\"4\xff" "2\",\"time\":\"\xe2\x82\"}").ok());
  EXPECT_EQ(m.Get("userid"), "4\xEF\xBF\xBD" "2");
  EXPECT_EQ(m.Get("time"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextMessageTest, EscapesAndUnicode) {
  TextMessage m;
  ASSERT_TRUE(m.Decode(R"({"t":"a\"b\\c\u00e9\ud83d\ude00"})").ok());
  EXPECT_EQ(m.Get("t"), "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(TextMessageTest, MegabyteTextsAndDeepNesting) {
  std::string big(1 << 20, 'x');
  TextMessage m;
  ASSERT_TRUE(m.Decode("{\"userid\":\"7\",\"big\":\"" + big + "\"}").ok());
  EXPECT_EQ(m.Get("big").size(), big.size());

  // An unterminated megabyte text fails with a short message.
  utils::Status st = m.Decode("{\"userid\":\"" + big);
  ASSERT_FALSE(st.ok());
  EXPECT_LT(st.message().size(), 1024u);

  // Deep nesting in a member fails without exhausting the stack.
  std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_FALSE(m.Decode(deep).ok());
}

TEST(CalendarDayTest, ComparesTheFirstTenCharacters) {
  EXPECT_TRUE(sameDay("2021-03-02 08:00:00", "2021-03-02 09:00:00"));
  EXPECT_FALSE(sameDay("2021-03-01 23:59:00", "2021-03-02 08:00:00"));
  EXPECT_TRUE(sameDay("", ""));
  EXPECT_FALSE(sameDay("", "2021-03-02 08:00:00"));
  // Shorter texts are taken whole.
  EXPECT_TRUE(sameDay("2021-03", "2021-03"));
  EXPECT_FALSE(sameDay("2021-03", "2021-03-02"));
  EXPECT_TRUE(sameDay("2021-03-02", "2021-03-02T23:00"));
  // Characters, not bytes.
  EXPECT_EQ(calendarDay("二〇二一年三月二日星期二"), "二〇二一年三月二日星");
  EXPECT_TRUE(sameDay("二〇二一年三月二日星期二", "二〇二一年三月二日星期三"));
  EXPECT_FALSE(sameDay("2021-03-02é", "2021-03-0é"));
  EXPECT_TRUE(sameDay("2021-03-02é", "2021-03-02 08:00"));
}

// The word-at-a-time comparison of the usual texts agrees with the
// comparison of the days as characters, wherever a character that is not
// ASCII (or a byte that is not UTF-8) falls.
TEST(CalendarDayTest, AgreesWithTheDaysAsCharacters) {
  std::vector<std::string> texts = {"", "2021-03-02", "2021-03-02 08:00:00", "2021-03-03 08:00:00", "2021-03-0",
                                    "2021-03-02x", "2021-03-020", "2021-13-02 08:00"};
  const std::string base = "2021-03-02 08:00:00";
  for (const char* odd : {"\xC3\xA9", "\xFF", "\xE4\xBD\xA0"}) {
    for (size_t at = 0; at <= 11; ++at) {
      texts.push_back(base.substr(0, at) + odd + base.substr(at));          // inserted
      std::string replaced = base;
      replaced.replace(at, std::strlen(odd), odd);                         // over ASCII bytes
      texts.push_back(replaced);
    }
  }
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      EXPECT_EQ(sameDay(a, b), calendarDay(a) == calendarDay(b)) << a << " | " << b;
    }
  }
}

// Reading a value in place gives what reading a copy of it gives, also
// where the reader has to decode or repair texts.
TEST(TextMessageTest, InPlaceReadsAsTheCopy) {
  const std::string docs[] = {
      R"({"userid":"42","time":"2021-03-02 08:00:00","app_id":null,"a":"1","a":"2"})",
      R"({"t":"a\"b\\c\u00e9\ud83d\ude00","k\u0065y":"v"})",
      "{\"userid\":\"4\xff" "2\",\"time\":\"\xe2\x82\"}",
      "{\"\xc3\":\"x\",\"e\":\"\xc3\xa9\"}",
      R"({"userid":42})",
      "null",
      "",
  };
  const char* names[] = {"userid", "time", "app_id", "a", "t", "key", "\xEF\xBF\xBD", "e"};
  for (const std::string& doc : docs) {
    TextMessage copy, in_place;
    const utils::Status a = copy.Decode(doc);
    std::string value = doc;  // the caller's text, outliving the reading
    const utils::Status b = in_place.DecodeInPlace(value);
    EXPECT_EQ(a.ok(), b.ok()) << doc;
    EXPECT_EQ(a.message(), b.message()) << doc;
    EXPECT_EQ(copy.size(), in_place.size()) << doc;
    for (const char* name : names) EXPECT_EQ(copy.Get(name), in_place.Get(name)) << doc << " " << name;
  }
}

// The message's own one-pass reading against the flat reader's members
// (texts and nulls taken, a later name over an earlier one, the first type
// error the result, nothing kept of a message that fails).
TEST(TextMessageTest, ReadsAsTheFlatReader) {
  const std::string docs[] = {
      R"({"userid":"100123","time":"2024-05-01 00:00:05","app_id":"3","channel_id":"1"})",
      R"({"a":"1","a":null,"b":null,"b":"2","":"empty","c":""})",
      R"({"a":"1","n":42,"b":true,"c":"3"})",
      R"({"a":"1","b":true,"n":42})",
      R"({"a":"1","n":-7})",
      R"({"a":"1","f":false})",
      R"({"a":"1","n":12345678901234567890})",
      R"({"a":"1","o":{}})",
      R"({"a":"1","n":1.5,"b":true})",
      R"({"a":"1","e":"x"y"})",
      R"({})",
      R"(null)",
      R"({"a":"1",})",
      R"({"a":"1","n":42,})",
      "{\"a\":\"\xc3\xa9\",\"\xe4\xbd\xa0\":\"v\"}",
      "{\"a\":\"\xff\",\"b\":\"2\"}",
  };
  for (const std::string& doc : docs) {
    std::vector<std::pair<std::string, std::string>> members;
    const auto outcome =
        flatjson::DecodeObject(doc, "map[string]string", [&](std::string_view key, const flatjson::Value& v) {
          if (v.kind != flatjson::Value::Kind::kString && v.kind != flatjson::Value::Kind::kNull) {
            return flatjson::TypeError(v, "string");
          }
          members.emplace_back(std::string(key), std::string(v.text));
          return std::string();
        });
    TextMessage m;
    const utils::Status st = m.DecodeInPlace(doc);
    EXPECT_EQ(st.ok(), outcome.status.ok()) << doc;
    EXPECT_EQ(st.message(), outcome.status.message()) << doc;
    EXPECT_EQ(st.code(), outcome.status.code()) << doc;
    if (!st.ok()) {
      EXPECT_EQ(m.size(), 0u) << doc;
      continue;
    }
    for (const auto& [key, unused] : members) {
      std::string want;
      for (const auto& [k, text] : members) {
        if (k == key) want = text;
      }
      EXPECT_EQ(m.Get(key), want) << doc << " " << key;
    }
  }
}

// What each member of a document gave the callback, in order.
std::vector<std::string> MembersOf(std::string_view doc, std::string* status) {
  std::vector<std::string> seen;
  auto outcome = flatjson::DecodeObject(doc, "T", [&seen](std::string_view key, const flatjson::Value& v) {
    seen.push_back(std::string(key) + "=" + std::string(flatjson::KindName(v.kind)) + ":" + std::string(v.text) + ":" +
                   std::to_string(v.i) + ":" + std::to_string(v.b));
    return v.kind == flatjson::Value::Kind::kBool ? std::string("bool refused") : std::string();
  });
  *status = outcome.status.message();
  return seen;
}

// The usual documents are read without the general reader; a nested member
// at the end sends the same document to it. Both give the same members.
TEST(FlatJsonTest, TheQuickReadingAgreesWithTheGeneralReader) {
  const std::string docs[] = {
      R"({})",
      R"( { } )",
      R"({"userid":"100123","time":"2024-05-01 00:00:05","app_id":"3","channel_id":"1"})",
      "{\n\t\"a\" : \"1\" ,\r\n \"b\":\"\" }\n",
      R"({"1":3,"20":-7,"300":0,"x":123456789012345678,"y":-123456789012345678})",
      R"({"a":null,"b":true,"c":false,"a":"again"})",
      R"({"名前":"值","é":"ü ☃"})",
      R"({"big":1234567890123456789,"f":1.5,"e":1e3,"z":-0})",  // beyond the quick reading's numbers
      R"({"esc":"a"b\cé"})",                            // escapes
      R"({"a":01})",                                          // not JSON
      R"({"a":"1",})",                                        // not JSON
      R"({"a" "1"})",                                         // not JSON
      R"({"a":nul})",                                         // not JSON
      R"({"a":truex})",                                       // not JSON
      "{\"a\":\"x\x01y\"}",                                       // a control character: not JSON
      "{\"a\x7f\":\"\xff\xfe\",\"\xc3\":\"\xe2\x82\"}",               // bytes that are not UTF-8
      "{\"a\":\"" + std::string(3000, 'x') + "\"}",                  // longer than eight bytes at a time
  };
  std::vector<std::string> all(std::begin(docs), std::end(docs));
  // A byte that ends a text, one next to those that do, or one of a
  // character that is not ASCII (or of no character), at every place of the
  // first blocks of a key and of a text.
  for (const char* odd : {"\"", "\\n", "\\", "\x01", "\x1f", " ", "!", "#", "[", "]", "\x7f", "\xc3\xa9", "\xff",
                          "\xe2\x82", "\xed\xa0\x80"}) {
    for (size_t at = 0; at <= 40; ++at) {
      const std::string t = std::string(at, 'x') + odd + "yyyy";
      all.push_back("{\"" + t + "\":\"v\"}");
      all.push_back("{\"k\":\"" + t + "\",\"z\":\"" + t + "\"}");
    }
  }
  for (const std::string& doc : all) {
    std::string quick_status, general_status;
    std::vector<std::string> quick = MembersOf(doc, &quick_status);
    std::string nested = doc;
    const size_t close = nested.rfind('}');
    const bool empty = nested.find('"') == std::string::npos;
    nested.insert(close, empty ? R"("zz":[])" : R"(,"zz":[])");
    std::vector<std::string> general = MembersOf(nested, &general_status);
    if (!general.empty() && general.back().starts_with("zz=array")) general.pop_back();
    if (quick_status.starts_with("json: parse error")) {
      // Not JSON: the general reader decides either way (the texts name
      // where it stopped, which the added member moves).
      EXPECT_TRUE(general_status.starts_with("json: parse error")) << doc;
      continue;
    }
    EXPECT_EQ(quick, general) << doc;
    EXPECT_EQ(quick_status, general_status) << doc;
  }
}

}  // namespace
}  // namespace app
