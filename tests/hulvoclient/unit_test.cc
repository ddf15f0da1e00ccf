// Parts of the account-service client that need no peer: option defaults,
// the authentication prefix, the JSON records, result shaping of the slots,
// the query text of CmdMsg and the re-initialisation texts.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <vector>

#include "hprose/reader.h"
#include "hulvoclient/api.h"
#include "hulvoclient/auth_prefix.h"
#include "hulvoclient/hulvo.h"
#include "hulvoclient/instance.h"
#include "hulvoclient/json_record.h"
#include "hulvoclient/option.h"
#include "hulvoclient/pipeline.h"
#include "hulvoclient/value_convert.h"
#include "json_record_reference.h"
#include "utils/coding.h"
#include "utils/format.h"

namespace hulvoclient {
namespace {

// Feeds literal inputs to the client's functions inside the test process and compares what comes
// out, in many places by walking a table of cases. JSON decoding is checked both against fixed
// expectations and against a second route: ExpectSameAsDocument decodes a text directly and
// through a parsed document, then compares the status and the Dump of both records. The result
// tests pass one failure status from call to call, so their order matters. The last two tests
// cover the client with no instance bound and a connection that is refused, and they rely on
// nothing in this binary having connected.
TEST(OptionTest, DefaultsReplaceOnlyWhatTheRulesSay) {
  struct Case {
    int64_t interval, count, maxReq;
    int64_t wantInterval, wantCount, wantMaxReq;
  };
  const Case cases[] = {
      {0, 0, 0, 500, 10, 51200},       // absent from the configuration
      {0, 0, -5, 500, 10, 51200},      // below 1
      {-1, -1, 1, -1, -1, 1},          // negative retry settings stay
      {250, 3, 64, 250, 3, 64},        // given values stay
  };
  for (const Case& c : cases) {
    Option o;
    o.RetryInterval = c.interval;
    o.RetryCount = c.count;
    o.MaxConcurrentRequests = c.maxReq;
    o.CallTimeout = c.maxReq;  // the same rule: below 1 takes the default
    o.ApplyDefaults();
    // A row's maxReq doubles as the time-out's input, so the expected value is worked out here: -5
    // gives 30000, 64 stays 64.
    EXPECT_EQ(o.CallTimeout, c.maxReq < 1 ? 30000 : c.maxReq);
    // For the retry settings 0 counts as absent and is replaced, while -1 passes through, unlike
    // maxReq, where anything below 1 is replaced.
    EXPECT_EQ(o.RetryInterval, c.wantInterval);
    EXPECT_EQ(o.RetryCount, c.wantCount);
    EXPECT_EQ(o.MaxConcurrentRequests, c.wantMaxReq);
  }
}

TEST(OptionTest, KeysUnderYamlAndJsonTags) {
  const auto& t = Option::Fields();
  const char* keys[] = {"ip", "port", "appid", "authkey", "slow_limit", "max_pool_size", "max_concurrent_requests",
                        "retry_interval", "retry_count", "call_timeout"};
  // The loop indexes keys with the table's size, so a table longer than the array must end the
  // test here, before it reads past the end.
  ASSERT_EQ(t.size(), 10u);
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t.info(i).Tag("yaml"), keys[i]);
    EXPECT_EQ(t.info(i).Tag("json"), keys[i]);
  }
}

TEST(OptionTest, RenderingMasksAuthKey) {
  Option o;
  o.IP = "10.0.0.5";
  o.AppID = "1001";
  o.AuthKey = "topsecret";
  std::string text = utils::ToValueText(o);
  EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
  // Shows that the rendering has content. Without this check an empty text would pass the search
  // for the key above.
  EXPECT_NE(text.find("10.0.0.5"), std::string::npos) << text;
  // A shared pointer to the record is rendered too, so the mask has to hold on that route as well.
  EXPECT_EQ(utils::ToValueText(std::make_shared<Option>(o)).find("topsecret"), std::string::npos);
}

