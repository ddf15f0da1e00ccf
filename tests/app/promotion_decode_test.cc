// The one-pass reading of promotion messages against the reading through a
// whole JSON document: the same user id, action and columns (names, value
// types and values, in the same order) or the same error, for ordinary and
// hostile values alike.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/flat_json.h"
#include "app/topic_handler_promotion.h"
#include "db/value.h"

namespace app {
namespace {

using namespace std::string_literals;

// Everything the handler uses of a decoded request, as text.
std::string Describe(const utils::Result<PromotionRequest>& r) {
  // A failed result is reduced to its code name and message, and the function returns before
  // touching the value. Two readers therefore agree on a bad message only when both the code and
  // the whole text of the error match.
  if (!r.ok()) {
    return "error " + std::string(utils::CodeName(r.status().code())) + ": " + r.status().message();
  }
  std::string out = "id=" + std::to_string(r->user_id) + " action=" + r->action +
                    " increments=" + (r->increments ? "yes" : "no");
  // Columns are appended in stored order, so a different order alone makes two texts differ. The
  // type name stands before the value's text to tell apart values that would read alike, such as
  // the number 1 and the text "1".
  for (const auto& [name, v] : r->vals) out += " [" + name + "]" + db::TypeName(v) + ":" + db::ValueText(v);
  return out;
}

// Gives the columns as values, so that they can be compared with == and not only by the text
// Describe makes of them. A failed result yields an empty list: for two failures this comparison
// passes, and Describe alone decides.
std::vector<std::pair<std::string, db::Value>> Columns(const utils::Result<PromotionRequest>& r) {
  std::vector<std::pair<std::string, db::Value>> out;
  if (r.ok()) {
    for (const auto& [name, v] : r->vals) out.emplace_back(name, v);
  }
  return out;
}

// Both checks are needed: Describe covers the id, the action, the increment flag and the error,
// Columns the values themselves. They use EXPECT, so one differing document doesn't keep the rest
// of a list from being compared.
void ExpectSame(const std::string& text) {
  const auto quick = DecodePromotion(text);
  const auto reference = DecodePromotionDocument(text);
  EXPECT_EQ(Describe(quick), Describe(reference)) << text;
  EXPECT_TRUE(Columns(quick) == Columns(reference)) << text;
}

// Tells whether the one-pass reader takes a text, which the outcome of DecodePromotion doesn't
// show. The UTF-8 check comes first, and a text that fails it is not given to Read at all.
bool Plain(const std::string& text) {
  flatjson::PlainObject plain;
  return flatjson::IsValidUtf8(text) && plain.Read(text);
}

// Plain refers to the syntax only, not to a usable request: {} and an id of " 42" belong here too,
// since their errors arise from the members after reading.
TEST(PromotionDecode, SameAsDocumentForPlainValues) {
  // All read in one pass: the comparison covers that reader.
  const std::vector<std::string> docs = {
      R"({"id":42,"__action__":"update","@+ad":1,"share_today":0})",
      R"({"id":42,"__action__":"insert","@+ad":1,"share_today":0,"source":"web"})",
      R"({"__action__":"update","id":"42","ad":5,"@+ad":1})",      // the plain member sorts after "@+ad"
      R"({"__action__":"update","id":42,"@+1x":2,"1x":7})",        // "1x" sorts before "@+1x"
      R"({"__action__":"update","id":42,"ad":5,"ad":6,"ad":null})",  // a name given twice: its later value
      R"({"id":1,"id":2,"__action__":"insert","__action__":"update","b":true,"a":false})",
      R"({"id":7,"__action__":"update","id":0})",
      R"({"id":-5,"__action__":"update","a":1})",
      R"({"id":"-1","__action__":"update","a":1})",
      R"({"id":" 42","__action__":"update","a":1})",
      R"({"id":"42a","__action__":"update","a":1})",
      R"({"id":true,"__action__":"update"})",
      R"({"id":null,"__action__":"update"})",
      R"({"id":999999999999999999,"__action__":"update","n":-999999999999999999})",
      R"({"id":42,"__action__":1})",
      R"({"id":42,"__action__":null})",
      R"({"id":42,"__action__":""})",
      R"({"id":42,"__action__":"delete","a":1})",
      R"({"id":42,"__action__":"Update","a":1})",
      R"({"id":42})",
      R"({})",
      R"( { "id" : 42 , "__action__" : "update" , "@+rounds" : "3" , "@+x" : "abc" , "@+y" : true , "@+z" : null } )",
      "\t\r\n{\"id\":42,\"__action__\":\"update\",\"@+\":1,\"\":\"empty\"}\n",
      R"({"id":42,"__action__":"update","@+@+a":1,"@+":-3,"@a":1})",
      R"({"id":42,"__action__":"insert","@+a":-3,"t":"it's fine"})",
      "{\"id\":42,\"__action__\":\"update\",\"na\xC3\xAFve\":\"\xE4\xBD\xA0\xE5\xA5\xBD\",\"zz\":1,\"\xF0\x9F\x98\x80\":2}",
      "{\"id\":42,\"__action__\":\"update\",\"s\":\"\x7F\",\"q\":\"'\"}",
  };
  for (const std::string& doc : docs) {
    // Without this check a document could slip to the document reader unnoticed, and ExpectSame
    // would then compare that reader with itself.
    EXPECT_TRUE(Plain(doc)) << doc;
    ExpectSame(doc);
  }
}

// Two documents carry a real zero byte and need the s suffix, which keeps the full length of the
// literal. Built from a plain char pointer, they would end at that byte and test a shorter text.
TEST(PromotionDecode, SameAsDocumentForOtherValues) {
  // Left to the document reader, with the same outcome.
  const std::vector<std::string> docs = {
      "",
      " ",
      "null",
      "[]",
      "42",
      "\"text\"",
      "true",
      "{",
      "}",
      "{\"id\":42,}",
      "{\"id\":42 \"a\":1}",
      "{\"id\":42}x",
      "{\"id\":42}{}",
      "{id:42}",
      "{'id':42}",
      "\xEF\xBB\xBF{\"id\":42,\"__action__\":\"update\",\"a\":1}",  // byte order mark
      R"({"id":42.0,"__action__":"update","a":1.5,"b":-0,"c":1e2,"d":1E-2})",
      R"({"id":042,"__action__":"update"})",
      R"({"id":-042,"__action__":"update"})",
      R"({"id":+42,"__action__":"update"})",
      R"({"id":1234567890123456789,"__action__":"update","a":-1234567890123456789})",  // 19 digits
      R"({"id":18446744073709551615,"__action__":"update","@+a":18446744073709551616})",
      R"({"id":42,"__action__":"update","@+a":1e400,"b":-1e400,"c":1e-400})",
      R"({"id":42,"__action__":"update","a":[1,{"b":2,"a":[]}],"b":{"z":1,"a":"x"},"@+c":[]})",
      R"({"id":42,"__action__":"insert","a":[1,{"b":2}],"b":{}})",
      R"({"i\u0064":42,"__action__":"update"})",
      R"({"id":42,"__action\u005f_":"update","a\"b":"c\\d","e":"\ud83d\ude00","f":"\ud800","g":"\udc00x"})",
      R"({"id":42,"__action__":"update","a":"tab\there","b":"\/"})",
      R"({"id":42,"__action__":"update","a":"\u0000"})",
      "{\"id\":42,\"__action__\":\"update\",\"a\":\"raw\ttab\"}",
      "{\"id\":42,\"__action__\":\"update\",\"a\":\"nul\0byte\"}"s,
      "{\"id\":42,\"__action__\":\"update\"\0}"s,
      "{\"id\":42,\"__action__\":\"update\",\"a\":\"\xC3\"}",              // truncated sequence
      "{\"id\":42,\"__action__\":\"update\",\"a\":\"\xC0\x80\"}",          // overlong
      "{\"id\":42,\"__action__\":\"update\",\"a\":\"\xED\xA0\x80\"}",      // surrogate
      "{\"id\":42,\"__action__\":\"update\",\"a\":\"\xF4\x90\x80\x80\"}",  // beyond U+10FFFF
      "{\"id\":42,\"__action__\":\"update\",\"\xFF\":1,\"\xFE\":2}",
      "{\"id\":42,\"__action__\":\"update\",\"a\":1}\xFF",
      "{\"id\":42,\"__action__\":\"update\",\"a\":tru}",
      "{\"id\":42,\"__action__\":\"update\",\"a\":nulll}",
      "{\"id\":42,\"__action__\":\"update\",\"a\":True}",
  };
  for (const std::string& doc : docs) ExpectSame(doc);
}

