// The codec against the recorded wire vectors: every "encode+decode" row is
// written byte for byte and read back to the described value; every "decode"
// row is read to the described value.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "hprose/reader.h"
#include "hprose/rpc_codec.h"
#include "hprose/socket_common.h"
#include "hprose/writer.h"

namespace hprose {
namespace {

// One row of the JSON vector file. `kind` picks the branch of the main test and so the expectation
// table, `name` is the key into that table, and `use` decides whether the row is also encoded.
// `text` only shows up in the failure trace.
struct Vector {
  std::string name, kind, use, text;
  Bytes bytes;
};

// The open check is an EXPECT because gtest's ASSERT macros need a function returning void, so
// execution goes on to the parse, which throws on input with no JSON in it. `at` also throws when
// a row lacks one of the keys.
std::vector<Vector> LoadVectors() {
  std::ifstream in(HPROSE_VECTORS_PATH);
  EXPECT_TRUE(in.good()) << "cannot open " << HPROSE_VECTORS_PATH;
  nlohmann::json doc = nlohmann::json::parse(in);
  std::vector<Vector> out;
  for (const auto& e : doc) {
    Vector v{e.at("name"), e.at("kind"), e.at("use"), e.at("text"), {}};
    std::string hex = e.at("hex");
    // Two hex digits make one byte: "80ff" gives 0x80 and 0xff. Writing the bound as `i + 1 <
    // size` keeps an empty string from wrapping the unsigned size, so a row with empty hex gives
    // empty bytes.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) v.bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(std::move(v));
  }
  return out;
}

// Field names and values pair up by position, so the two lists must keep the same order and
// length.
Value Person(const std::string& name, int64_t age) { return Object{"Person", {"name", "age"}, {name, age}}; }

// Fractions of a second are in nanoseconds: 678 ms is passed as 678000000.
DateTime Dt(int y, int mo, int d, int h, int mi, int s, int ns, bool utc, bool time_only = false) {
  return DateTime{y, mo, d, h, mi, s, ns, utc, time_only};
}

const std::string kGuid = "AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6";

// The value each "value" row describes, and whether it is written in simple mode.
struct ValueCase {
  // A function rather than a stored Value, so a value is built only when its row is reached.
  std::function<Value()> make;
  bool simple = false;
};

std::map<std::string, ValueCase> ValueCases() {
  const double inf = std::numeric_limits<double>::infinity();
  std::map<std::string, ValueCase> m;
  // `n` must equal the row's name in the JSON file character for character, or the lookup in the
  // test fails. A name added twice keeps only the later value.
  auto add = [&](const std::string& n, std::function<Value()> f, bool simple = false) { m[n] = {std::move(f), simple}; };
  add("int 0", [] { return Value(0); });
  add("int 7", [] { return Value(7); });
  add("int 10", [] { return Value(10); });
  add("int -1", [] { return Value(-1); });
  add("int -5", [] { return Value(-5); });
  add("int32 max", [] { return Value(2147483647); });
  // The minus applies to the literal 2147483648, which does not fit a 32-bit int; LL fixes the
  // type as long long on every platform.
  add("int32 min", [] { return Value(-2147483648LL); });
  // The literal is a double here and an integer in "int 2^31" further down. That C++ type is what
  // tells the two expectations apart, so the .0 must stay on the "as npm writes it" entries.
  add("int 2^31 as npm writes it", [] { return Value(2147483648.0); });
  add("int -2^31-1 as npm writes it", [] { return Value(-2147483649.0); });
  add("int 1234567890123 as npm writes it", [] { return Value(1234567890123.0); });
  add("double 0.1", [] { return Value(0.1); });
  add("double 1.5", [] { return Value(1.5); });
  add("double -0.5", [] { return Value(-0.5); });
  add("double 123.456", [] { return Value(123.456); });
  add("double 1e21", [] { return Value(1e21); });
  add("double 1e-7 as npm writes it", [] { return Value(1e-7); });
  add("NaN", [] { return Value(std::numeric_limits<double>::quiet_NaN()); });
  add("+Infinity", [inf] { return Value(inf); });
  add("-Infinity", [inf] { return Value(-inf); });
  add("null", [] { return Value::Null(); });
  add("true", [] { return Value(true); });
  add("false", [] { return Value(false); });
  add("empty string", [] { return Value::Empty(); });
  add("one ASCII char", [] { return Value("a"); });
  add("one 2-byte char", [] { return Value("\xc3\xa9"); });
  add("one 3-byte char", [] { return Value("\xe4\xb8\xad"); });
  add("one astral char", [] { return Value("\xf0\x9f\x98\x80"); });
  add("ASCII string", [] { return Value("hello"); });
  add("non-ASCII string", [] { return Value("h\xc3\xa9llo\xe4\xb8\xad\xe6\x96\x87"); });
  // The literal is split because a hex escape takes every hex digit that follows: without the gap,
  // "\x80b" would be read as one escape.
  add("string with astral char", [] { return Value("a\xf0\x9f\x98\x80" "b"); });
  add("string with quote", [] { return Value("a\"b"); });
  // The length is given because construction from a plain literal would stop at the NUL and leave
  // just "a".
  add("string with NUL", [] { return Value(std::string("a\0b", 3)); });
  add("bytes", [] { return Value::FromBytes(std::string("\x00\x01\x02\xff", 4)); });
  add("empty bytes", [] { return Value::FromBytes(""); });
  add("list of ints", [] { return Value(List{1, 2, 3}); });
  add("empty list", [] { return Value(List{}); });
  add("empty map", [] { return Value(Map{}); });
  add("map with text keys", [] { return Value(Map{{"a", 1}, {"b", "x"}}); });
  add("map with int keys as npm writes it", [] { return Value(Map{{1, 1}, {2, -3}, {10, 2147483648.0}}); });
  add("map with int keys", [] { return Value(Map{{1, 1}, {2, -3}, {10, 2147483648LL}}); });
  add("nested lists, repeated string", [] { return Value(List{List{"abc", "abc"}, List{"abc"}}); });
  // Same value as the row above; only the simple flag passed to Encode differs. Decoding takes no
  // flag and must give an equal value for both rows.
  add("nested lists, repeated string, simple mode", [] { return Value(List{List{"abc", "abc"}, List{"abc"}}); }, true);
  // One-character and empty strings are not counted for references. The outer list is slot 0 and
  // "bc" is slot 1, so the second "bc" refers to 1 although two "a" strings came before it.
  add("u and e take no slot", [] { return Value(List{"a", "a", "bc", "bc"}); });
  // The outer list is slot 0, the empty one slot 1 and "abc" slot 2, so the repeat refers to 2. If
  // the empty list were not counted, the reference would be 1.
  add("empty list takes a slot", [] { return Value(List{List{}, "abc", "abc"}); });
  add("object with class definition", [] { return Person("Tom", 30); });
  add("objects, class reused, refs to field names", [] { return Value(List{Person("Tom", 30), "name", "Tom"}); });
  add("two objects of one class", [] { return Value(List{Person("A", 1), Person("B", 2)}); });
  // One local list is put in both places instead of building two equal ones, since the row is
  // about a repeated list.
  add("same list twice", [] {
    Value l(List{1});
    return Value(List{l, l});
  });
  add("int 2^31", [] { return Value(2147483648LL); });
  add("int -2^31-1", [] { return Value(-2147483649LL); });
  add("int 1234567890123", [] { return Value(1234567890123LL); });
  add("int64 max", [] { return Value(std::numeric_limits<int64_t>::max()); });
  add("int64 min", [] { return Value(std::numeric_limits<int64_t>::min()); });
  add("uint64 max", [] { return Value(std::numeric_limits<uint64_t>::max()); });
  // The largest uint64 is 18446744073709551615, so this number fits no built-in integer used here
  // and goes in as decimal text.
  add("integer beyond uint64", [] { return Value::FromBigInt("99999999999999999999"); });
  // This row and the next expect the same Value. Encode gives one output for a value, so of
  // several rows with equal values and different bytes, at most one can be marked "encode+decode".
  add("int with plus sign", [] { return Value(5); });
  add("small value in l", [] { return Value(5); });
  add("integral double", [] { return Value(12.0); });
  add("double 1e-07", [] { return Value(1e-7); });
  add("double upper-case exponent", [] { return Value(1500.0); });
  add("list with explicit zero count", [] { return Value(List{}); });
  add("map with explicit zero count", [] { return Value(Map{}); });
  add("string with explicit zero length", [] { return Value(std::string()); });
  add("UTC date-time with milliseconds", [] { return Value(Dt(2020, 1, 2, 3, 4, 5, 678000000, true)); });
  add("UTC date only", [] { return Value(Dt(2020, 1, 2, 0, 0, 0, 0, true)); });
  add("local date-time", [] { return Value(Dt(2020, 1, 2, 3, 4, 5, 0, false)); });
  // Time-only values carry 1970-01-01 in the date fields, and the last argument marks them. 123456
  // microseconds are 123456000 ns.
  add("UTC time with microseconds", [] { return Value(Dt(1970, 1, 1, 3, 4, 5, 123456000, true, true)); });
  add("UTC time with nanoseconds", [] { return Value(Dt(1970, 1, 1, 3, 4, 5, 123456789, true, true)); });
  add("guid", [] { return Value::FromGuid(kGuid); });
  add("guid takes a slot", [] { return Value(List{Value::FromGuid(kGuid), Value::FromGuid(kGuid)}); });
  add("date takes a slot", [] { return Value(List{"abc", Dt(2020, 1, 2, 3, 4, 5, 678000000, true), "abc"}); });
  add("ref to class field name", [] { return Value(List{Object{"P", {"x"}, {1}}, "x"}); });
  return m;
}

// Shared by request and reply rows. The string repeats both within one inner list and across the
// two, and is longer than one character, so that it can be written as a reference.
const Value kNestedAbc = List{List{"abc", "abc"}, List{"abc"}};

// `simple` only steers encoding; the decoded request is compared with `req` alone.
struct RequestCase {
  Request req;
  bool simple = false;
};

std::map<std::string, RequestCase> RequestCases() {
  std::map<std::string, RequestCase> m;
  // From the outside in, the braces are the RequestCase, its Request, the list of calls and one
  // Call, which holds the name and then the argument list.
  m["call UserInfoNoLoginData(123456)"] = {{{{"UserInfoNoLoginData", {123456}}}}};
  m["call GetEffortEx(123456, [11], false)"] = {{{{"GetEffortEx", {123456, List{11}, false}}}}};
  m["call with no arguments"] = {{{{"Fail", {}}}}};
  m["call Test with non-ASCII and astral text"] = {{{{"Test", {"h\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"}}}}};
  m["call with refs in the arguments"] = {{{{"Test", {kNestedAbc}}}}};
  m["simple-mode call"] = {{{{"Test", {kNestedAbc}}}}, true};
  // The third member of the Call is `by_ref`.
  m["call by reference"] = {{{{"Swap", {"orig"}, true}}}};
  m["batch of three calls"] = {{{{"Test", {"abc"}}, {"Test", {"abc"}}, {"Fail", {}}}}};
  m["call UserInfoNoLoginData(2^32)"] = {{{{"UserInfoNoLoginData", {4294967296LL}}}}};
  m["call UserInfoNoLoginData(uint64 max)"] = {{{{"UserInfoNoLoginData", {std::numeric_limits<uint64_t>::max()}}}}};
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. A detour
  // through double would give 9007199254740992 and fail the comparison.
  m["call GetEffortEx with a 64-bit id"] = {{{{"GetEffortEx", {9007199254740993ULL, List{11}, false}}}}};
  // A request with no calls at all stands for asking for the function list.
  m["function-list request"] = {{}};
  return m;
}

// The members of CallResult are the value, the arguments handed back by a by-reference call, and
// the error text. A success fills the first, a failure only the last.
CallResult R(Value v) { return CallResult{std::move(v), std::nullopt, std::nullopt}; }
CallResult E(std::string msg) { return CallResult{Value(), std::nullopt, std::move(msg)}; }
Reply Rep(std::vector<CallResult> results) {
  Reply r;
  r.results = std::move(results);
  return r;
}

std::map<std::string, Reply> ReplyCases() {
  std::map<std::string, Reply> m;
  m["reply with a JSON text"] = Rep({R("{\"id\":123456,\"idcard\":\"\",\"gender\":1}")});
  m["reply [\"ok\", {1: 1234567890123}] as npm writes it"] = Rep({R(List{"ok", Map{{1, 1234567890123.0}}})});
  m["reply [\"ok\", {1: 1234567890123}]"] = Rep({R(List{"ok", Map{{1, 1234567890123LL}}})});
  m["reply [\"ok\", {1: int64 max, 2: int64 min}]"] =
      Rep({R(List{"ok", Map{{1, std::numeric_limits<int64_t>::max()}, {2, std::numeric_limits<int64_t>::min()}}})});
  m["reply [\"user not found\", {}]"] = Rep({R(List{"user not found", Map{}})});
  m["reply map with int keys as npm writes it"] = Rep({R(Map{{1, 1}, {2, -3}, {10, 2147483648.0}})});
  m["error reply"] = Rep({E("auth failed")});
  m["error reply for an unknown method"] = Rep({E("Can't find this function NoSuchMethod().")});
  m["reply with no value"] = Rep({R(Value::Null())});
  m["reply non-ASCII and astral text"] = Rep({R("h\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80")});
  m["reply with refs"] = Rep({R(kNestedAbc)});
  // EncodeReply takes no simple flag, so the expectation equals that of the row above.
  m["reply with refs to a simple-mode call"] = Rep({R(kNestedAbc)});
  m["reply negative integer"] = Rep({R(-5)});
  m["reply double 0.1"] = Rep({R(0.1)});
  m["reply double 1e21"] = Rep({R(1e21)});
  m["reply empty list"] = Rep({R(List{})});
  m["reply empty map"] = Rep({R(Map{})});
  m["reply to a by-reference call"] = Rep({CallResult{1, List{"orig"}, std::nullopt}});
  // Results stand in the order of the calls, and a failed call keeps its place among them as an
  // error entry.
  m["reply to a batch"] = Rep({R("abc"), R("abc"), E("auth failed")});
  // A function list travels in `functions`, with `results` left empty, so `Rep` is not used here.
  Reply fl;
  fl.functions = List{"#", "UserInfoNoLoginData", "GetEffortEx", "Test", "Swap", "Fail", "Nothing", "Unknown", "IntMap", "Hand"};
  m["function-list reply"] = fl;
  return m;
}

std::map<std::string, Packet> FrameCases() {
  std::map<std::string, Packet> m;
  m["full-duplex request frame, id 7"] = {true, 7, "Cs4\"Test\"a1{s2\"hi\"}z"};
  m["full-duplex reply frame, id 7"] = {true, 7, "Rs2\"hi\"z"};
  // 4294967294 is 2^32 - 2, so the id must be kept as an unsigned 32-bit number.
  m["full-duplex reply frame, id 4294967294"] = {true, 4294967294u, "Rs2\"hi\"z"};
  // The half-duplex form has no id on the wire, so the expected id is 0, and the received packet
  // has to show 0 as well.
  m["half-duplex request frame"] = {false, 0, "Cs4\"Test\"a1{s2\"hi\"}z"};
  m["half-duplex reply frame"] = {false, 0, "Rs2\"hi\"z"};
  m["full-duplex frame with empty body"] = {true, 7, ""};
  return m;
}

std::map<std::string, Call> BodyCases() {
  std::map<std::string, Call> m;
  m["authenticated request body"] = {"UserInfoNoLoginData", {123456}};
  m["authenticated OpDataX body"] = {"OpDataX", {"add", 7, Map{{1, 5}}, 0, List{}}};
  return m;
}

// Joins all writes into one buffer, so the vectors check the bytes of a frame and not how they
// were split into writes.
class StringWriter : public ByteWriter {
 public:
  utils::Status Write(const char* d, size_t n) override {
    out.append(d, n);
    return {};
  }
  Bytes out;
};

class StringReader : public ByteReader {
 public:
  explicit StringReader(Bytes b) : in(std::move(b)) {}
  utils::Status ReadFull(char* d, size_t n) override {
    // All or nothing: a short read fails without moving `pos`. As `pos` never passes the end, the
    // subtraction cannot wrap.
    if (in.size() - pos < n) return utils::Status::Error("EOF");
    std::copy_n(in.data() + pos, n, d);
    pos += n;
    return {};
  }
  Bytes in;
  size_t pos = 0;
};

// Every row is decoded; encoding is added where the row asks for it. A failed ASSERT ends the
// whole test, so later rows are not looked at, while a failed EXPECT lets the loop go on. The
// trace names the row in either case.
TEST(CodecVectors, EveryRowEncodesAndDecodesAsRecorded) {
  auto vectors = LoadVectors();
  // Guards against a shortened vector file, which would otherwise pass with fewer checks. The
  // number has to change together with the file.
  ASSERT_EQ(vectors.size(), 112u);
  auto values = ValueCases();
  auto requests = RequestCases();
  auto replies = ReplyCases();
  auto frames = FrameCases();
  auto bodies = BodyCases();
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name + "  " + v.text);
    const bool encode = v.use == "encode+decode";
    if (v.kind == "value") {
      auto it = values.find(v.name);
      ASSERT_NE(it, values.end()) << "no expectation for this row";
      Value want = it->second.make();
      auto got = Decode(v.bytes);
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, want);
      if (encode) {
        auto bytes = Encode(want, it->second.simple);
        ASSERT_TRUE(bytes.ok()) << bytes.status().message();
        EXPECT_EQ(*bytes, v.bytes);
      }
    } else if (v.kind == "request") {
      auto it = requests.find(v.name);
      ASSERT_NE(it, requests.end()) << "no expectation for this row";
      auto got = DecodeRequest(v.bytes);
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, it->second.req);
      if (encode) {
        auto bytes = EncodeRequest(it->second.req, it->second.simple);
        ASSERT_TRUE(bytes.ok()) << bytes.status().message();
        EXPECT_EQ(*bytes, v.bytes);
        // EncodeCall is the direct route for one call and must give the same bytes as
        // EncodeRequest. The batch and the function-list request have no such counterpart.
        if (it->second.req.calls.size() == 1) {
          const Call& c = it->second.req.calls[0];
          EXPECT_EQ(*EncodeCall(c.name, c.args, c.by_ref, it->second.simple), v.bytes);
        }
      }
    } else if (v.kind == "reply") {
      auto it = replies.find(v.name);
      ASSERT_NE(it, replies.end()) << "no expectation for this row";
      auto got = DecodeReply(v.bytes);
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, it->second);
      if (encode) {
        auto bytes = EncodeReply(it->second);
        ASSERT_TRUE(bytes.ok()) << bytes.status().message();
        EXPECT_EQ(*bytes, v.bytes);
      }
    } else if (v.kind == "frame") {
      auto it = frames.find(v.name);
      ASSERT_NE(it, frames.end()) << "no expectation for this row";
      StringReader r(v.bytes);
      Packet p;
      ASSERT_TRUE(RecvData(r, p).ok());
      // The reader must take exactly one frame; a byte too many would be lost to the next frame on
      // a real connection.
      EXPECT_EQ(r.pos, v.bytes.size());
      EXPECT_EQ(p.full_duplex, it->second.full_duplex);
      EXPECT_EQ(p.id, it->second.id);
      EXPECT_EQ(p.body, it->second.body);
      if (encode) {
        StringWriter w;
        ASSERT_TRUE(SendData(w, it->second).ok());
        EXPECT_EQ(w.out, v.bytes);
      }
    } else if (v.kind == "body") {
      auto it = bodies.find(v.name);
      ASSERT_NE(it, bodies.end()) << "no expectation for this row";
      // The request starts after the first NUL, and the prefix before it is not compared. Without
      // the npos check, `nul + 1` would wrap to 0 and the whole body would be decoded as a
      // request.
      size_t nul = v.bytes.find('\0');
      ASSERT_NE(nul, Bytes::npos);
      Bytes hprose_part = v.bytes.substr(nul + 1);
      auto req = DecodeRequest(hprose_part);
      ASSERT_TRUE(req.ok()) << req.status().message();
      ASSERT_EQ(req->calls.size(), 1u);
      EXPECT_EQ(req->calls[0], it->second);
      EXPECT_EQ(*EncodeCall(it->second.name, it->second.args), hprose_part);
    } else {
      ADD_FAILURE() << "unknown kind " << v.kind;
    }
  }
}