// The lengths are given because the prefix ends in a NUL byte, which a string built from a plain
// literal would drop. 49 is 4 for the AppID, 1, 10 for the time, 1, 32 for the digest and 1 for
// the NUL.
TEST(AuthPrefixTest, MatchesTheDocumentedBody) {
  // AppID 1001, T 1700000000, AuthKey "secret".
  EXPECT_EQ(BuildAuthPrefix("1001", "secret", 1700000000, ""),
            std::string("1001|1700000000|98aa7c3a538c3a9a26b16c5effdefc0d\0", 49));
  // The client text goes between digest and NUL, adding its 10 bytes: 49 becomes 59. The digest is
  // the same as above, so it does not depend on the client text.
  EXPECT_EQ(BuildAuthPrefix("1001", "secret", 1700000000, "|1001|20|3"),
            std::string("1001|1700000000|98aa7c3a538c3a9a26b16c5effdefc0d|1001|20|3\0", 59));
}

// The reconnection decides on the kind; the one answer text it knows,
// "service stopped", is turned into Unavailable (and only the whole text).
TEST(PipelineTest, ReinitKinds) {
  using utils::Status;
  struct Case {
    Status error;
    bool reinit;
  };
  // "EOF" stands here under two kinds with opposite answers: as Unavailable it leads to a new
  // instance, as UnknownOutcome it does not, since the request may already have taken effect.
  const Case cases[] = {
      {Status::Error("service stopped"), true},
      {Status::Error("service stopped now"), false},
      {Status::Error("the service stopped"), false},
      {Status::Unavailable("dial tcp4 127.0.0.1:1: connect: connection refused"), true},
      {Status::Unavailable("The Client is already closed"), true},
      {Status::Unavailable("EOF"), true},  // broke before the request was written
      {Status::UnknownOutcome("EOF"), false},
      {Status::UnknownOutcome("timeout"), false},
      {Status::Error("dial tcp4 127.0.0.1:1: connect: connection refused"), false},  // texts decide nothing
      {Status::Internal("hprose: malformed reply at offset 3"), false},
  };
  for (const Case& c : cases) {
    // Classify has to run first: NeedsReinit sees the kind, and a plain Error "service stopped"
    // gets the kind Unavailable in that step.
    EXPECT_EQ(NeedsReinit(Classify(c.error)), c.reinit) << c.error.message() << " " << CodeName(c.error.code());
  }
  // The change of kind leaves the text alone, so a caller still reads what the service answered.
  EXPECT_EQ(Classify(Status::Error("service stopped")).message(), "service stopped");
}

TEST(PipelineTest, SlowCallLine) {
  EXPECT_EQ(SlowCallLine("UserInfoNoLoginData", 200), "[UserInfoNoLoginData] hulvo call times exceeds 200 seconds\n");
}

TEST(PipelineTest, RepeatsAfterReopeningAreBounded) {
  auto make = [](int64_t retryCount) {
    auto o = std::make_shared<Option>();
    o->RetryCount = retryCount;
    // The transport is left empty because nothing is called through it; the pipeline is asked for
    // its bound and then dropped.
    return CallPipeline(o, CallPipeline::Transport{}).MaxReopenedRepeats();
  };
  EXPECT_EQ(make(10), 10);
  EXPECT_EQ(make(1), 1);
  // A negative count, which the defaults leave as it is, still allows one repeat after reopening
  // rather than none or an unbounded number.
  EXPECT_EQ(make(-1), 1);
}