// Documents at and beyond the one-pass reader's room, huge and deep ones.
TEST(PromotionDecode, SameAsDocumentForLargeValues) {
  // The sizes 30 to 33 go up one member at a time to meet the limit exactly, and 200 lies far
  // beyond it.
  for (size_t members : {30u, 31u, 32u, 33u, 200u}) {
    std::string doc = R"({"__action__":"update")";
    // The action and the closing id count as members, so this adds members - 2 columns: 28 for a
    // size of 30. Names repeat from i = 40 on; with 200 members "@+c0" is given the values 0, 40,
    // 80, 120 and 160, so the order in which repeats win is compared too.
    for (size_t i = 0; i + 2 < members; ++i) doc += ",\"@+c" + std::to_string(i % 40) + "\":" + std::to_string(i);
    doc += ",\"id\":7}";
    // The expectation follows kRoom, not a fixed number, so it stays right when the room is
    // changed.
    EXPECT_EQ(Plain(doc), members <= flatjson::PlainObject::kRoom) << members;
    ExpectSame(doc);
  }
  const std::string big(1 << 20, 'x');
  ExpectSame(R"({"id":42,"__action__":"insert","a":")" + big + "\"}");
  ExpectSame(R"({"id":42,"__action__":"insert","a":")" + big);  // unterminated
  // The message object is itself one level, hence depth - 1 brackets inside it. A depth of 10000
  // means 9999 arrays and is the deepest that decodes; 10001 is the first to be refused.
  for (size_t depth : {10000u, 10001u, 100000u}) {
    std::string doc = R"({"id":42,"__action__":"update","a":)";
    doc += std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    ExpectSame(doc);
  }
}