// The error and single-result shortcuts the client uses.
TEST(CodecVectors, SingleReplyShortcuts) {
  // `R` opens a result, `a2{` a list of two, `s2"ok"` a string with its length, `m1{` a map of one
  // pair: key 1, then a long integer ended by `;`. `z` ends the reply.
  auto ok = DecodeSingleReply("Ra2{s2\"ok\"m1{1l1234567890123;}}z");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, Value(List{"ok", Map{{1, 1234567890123LL}}}));
  EXPECT_EQ(*ok->AsList()[1].Find(1)->ToInt64(), 1234567890123LL);

  // An `E` reply comes back as a failed status whose message is the server's text.
  auto err = DecodeSingleReply("Es11\"auth failed\"z");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.status().message(), "auth failed");

  EXPECT_EQ(EncodeError("auth failed"), "Es11\"auth failed\"z");
  EXPECT_EQ(*EncodeResult(Value("hi")), "Rs2\"hi\"z");

  std::optional<List> args;
  // `R1` is the result 1, and `A` introduces the changed arguments, which are delivered through
  // the optional out parameter.
  auto byref = DecodeSingleReply("R1Aa1{s4\"orig\"}z", &args);
  ASSERT_TRUE(byref.ok());
  EXPECT_EQ(*byref, Value(1));
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, List{"orig"});

  // A batch or a function list is not the answer to one call.
  EXPECT_FALSE(DecodeSingleReply("Rs3\"abc\"Rs3\"abc\"z").ok());
  // `F` introduces a function list, here with the single one-character name "#".
  EXPECT_FALSE(DecodeSingleReply("Fa1{u#}z").ok());
}

}  // namespace
}  // namespace hprose