TEST(QueryTextTest, SortedAndEscaped) {
  // Keys come out in sorted order although b is written first, and a space inside a value becomes
  // a plus sign.
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "x y"}}), "a=x+y&b=2");
  // Escaping goes byte by byte with upper-case hex digits, so the three UTF-8 bytes of one Chinese
  // character become %E4%B8%AD. The characters ~ . _ - stay as they are, and % itself becomes %25,
  // which keeps the text reversible.
  EXPECT_EQ(EncodeQuery({{"k&=", "a/b?c%\xe4\xb8\xad~._-"}}), "k%26%3D=a%2Fb%3Fc%25%E4%B8%AD~._-");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(JsonRecordTest, UserKeysAndLetterCase) {
  User u;
  // Several keys differ from the member they fill: gender goes to Sex, lottery to Ingot, from to
  // UserFrom and customface to AvatarImg. Letter case is ignored, as GENDER and logindata show,
  // and the key "unknown" with its list is skipped without an error.
  ASSERT_TRUE(JsonDecodeWithError(
                  R"({"id":123456,"idcard":"110101199003071234","GENDER":1,"City":21,"source":"web",)"
                  R"("regdate":"2021-03-02","appid":1001,"ChannelId":20,"lottery":7,"from":3,"customface":"f.png",)"
                  R"("is_vorla":1,"db_brand_id":9,"money":5000000000,"unknown":[1,2],"nick":"N",)"
                  R"("logindata":{"app":5,"channel":6,"IP":"1.2.3.4","session":"s"}})",
                  &u)
                  .ok());
  EXPECT_EQ(u.ID, 123456u);
  EXPECT_EQ(u.IDCard, "110101199003071234");
  EXPECT_EQ(u.Sex, 1);
  EXPECT_EQ(u.City, 21);
  EXPECT_EQ(u.Source, "web");
  EXPECT_EQ(u.RegDate, "2021-03-02");
  EXPECT_EQ(u.AppID, 1001u);
  EXPECT_EQ(u.ChannelID, 20u);
  EXPECT_EQ(u.Ingot, 7);
  EXPECT_EQ(u.UserFrom, 3);
  EXPECT_EQ(u.AvatarImg, "f.png");
  EXPECT_EQ(u.IsVorla, 1);
  EXPECT_EQ(u.DBBrandID, 9u);
  // Five thousand million does not fit into 32 bits, so this fails if the amount is narrowed
  // anywhere on the way.
  EXPECT_EQ(u.Money, 5000000000);
  EXPECT_EQ(u.NickName, "N");
  // The login record is held by pointer and may be absent, so the test must stop here rather than
  // dereference null below.
  ASSERT_NE(u.LoginData, nullptr);
  EXPECT_EQ(u.LoginData->AppID, 5u);
  EXPECT_EQ(u.LoginData->ChannelID, 6u);
  EXPECT_EQ(u.LoginData->IP, "1.2.3.4");
  EXPECT_EQ(u.LoginData->Session, "s");
}

TEST(JsonRecordTest, TypeMismatchSkipsTheMemberAndKeepsTheRest) {
  struct Case {
    const char* json;
    const char* errorPart;
  };
  // The bad member stands between id and city, so the checks below see one good member before it
  // and one after it. An int8 ends at 127, which is why 300 is refused although it is an integer.
  const Case cases[] = {
      {R"({"id":78,"gender":"male","city":3})", "field User.gender of type int8"},
      {R"({"id":78,"gender":300,"city":3})", "number 300"},          // beyond int8
      {R"({"id":78,"gender":1.5,"city":3})", "of type int8"},        // not an integer
      {R"({"id":78,"idcard":12,"city":3})", "field User.idcard of type string"},
      {R"({"id":78,"appid":-1,"city":3})", "of type uint64"},
  };
  for (const Case& c : cases) {
    User u;
    utils::Status st = JsonDecodeWithError(c.json, &u);
    EXPECT_FALSE(st.ok()) << c.json;
    EXPECT_NE(st.message().find(c.errorPart), std::string::npos) << st.message();
    EXPECT_EQ(u.ID, 78u) << c.json;
    // City follows the mismatch in the text. Its value shows that decoding went on after the error
    // was noted instead of stopping there.
    EXPECT_EQ(u.City, 3) << c.json;
  }
}

