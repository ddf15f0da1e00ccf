// YAML 1.1 typing, the generic decoder and the decode of namespaces.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "tesmar/cache.h"
#include "tesmar/decode.h"
#include "tesmar/decoder.h"
#include "tesmar/yaml_value.h"

namespace {

using nlohmann::json;

// Each text is resolved on its own and compared by value and by type. For example, "0755" is
// octal, 7 * 64 + 5 * 8 + 5 = 493, while "08" has a digit that octal lacks and stays text.
TEST(YamlTest, PlainScalarsAreTypedAsYaml11) {
  struct Case {
    const char* text;
    json want;
  };
  const Case cases[] = {
      {"3306", 3306},          {"-12", -12},          {"+7", 7},
      {"0", 0},                {"0755", 493},         {"0x1F", 31},
      {"0b101", 5},            {"1_000", 1000},       {"1.5", 1.5},
      {"-0.25", -0.25},        {"1.0e+3", 1000.0},    {"1e3", 1000.0},
      {"yes", true},           {"Yes", true},         {"YES", true},
      {"on", true},            {"ON", true},          {"y", true},
      {"true", true},          {"no", false},         {"Off", false},
      {"FALSE", false},        {"n", false},          {"~", nullptr},
      {"null", nullptr},       {"", nullptr},         {"yEs", "yEs"},
      {"12abc", "12abc"},      {"1.2.3", "1.2.3"},    {"localhost", "localhost"},
      {"08", "08"},            {".", "."},            {"18446744073709551615", 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json got = tesmar::ResolvePlainScalar(c.text);
    EXPECT_EQ(got, c.want);
    // Needed besides the comparison of values, because json treats an integer and a float of the
    // same size as equal: 1000 would pass for 1000.0.
    EXPECT_EQ(got.type(), c.want.type());
  }
  EXPECT_TRUE(std::isinf(tesmar::ResolvePlainScalar(".inf").get<double>()));
  // Checked outside the table, since NaN is not equal even to itself.
  EXPECT_TRUE(std::isnan(tesmar::ResolvePlainScalar(".NaN").get<double>()));
}

// The edges of every form the plain-scalar typing accepts, and the near
// misses that stay text. Integers that do not fit in 64 bits are
// floating-point values when decimal and text otherwise.
TEST(YamlTest, PlainScalarTypingAtTheEdgesOfEachForm) {
  struct Case {
    const char* text;
    json want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Neighbouring rows mark where one form ends. 9223372036854775807 is still signed, one more
  // becomes unsigned, and 18446744073709551616 becomes a float; the same size written in hex,
  // 0x10000000000000000, stays text. A leading zero means octal only for integers, so "09.5" is
  // 9.5 although "08" is text.
  const Case cases[] = {
      // Signs and zero.
      {"-0", 0}, {"+0", 0}, {"00", 0}, {"-", "-"}, {"+", "+"}, {"+-1", "+-1"}, {"--1", "--1"}, {"- 1", "- 1"},
      // Separators.
      {"1__", 1}, {"1_", 1}, {"1_2_3", 123}, {"_1", "_1"}, {"0_", "0_"}, {"0_7", 7}, {"0__", "0__"},
      // Octal (YAML 1.1 0-prefix only), binary and hex.
      {"017", 15}, {"-017", -15}, {"08", "08"}, {"0o17", "0o17"}, {"0b", "0b"}, {"0b_", "0b_"}, {"0b2", "0b2"},
      {"0B1", "0B1"}, {"-0b11", -3}, {"0b1_1", 3}, {"0x", "0x"}, {"0x_", "0x_"}, {"0xg", "0xg"}, {"0X1F", "0X1F"},
      {"0xfF", 255}, {"+0x1F", 31}, {"-0x1F", -31}, {"0x_f", 15},
      // 64-bit edges.
      {"9223372036854775807", int64_t{9223372036854775807}},
      {"9223372036854775808", uint64_t{9223372036854775808ull}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", -9223372036854775808.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"-18446744073709551615", -18446744073709551615.0},
      {"0xFFFFFFFFFFFFFFFF", uint64_t{18446744073709551615ull}},
      {"-0x8000000000000000", std::numeric_limits<int64_t>::min()},
      {"0x10000000000000000", "0x10000000000000000"},
      {"0b11111111111111111111111111111111111111111111111111111111111111111", "0b11111111111111111111111111111111111111111111111111111111111111111"},
      {"02000000000000000000000", "02000000000000000000000"},
      {"1000000000000000000000000000000000000000", 1e39},
      // Floats: fraction, exponent, both, and the bare forms.
      {"1.", 1.0}, {".5", 0.5}, {"-.5", -0.5}, {"+.5", 0.5}, {"09.5", 9.5}, {"00.5", 0.5}, {"1_0.5_0", 10.5},
      {"1E3", 1000.0}, {"1e+3", 1000.0}, {"1e-3", 0.001}, {"-1e3", -1000.0}, {"1.5E-2", 0.015}, {".5e1", 5.0},
      {"1.e2", 100.0}, {"1e400", inf}, {"-1e400", -inf}, {"4e-400", 0.0}, {".e5", 0.0}, {"._e5", 0.0},
      {"1e", "1e"}, {"1e+", "1e+"}, {"1e_3", "1e_3"}, {"1.5e3_", "1.5e3_"}, {"1e3.5", "1e3.5"}, {"e3", "e3"},
      {"_1.5", "_1.5"}, {"1.5.", "1.5."}, {"+.", "+."}, {"-.", "-."}, {"._", "._"}, {"..5", "..5"},
      {"1,5", "1,5"}, {"1 ", "1 "}, {" 1", " 1"}, {"1.5 ", "1.5 "}, {"0x1.8p1", "0x1.8p1"}, {"1d3", "1d3"},
      // Infinity and not-a-number in their spellings only.
      {".inf", inf}, {".Inf", inf}, {".INF", inf}, {"+.inf", inf}, {"+.Inf", inf}, {"+.INF", inf},
      {"-.inf", -inf}, {"-.Inf", -inf}, {"-.INF", -inf}, {".iNf", ".iNf"}, {"inf", "inf"}, {"-inf", "-inf"},
      {"nan", "nan"}, {".nAn", ".nAn"}, {"-.nan", "-.nan"}, {"+.nan", "+.nan"},
      // Booleans and null: exact spellings only.
      {"True", true}, {"TRUE", true}, {"On", true}, {"tRUE", "tRUE"}, {"oN", "oN"}, {"N", false},
      {"No", false}, {"NO", false}, {"off", false}, {"OFF", false}, {"false", false}, {"False", false},
      {"Null", nullptr}, {"NULL", nullptr}, {"nULL", "nULL"}, {"~~", "~~"}, {"none", "none"},
      // Text that merely starts like a number.
      {"1.2.3.4", "1.2.3.4"}, {"10.0.0.1:3306", "10.0.0.1:3306"}, {"2024-01-02", "2024-01-02"},
      {"12:30", "12:30"}, {"1h", "1h"}, {"-v", "-v"}, {"+1+", "+1+"}, {".x", ".x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json got = tesmar::ResolvePlainScalar(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.type(), c.want.type());
    if (got.is_number_float() && c.want.is_number_float()) {
      // Compares the sign separately because -0.0 and 0.0 are equal as values.
      EXPECT_EQ(std::signbit(got.get<double>()), std::signbit(c.want.get<double>()));
    }
  }
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    json got = tesmar::ResolvePlainScalar(nan);
    ASSERT_TRUE(got.is_number_float()) << nan;
    EXPECT_TRUE(std::isnan(got.get<double>())) << nan;
  }
  // Bytes past a zero byte take part too.
  EXPECT_EQ(tesmar::ResolvePlainScalar(std::string("1\0" "2", 3)), std::string("1\0" "2", 3));
}

// The style of a scalar decides before its content does: quotes, a block or the !!str tag keep it
// text, while plain items inside a sequence are typed as usual, so "no" in e becomes false.
TEST(YamlTest, QuotedBlockAndTaggedScalarsStayText) {
  json v;
  ASSERT_TRUE(tesmar::ParseYAML("a: '3306'\nb: \"yes\"\nc: |\n  on\nd: !!str 12\ne: [1, x, no]\n12: key\n", &v));
  EXPECT_EQ(v["a"], "3306");
  EXPECT_EQ(v["b"], "yes");
  EXPECT_EQ(v["c"], "on\n");
  EXPECT_EQ(v["d"], "12");
  EXPECT_EQ(v["e"], json({1, "x", false}));
  // A json object has only string keys, so the plain key 12 is stored as "12" and not as a number.
  EXPECT_EQ(v["12"], "key");
  // The sequence is never closed; ParseYAML reports this through its return value.
  EXPECT_FALSE(tesmar::ParseYAML("a: [1, 2\n", &v));
}

// Records as a configuration would declare them.
struct Inner {
  std::string Host;
  // A string on purpose of the tests below: a quoted '3306' decodes into it, a bare 3306 is an
  // integer and is refused.
  std::string Port;
  int64_t MaxIdle = 0;
  // Ties each member to its name and its yaml tag, which is what the decoder goes by. The table is
  // a local static, built at the first call and shared by all later ones.
  static const utils::FieldTable<Inner>& Fields() {
    static const utils::FieldTable<Inner> t{
        "test.Inner",
        {utils::Field("Host", &Inner::Host, {{"yaml", "host"}}), utils::Field("Port", &Inner::Port, {{"yaml", "port"}}),
         utils::Field("MaxIdle", &Inner::MaxIdle, {{"yaml", "max_idle"}})}};
    return t;
  }
};

// Holds one member for each kind of target the decoder tests use: narrow and unsigned integers, a
// bool, a float, a list, nested sections and a map.
struct Outer {
  int8_t Level = 0;
  bool On = false;
  double Ratio = 0;
  uint32_t Count = 0;
  std::vector<std::string> Names;
  // A pointer lets a section be absent: it is created when the document has a map for it and stays
  // null otherwise.
  std::shared_ptr<Inner> DB;
  std::shared_ptr<Inner> Other;
  std::map<std::string, int64_t> Extra;
  // Has no yaml tag, so the document key is matched against the field name, ignoring case.
  std::string Untagged;
  static const utils::FieldTable<Outer>& Fields() {
    static const utils::FieldTable<Outer> t{
        "test.Outer",
        {utils::Field("Level", &Outer::Level, {{"yaml", "level"}}), utils::Field("On", &Outer::On, {{"yaml", "on"}}),
         utils::Field("Ratio", &Outer::Ratio, {{"yaml", "ratio"}}),
         utils::Field("Count", &Outer::Count, {{"yaml", "count"}}),
         utils::Field("Names", &Outer::Names, {{"yaml", "names"}}), utils::Field("DB", &Outer::DB, {{"yaml", "db"}}),
         utils::Field("Other", &Outer::Other, {{"yaml", "other"}}),
         utils::Field("Extra", &Outer::Extra, {{"yaml", "extra"}}), utils::Field("Untagged", &Outer::Untagged)}};
    return t;
  }
};

TEST(DecoderTest, MapsIntoRecordsByTag) {
  // The json object sorts its keys and "LEVEL" comes before "level". A decoder that took the first
  // match ignoring case would therefore store -1 instead of 2.
  json doc = {{"LEVEL", -1},  // differs only in case
              {"level", 2},   // the exact key wins
              {"on", true},
              {"ratio", 3},
              {"count", 7.9},  // fraction cut
              {"names", {"a", "b"}},
              {"db", {{"Host", "h"}, {"port", "3306"}, {"max_idle", 5.0}, {"unknown", 1}}},
              {"other", nullptr},
              {"extra", {{"x", 1}}},
              {"untagged", "by field name"}};
  Outer out;
  // Set beforehand to show that decoding replaces a list and does not append to it.
  out.Names = {"old"};
  utils::Status st = tesmar::DecodeRecord(doc, out, "yaml");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(out.Level, 2);
  EXPECT_TRUE(out.On);
  EXPECT_EQ(out.Ratio, 3.0);
  EXPECT_EQ(out.Count, 7u);
  EXPECT_EQ(out.Names, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(out.DB);
  EXPECT_EQ(out.DB->Host, "h");
  EXPECT_EQ(out.DB->Port, "3306");
  // The document holds 5.0, a float; numbers convert between integer and float targets, but not to
  // or from strings.
  EXPECT_EQ(out.DB->MaxIdle, 5);
  EXPECT_FALSE(out.Other);  // null: the section stays absent
  EXPECT_EQ(out.Extra["x"], 1);
  EXPECT_EQ(out.Untagged, "by field name");
}

// Checks the whole message, so its wording is fixed by this table. Paths are made of the
// document's tags, not the C++ names, with list positions counted from zero, as in 'names[1]'; an
// error at the top has an empty path.
TEST(DecoderTest, WrongTypesFailNamingPathAndTypes) {
  struct Case {
    json doc;
    const char* message;
  };
  // The double braces matter: {{"on", 1}} is an object with one key, while {"on", 1} would be an
  // array of two items. A number that does not fit, such as 300 for an int8 ending at 127, is an
  // error and is not cut like a fraction.
  const Case cases[] = {
      {{{"db", {{"port", 3306}}}}, "'db.port' expected type 'string', got unconvertible type 'int'"},
      {{{"db", {{"port", 33.5}}}}, "'db.port' expected type 'string', got unconvertible type 'float64'"},
      {{{"on", "yes"}}, "'on' expected type 'bool', got unconvertible type 'string'"},
      {{{"on", 1}}, "'on' expected type 'bool', got unconvertible type 'int'"},
      {{{"level", "1"}}, "'level' expected type 'int8', got unconvertible type 'string'"},
      {{{"level", 300}}, "'level' number out of range for type 'int8'"},
      {{{"count", -1}}, "'count' number out of range for type 'uint'"},
      {{{"names", "a"}}, "'names' expected type '[]string', got unconvertible type 'string'"},
      {{{"names", {"a", 2}}}, "'names[1]' expected type 'string', got unconvertible type 'int'"},
      {{{"db", "x"}}, "'db' expected type '*test.Inner', got unconvertible type 'string'"},
      {json::array(), "'' expected type 'test.Outer', got unconvertible type '[]interface {}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc.dump());
    Outer out;
    utils::Status st = tesmar::DecodeRecord(c.doc, out, "yaml");
    EXPECT_EQ(st.message(), c.message);
  }
}

// The value is chosen to be easy to find in the text. Messages may name the path and the types,
// but must not repeat what the document contained.
TEST(DecoderTest, ErrorsNeverQuoteTheValue) {
  Inner out;
  utils::Status st = tesmar::DecodeRecord(json{{"port", 987654}}, out, "yaml");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().find("987654"), std::string::npos);
}

// Its tags serve both layouts. "loglevel" and "db" match keys inside a single document, while
// "application" and "second.yaml" match whole namespaces when the values are keyed by namespace
// name.
struct Doc {
  int8_t LogLevel = 0;
  std::shared_ptr<Inner> DB;
  std::shared_ptr<Inner> Application;
  std::shared_ptr<Inner> Second;
  static const utils::FieldTable<Doc>& Fields() {
    static const utils::FieldTable<Doc> t{
        "test.Doc",
        {utils::Field("LogLevel", &Doc::LogLevel, {{"yaml", "loglevel"}}),
         utils::Field("DB", &Doc::DB, {{"yaml", "db"}}),
         utils::Field("Application", &Doc::Application, {{"yaml", "application"}}),
         utils::Field("Second", &Doc::Second, {{"yaml", "second.yaml"}})}};
    return t;
  }
};

// Fills the cache directly, so that the step from cached text to record is tested without a client
// or a server.
class NamespaceDecodeTest : public ::testing::Test {
 protected:
  void Set(const std::string& ns, const std::string& key, const std::string& value) {
    // mustGetCache creates a namespace that is not there yet, so a test can also call it alone to
    // get an empty one.
    caches_.mustGetCache(ns)->set(key, value);
  }
  utils::Status Decode(Doc& doc, bool one_namespace_mode) {
    return tesmar::decode(caches_, utils::RecordSlot(doc), one_namespace_mode, "yaml");
  }
  tesmar::namespaceCache caches_;
};

// With a single contributing namespace this mode uses its document as the record itself, so
// "loglevel" and "db" are found at the top level.
TEST_F(NamespaceDecodeTest, OneNamespaceModeWithOneContributingNamespace) {
  Set("config.yaml", "content", "loglevel: -1\ndb:\n  host: h\n  port: '3306'\n");
  caches_.mustGetCache("empty.yaml");  // no content: contributes nothing
  Doc doc;
  ASSERT_TRUE(Decode(doc, true).ok());
  EXPECT_EQ(doc.LogLevel, -1);
  ASSERT_TRUE(doc.DB);
  EXPECT_EQ(doc.DB->Port, "3306");
}

TEST_F(NamespaceDecodeTest, TwoContributingNamespacesAreKeyedByName) {
  Set("config.yaml", "content", "loglevel: -1\n");
  Set("second.yaml", "content", "host: from-yaml\nport: '1'\n");
  // A namespace without a file ending has no "content" document; its key and value pairs form the
  // map themselves.
  Set("application", "host", "from-pairs");
  // The mode makes no difference here, as it takes effect only when exactly one namespace
  // contributes.
  for (bool mode : {true, false}) {
    Doc doc;
    ASSERT_TRUE(Decode(doc, mode).ok());
    EXPECT_EQ(doc.LogLevel, 0);  // "loglevel" is inside config.yaml, not top-level
    ASSERT_TRUE(doc.Second);
    EXPECT_EQ(doc.Second->Host, "from-yaml");
    ASSERT_TRUE(doc.Application);
    EXPECT_EQ(doc.Application->Host, "from-pairs");
  }
}

// An empty plain namespace still counts, as an empty object, whereas a .yaml namespace without
// content does not. Its mere presence therefore switches the layout to one keyed by namespace
// name.
TEST_F(NamespaceDecodeTest, PlainNamespaceContributesEvenWhenEmpty) {
  Set("config.yaml", "content", "loglevel: 2\n");
  caches_.mustGetCache("application");
  json all = tesmar::BuildNamespaceValues(caches_).value();
  EXPECT_EQ(all, json({{"application", json::object()}, {"config.yaml", {{"loglevel", 2}}}}));
  Doc doc;
  ASSERT_TRUE(Decode(doc, true).ok());
  EXPECT_EQ(doc.LogLevel, 0);  // two contribute: the document is not the record
}

// Content that cannot be used is no error for the whole: broken JSON, a lone scalar and an
// unclosed list each leave an empty object under their namespace. JSON numbers become floats even
// when written as 3, unlike YAML integers.
TEST_F(NamespaceDecodeTest, JsonNumbersAreFloatsAndBadContentIsAnEmptyMap) {
  Set("a.json", "content", R"({"n": 3, "s": "x"})");
  Set("b.json", "content", "{broken");
  Set("c.yaml", "content", "just a scalar");
  Set("d.yaml", "content", "[1, 2");
  json all = tesmar::BuildNamespaceValues(caches_).value();
  EXPECT_TRUE(all["a.json"]["n"].is_number_float());
  EXPECT_EQ(all["b.json"], json::object());
  EXPECT_EQ(all["c.yaml"], json::object());
  EXPECT_EQ(all["d.yaml"], json::object());
}

// Shows YAML typing and decoding together: the bare 3306 becomes an integer first and is then
// refused by the string field. The path has no namespace in front because the single document is
// the record.
TEST_F(NamespaceDecodeTest, BarePortNumberFailsToDecode) {
  Set("config.yaml", "content", "db:\n  host: h\n  port: 3306\n");
  Doc doc;
  utils::Status st = Decode(doc, true);
  EXPECT_EQ(st.message(), "'db.port' expected type 'string', got unconvertible type 'int'");
}

}  // namespace