// Every cut and every one-byte change of usual messages: the syntax the
// one-pass reader takes or leaves matches the document reader's.
TEST(PromotionDecode, SameAsDocumentForDamagedValues) {
  // Both bases are pure ASCII. The first is compact and has a signed number, a text, both booleans
  // and a null; the second has spaces around its tokens and the id as text.
  const std::string bases[] = {
      R"({"id":42,"__action__":"update","@+ad":-1,"share_today":0,"s":"v","b":true,"n":null,"f":false})",
      R"({ "__action__" : "insert" , "id" : "42" , "x" : 10 })",
  };
  // The set covers structure, digits and number signs, control bytes and a zero byte. The last
  // one, 0xC3, opens a two-byte UTF-8 sequence, so among ASCII neighbours it makes the text
  // invalid wherever it lands. With the cut and the dropped byte, each position gives 20
  // documents.
  const char replacements[] = {'"', '\\', ',', ':', '{', '}', '[', ' ', '0', '9', '-', '.', 'e', 'x', '\0', '\n', '\x01', '\xC3'};
  for (const std::string& base : bases) {
    for (size_t cut = 0; cut < base.size(); ++cut) ExpectSame(base.substr(0, cut));
    for (size_t at = 0; at < base.size(); ++at) {
      for (char c : replacements) {
        // Each change starts from an intact copy, so only one byte differs from the base.
        std::string doc = base;
        doc[at] = c;
        ExpectSame(doc);
      }
      std::string dropped = base;
      // Dropping a byte can leave a valid message with another meaning, as when 42 becomes 4 or 2,
      // so values are compared here as well as errors.
      dropped.erase(at, 1);
      ExpectSame(dropped);
    }
  }
}

}  // namespace
}  // namespace app