TEST(JsonRecordTest, MalformedTextFillsNothingAndIsLogged) {
  for (const char* text : {"", "{\"id\":5", "[1,2]", "null"}) {
    User u;
    // JsonDecode is called without a status to look at; what it has to say goes to standard error,
    // so the capture must be open before the call.
    testing::internal::CaptureStderr();
    JsonDecode(text, &u);
    std::string err = testing::internal::GetCapturedStderr();
    // Holds even for the text cut off after "id":5, whose member was complete. Malformed text
    // fills nothing, while a mere type mismatch keeps the other members.
    EXPECT_EQ(u.ID, 0u);
    if (std::string(text) == "null") {
      EXPECT_EQ(err, "") << "null decodes to nothing without error";
      continue;
    }
    // One line of the plain logger: its time stamp, then the text.
    static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(err, kStamp)) << err;
    // The stamp takes 20 characters: 10 for the date, a space, 8 for the time and a space. Calling
    // rfind with position 0 tests whether the rest starts with the expected words.
    EXPECT_EQ(err.substr(20).rfind(std::string("Json Decode[") + text + "] Error:", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  // A long reply shows its first kilobyte.
  const std::string big = "{\"id\":\"" + std::string(300000, '7');
  User u;
  testing::internal::CaptureStderr();
  JsonDecode(big, &u);
  std::string err = testing::internal::GetCapturedStderr();
  // The missing closing quote makes the text malformed. Its size is 7 bytes for the opening
  // {"id":" plus 300,000 digits, hence the 300007 in the line.
  EXPECT_NE(err.find("Json Decode[" + big.substr(0, 1024) + "... (300007 bytes)] Error:"), std::string::npos)
      << err.substr(0, 200);
  // The bound comes to 5,220 bytes, of which the last 100 leave room for the time stamp and the
  // fixed words.
  EXPECT_LT(err.size(), 1024u + 4096u + 100u);  // the parser's message, which quotes the text, is cut at 4,096
}

// The members of a record as text, for comparing two decodings.
std::string Dump(const utils::Slot& s) {
  using K = utils::Slot::Kind;
  switch (s.kind) {
    // The quotes keep the text "1" apart from the number 1, which would otherwise look the same in
    // a comparison.
    case K::kText: return "\"" + s.text() + "\"";
    case K::kBool: return s.GetBool() ? "true" : "false";
    case K::kInt: return std::to_string(s.GetInt());
    case K::kUint: return std::to_string(s.GetUint());
    // Written with six decimals, so 1.5e-3 shows as 0.001500.
    case K::kFloat: return std::to_string(s.GetFloat());
    case K::kList: {
      std::string out = "[";
      for (size_t i = 0; i < s.list_size(s.ptr); ++i) out += Dump(s.list_at(s.ptr, i)) + ",";
      return out + "]";
    }
    case K::kMap: {
      std::string out = "{";
      // The value's slot is reached through map_insert, here with keys that map_keys has just
      // listed, so it meets entries that exist.
      for (const std::string& k : s.map_keys(s.ptr)) out += k + ":" + Dump(s.map_insert(s.ptr, k)) + ",";
      return out + "}";
    }
    case K::kOptionalRecord: {
      // Keeps a null pointer apart from a record whose members are empty, as after
      // "LoginData":null and "LoginData":{}.
      if (s.get(s.ptr) == nullptr) return "absent";
      // The copy keeps the field table, and changing its kind and pointer turns it into a plain
      // record slot, so the recursion ends up in the kRecord case below.
      utils::Slot r = s;
      r.kind = K::kRecord;
      r.ptr = s.get(s.ptr);
      return Dump(r);
    }
    case K::kRecord: {
      std::string out = "{";
      for (size_t i = 0; i < s.record->count(); ++i) {
        out += std::string(s.record->info(i).name) + "=" + Dump(s.FieldSlot(i)) + " ";
      }
      return out + "}";
    }
  }
  // Reached for a kind that has no case above, since each case returns.
  return "?";
}

// A record made for the comparison below, giving both decoders a list, a list of lists, a map and
// a floating member to fill.
struct ListsAndMaps {
  std::vector<int64_t> Nums;
  std::map<std::string, std::string> Names;
  std::vector<std::vector<int64_t>> Flags;
  double Ratio = 0;
  static const utils::FieldTable<ListsAndMaps>& Fields() {
    // Built on the first call and shared by later ones; a static local is initialised once even
    // when threads race for it.
    static const utils::FieldTable<ListsAndMaps> t{"ListsAndMaps",
                                                   {utils::Field("Nums", &ListsAndMaps::Nums),
                                                    utils::Field("Names", &ListsAndMaps::Names),
                                                    utils::Field("Flags", &ListsAndMaps::Flags),
                                                    utils::Field("Ratio", &ListsAndMaps::Ratio)}};
    return t;
  }
};

// The decoder without a document against the decoding through a document,
// on valid and hostile texts: the same members filled and the same error.
template <class R>
void ExpectSameAsDocument(const std::string& text) {
  R want, got;
  // The expected answer for an empty text, which is not handed to the document parser at all; for
  // other texts it is overwritten below.
  utils::Status want_st = utils::Status::Internal("unexpected end of JSON input");
  if (!text.empty()) {
    auto doc = utils::JsonDecodeWithError(text);
    // A service answer that is not JSON is Internal, as one of the wrong shape.
    want_st = doc.ok() ? reference::FillRecordFromJson(*doc, utils::RecordSlot(want)) : utils::Status::Internal(doc.status().message());
  }
  utils::Status got_st = JsonDecodeWithError(text, &got);
  EXPECT_EQ(got_st.code(), want_st.code()) << text;
  EXPECT_EQ(got_st.message(), want_st.message()) << text;
  // Compared after failures too, because a record with a mismatch still has its other members
  // filled and both routes must agree on which.
  EXPECT_EQ(Dump(utils::RecordSlot(got)), Dump(utils::RecordSlot(want))) << text;
}

TEST(JsonRecordTest, DecodesAsThroughADocument) {
  // 20,000 lists inside one another, used below both as the value of an unknown member and as the
  // whole text. A decoder that recurses once per level would need as many stack frames.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  // The numbers sit at the edges of the integer types: 18446744073709551615 is the largest uint64
  // and the next text is one above it, while -9223372036854775809 and 9223372036854775808 lie one
  // outside int64. The texts with a NUL are put together from pieces, because a plain literal
  // would end at that byte.
  const std::vector<std::string> texts = {
      // Valid records, with the login record and without.
      R"({"result":0,"msg":"ok","id":123456,"username":"u","nick":"N","gender":1,"city":21,"money":5000000000,)"
      R"("appid":1001,"LoginData":{"result":1,"ip":"1.2.3.4","id":9,"app":3,"session":"s"}})",
      R"({"id":1,"LoginData":null})", R"({"id":1,"LoginData":{}})", "{}", " \t\n{ \"id\" : 7 }\r\n",
      // Equal keys, keys in other letter cases, in either order.
      R"({"id":1,"id":2})", R"({"ID":5,"id":6})", R"({"id":6,"ID":5})", R"({"Id":1,"iD":2,"id":3})",
      R"({"USERNAME":1,"username":"ok"})", R"({"username":"ok","USERNAME":1})", R"({"id":1,"id":null})",
      R"({"id":1,"id":"x"})", R"({"LoginData":{"ip":"a"},"logindata":{"id":4}})",
      // Mismatches: the first in key order is the error, the rest still filled.
      R"({"username":1,"money":"x","city":3})", R"({"nick":[1],"gender":{},"id":2})",
      R"({"LoginData":[],"id":3})", R"({"LoginData":{"ip":5,"id":-1},"id":3})", R"({"LoginData":"x"})",
      // Numbers at and beyond the members' ranges.
      R"({"gender":300})", R"({"gender":-128,"hasbankpass":127})", R"({"gender":1.5})", R"({"money":1e2})",
      R"({"money":-0})", R"({"money":-0.0})", R"({"id":18446744073709551615})", R"({"id":18446744073709551616})",
      R"({"money":-9223372036854775809})", R"({"money":9223372036854775808})", R"({"appid":-1})",
      R"({"money":1E400})", R"({"money":1.7976931348623157e308})", R"({"money":123456789012345678901234567890})",
      R"({"money":true})", R"({"nick":false})",
      // Strings: escapes, NUL, surrogates, bytes that are not UTF-8.
      R"({"nick":"a\"b\\c\/d\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00"})", R"({"nick":"\u0000x"})", R"({"nick":"\ud800"})",
      "{\"nick\":\"\xff\xfe\"}", "{\"nick\":\"a\nb\"}", "{\"ni\xc3\xa9" "ck\":1,\"id\":2}",
      // Unknown members of every kind, deep ones included.
      R"({"x":{"y":[1,{"z":null}]},"id":4,"w":"s"})", "{\"x\":" + deep + ",\"id\":5}",
      // Not a record, or not JSON at all.
      "null", "[1,2]", "\"id\"", "5", "true", "", " ", "{", "{\"id\":5", "{\"id\":}", "{'id':1}",
      "{\"id\":01}", "{\"id\":1,}", "{} x", "{}{}", "/* c */{}", "\xef\xbb\xbf{\"id\":8}", "{\"id\":-}",
      "{\"id\":1.}", "{\"id\":.5}", R"({"nick":"\x"})", R"({"nick":"\u12"})", deep,
      "{\"id\"" + std::string(5000, ' ') + ":1}", std::string("{\"id\":1") + std::string(1, '\0') + "}",
      std::string("{\"id\":1}") + std::string(1, '\0'),
  };
  for (const std::string& t : texts) {
    ExpectSameAsDocument<User>(t);
    // A second field table for the same texts, so that a key matching a member in one record may
    // go unmatched in the other.
    ExpectSameAsDocument<IPInfo>(t);
  }
  // Covers a repeated map key, elements of the wrong type inside lists and maps, nulls as
  // elements, list keys that differ in letter case, and the largest uint64 given to a double.
  for (const std::string& t : std::vector<std::string>{
           R"({"Nums":[1,-2,3],"Names":{"b":"2","a":"1","a":"3"},"Flags":[[1],[],[2,true]],"Ratio":2})",
           R"({"Nums":[1,"x",3],"Names":{"a":1},"Flags":[3],"Ratio":"r"})", R"({"Nums":{},"Names":[]})",
           R"({"Nums":[null,1],"Names":{"a":null},"Flags":[[null]],"Ratio":1.5e-3})",
           R"({"nums":[4],"NUMS":[5],"Ratio":18446744073709551615})"}) {
    ExpectSameAsDocument<ListsAndMaps>(t);
  }
}

TEST(JsonRecordTest, IPInfoAndRealauthResult) {
  IPInfo info;
  ASSERT_TRUE(JsonDecodeWithError(R"({"code":0,"msg":"ok","info":{"country_name":"CN","CITY_NAME":"SH","idc":"x",)"
                                  R"("anycast":"0"}})",
                                  &info)
                  .ok());
  EXPECT_EQ(info.Msg, "ok");
  EXPECT_EQ(info.Info.CountryName, "CN");
  EXPECT_EQ(info.Info.CityName, "SH");
  EXPECT_EQ(info.Info.IDC, "x");
  EXPECT_EQ(info.Info.Anycast, "0");

  RealauthResult r;
  ASSERT_TRUE(JsonDecodeWithError(R"({"status":1,"verify":true,"viadb":false,"sex":1,"birthday":"1990"})", &r).ok());
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Verify);
  EXPECT_EQ(r.Birthday, "1990");
}

TEST(OperationTableTest, SeventySixSlotsNamedExactly) {
  const auto& names = HulvoAPIs::SlotNames();
  // Has to hold before the fixed positions below are read. Those positions pin the order, so a
  // slot inserted near the front shows up as a wrong name.
  ASSERT_EQ(names.size(), HulvoAPIs::kSlotCount);
  EXPECT_EQ(names.front(), "Test");
  EXPECT_EQ(names[2], "UserInfoNoLoginData");
  EXPECT_EQ(names[30], "GetEffortEx");
  EXPECT_EQ(names[32], "OpDataX");
  EXPECT_EQ(names.back(), "IPInfoJSON");
  // A set drops duplicates, so equal sizes mean that no two slots share a name.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

// Result shapes: none, one value, a list of several; a final Status takes the
// failure, other slots hand it out to be raised.
TEST(ResultShapeTest, ReplyValuesIntoResults) {
  utils::Status failure;
  // Unwraps the decoded value without a check, so the bytes given must be a well-formed hprose
  // text.
  auto ok = [](const char* bytes) { return utils::Result<hprose::Value>(*hprose::Decode(bytes)); };
  utils::Result<hprose::Value> failed(utils::Status::Error("boom"));

  EXPECT_EQ(TakeResults<std::string>(ok("s2\"hi\""), &failure), "hi");
  EXPECT_TRUE(failure.ok());

  // Several results arrive as one list, spread over the tuple in order. The map's second value is
  // sent as the double 2147483648, one above the largest int32, and must still become that exact
  // integer.
  auto two = TakeResults<std::tuple<std::string, Int64Map>>(ok("a2{s2\"ok\"m2{1l1234567890123;2d2147483648;}}"),
                                                            &failure);
  EXPECT_TRUE(failure.ok()) << failure.message();
  EXPECT_EQ(std::get<0>(two), "ok");
  EXPECT_EQ(std::get<1>(two), (Int64Map{{1, 1234567890123}, {2, 2147483648}}));

  // Integer map keys sent back as text by a JavaScript peer.
  auto textKeys = TakeResults<Int64Map>(ok("m1{u15}"), &failure);
  EXPECT_EQ(textKeys, (Int64Map{{1, 5}}));

  // No Status among the results, so the error goes to failure for the caller to raise, and the
  // returned value is of no interest.
  TakeResults<std::string>(failed, &failure);
  EXPECT_EQ(failure.message(), "boom");

  // The earlier "boom" would otherwise still be there and make the check two lines below fail.
  failure = {};
  EXPECT_EQ(TakeResults<utils::Status>(failed, &failure).message(), "boom");
  EXPECT_TRUE(failure.ok()) << "a final Status takes the failure";
  // A null reply to a call whose result is a lone Status means success.
  EXPECT_TRUE(TakeResults<utils::Status>(ok("n"), &failure).ok());

  // With one value beside the Status the reply is that bare value. A list is expected from two
  // values on, as in the next call.
  auto withStatus = TakeResults<std::tuple<double, utils::Status>>(ok("d0.5;"), &failure);
  EXPECT_EQ(std::get<0>(withStatus), 0.5);
  EXPECT_TRUE(std::get<1>(withStatus).ok());
  auto three = TakeResults<std::tuple<int64_t, double, utils::Status>>(ok("a2{3d1.5;}"), &failure);
  EXPECT_EQ(std::get<0>(three), 3);
  EXPECT_EQ(std::get<1>(three), 1.5);
  auto badShape = TakeResults<std::tuple<int64_t, double, utils::Status>>(ok("s2\"no\""), &failure);
  EXPECT_FALSE(std::get<2>(badShape).ok()) << "a reply that does not convert is a failed call";
  // The conversion error went into the tuple's Status, so it is not reported a second time here.
  EXPECT_TRUE(failure.ok());

  // DataValue from an object of a class, and from a map with text keys.
  auto dv = TakeResults<DataValueMap>(ok("m2{1c9\"DataValue\"3{s6\"Before\"s5\"Value\"s5\"After\"}o0{123}"
                                         "2m3{s6\"before\"4s5\"value\"5s5\"after\"6}}"),
                                      &failure);
  EXPECT_TRUE(failure.ok()) << failure.message();
  // The class text names the fields Before, Value and After, and o0{123} gives three one-digit
  // integers in that order: 1, 2, 3.
  EXPECT_EQ(dv[1], (DataValue{1, 2, 3}));
  EXPECT_EQ(dv[2], (DataValue{4, 5, 6}));
}

TEST(ArgumentTest, TrailingArgumentsAreSpread) {
  hprose::List args;
  AppendArg(args, uint64_t{7});
  AppendArg(args, Trailing<int64_t>{3, 4});
  AppendArg(args, Trailing<int64_t>{});
  // One plain argument, two from the trailing list and none from the empty one make 3. The check
  // also guards the index below.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[2].AsInt(), 4);
  hprose::List bytes;
  AppendArg(bytes, ByteString{0, 255});
  // A byte string is a sequence as well, but it must stay one argument of kind bytes and not be
  // spread into numbers.
  EXPECT_EQ(bytes[0].kind(), hprose::Value::Kind::kBytes);
}

TEST(HulvoTest, WithoutAnInstanceCallsRaiseAndLocalRulesStillHold) {
  std::unique_ptr<HULVO> h = Client();  // nothing connected in this binary
  try {
    h->UserInfoNoLoginData(uint64_t{1});
    // Reached if the call returns normally, so a missing exception fails the test instead of
    // passing unnoticed.
    FAIL() << "expected CallError";
  } catch (const CallError& e) {
    EXPECT_STREQ(e.what(), kNotBoundError);
    EXPECT_EQ(e.method(), "UserInfoNoLoginData");
  }
  // This operation returns a Status, so the same error comes back as a value where the call above
  // throws.
  EXPECT_EQ(h->AddDeputyAccount(1, "u", "p").message(), kNotBoundError);
  EXPECT_TRUE(h->SetUserInfo(uint64_t{1}, {})) << "an empty params needs no call";

  // Leaves both a client text and a message behind, so that Reset has something to clear.
  h->SetClientInfo(1001, 20, 3).Msg = "left";
  // The same form that the prefix test passes in as its client text.
  EXPECT_EQ(h->ClientInfo(), "|1001|20|3");
  h->Reset();
  EXPECT_EQ(h->ClientInfo(), "");
  EXPECT_EQ(h->Msg, "");
}

TEST(ConnectTest, MissingSectionAndUnreachableService) {
  // A missing configuration section arrives as a null pointer and must give an error status, not a
  // crash.
  EXPECT_FALSE(Connect(nullptr).ok());
  auto o = std::make_shared<Option>();
  o->IP = "127.0.0.1";
  o->Port = 1;  // nothing listens there
  o->AuthKey = "must-not-leak";
  auto inst = NewInstance(o);
  ASSERT_FALSE(inst.ok());
  EXPECT_NE(inst.status().message().find("connection refused"), std::string::npos) << inst.status().message();
  EXPECT_EQ(inst.status().message().find("must-not-leak"), std::string::npos);
  // The record is shared with NewInstance, so the defaults are visible here even though connecting
  // failed.
  EXPECT_EQ(o->RetryCount, 10) << "defaults are written into the caller's record";
  EXPECT_EQ(o->RetryInterval, 500);
  EXPECT_EQ(o->MaxConcurrentRequests, 51200);
}

}  // namespace
}  // namespace hulvoclient
