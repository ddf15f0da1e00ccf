// Malformed input is an error value: never a crash, a hang or an allocation
// sized by a count the input cannot back.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hprose/reader.h"
#include "hprose/rpc_codec.h"
#include "hprose/writer.h"

namespace hprose {
namespace {

using namespace std::string_literals;

TEST(CodecBadInput, MalformedValuesAreErrors) {
  const std::vector<std::string> cases = {
      "",                                  // nothing
      "x", "\xff"s, "}",                   // unknown tags
      "i12", "i;", "i1x;", "i-;", "l",     // integers cut short or without digits
      "d1.5", "dabc;", "d--1;", "dinf;", "dnan;", "d;", "d+;",
      "I", "Ix",
      "s5\"abc\"", "s3\"ab\"", "s2\"ab", "s2\"abX",  // texts cut short / bad closing quote
      "s1\"\xf0\x9f\x98\x80\""s,           // one unit left for a two-unit character
      "s2\"\x80\x80\""s,                   // stray continuation bytes
      "s1\"\xf8\""s, "u", "u\x80"s, "u\xe4\xb8"s,
      "s1234567890123456789012\"a\"",      // count too long
      "b5\"ab\"", "b2\"ab", "b2\"abX",     // byte strings
      "a99999999999{}", "a3{12}", "a2{123}", "a1{1",
      "m5{1}", "m1{1}", "m1{12",
      "r0;", "r;", "a1{r0;}", "a2{s2\"ab\"r5;}", "a2{s2\"ab\"r;}",  // references
      "c1\"P\"{}o{}",
      "m1{r0;1}",                                         // map referring to itself
      "o0{}", "c1\"P\"1{s1\"x\"}o1{1}", "c1\"P\"1{ux}o0{1}",  // classes and objects
      "c1\"P\"1{s1\"x\"}", "c1\"P\"1{s1\"x\"}o0{}", "c1\"P\"999999{}",
      "D2020130", "D20201301Z", "D20200132Z", "D20200102T25", "D20200102T250000Z", "D20200102X",
      "D20200102T030405.1Z", "T0304", "T030405",
      "g{ZZA7F4B1-A64D-46FA-886F-ED7FBCE569B6}", "g{AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6", "g[",
      "12",                                // a value followed by more bytes
  };
  for (const std::string& c : cases) {
    auto v = Decode(c);
    EXPECT_FALSE(v.ok()) << "accepted: " << c << " as " << v->DebugString();
    if (!v.ok()) {
      EXPECT_EQ(v.status().message().rfind("hprose: ", 0), 0u) << v.status().message();
      EXPECT_EQ(v.status().code(), utils::Code::kInternal) << c << ": " << v.status().message();
    }
  }
}

TEST(CodecBadInput, NestingIsBounded) {
  auto lists = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "a1{";
    s += "1";
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
  };
  EXPECT_TRUE(Decode(lists(200)).ok());
  auto deep = Decode(lists(100000));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.status().message().find("nested too deeply"), std::string::npos);

  // The writer has the same bound, so it never emits what the reader refuses.
  Value v = 1;
  for (int i = 0; i < 300; ++i) v = Value(List{v});
  EXPECT_FALSE(Encode(v).ok());
}

TEST(CodecBadInput, MalformedRepliesAndRequestsAreErrors) {
  for (std::string c : {"", "R", "Rs2\"hi\"", "Rs2\"hi\"zz", "X", "z", "E1z", "Rs2\"hi\"A1z", "F1z", "Fa{}", "Rs2\"hi\"Rz",
                        "Es3\"ab\"z"}) {
    EXPECT_FALSE(DecodeReply(c).ok()) << "accepted reply: " << c;
    EXPECT_FALSE(DecodeSingleReply(c).ok()) << "accepted reply: " << c;
    EXPECT_EQ(DecodeSingleReply(c).status().code(), utils::Code::kInternal) << c;
  }
  for (std::string c : {"", "C", "Cs4\"Test\"a1{1}", "Cs4\"Test\"x", "Ci5;z", "Cs4\"Test\"zz", "Cs4\"Test\"a1{1}tt"}) {
    EXPECT_FALSE(DecodeRequest(c).ok()) << "accepted request: " << c;
    EXPECT_EQ(DecodeRequest(c).status().code(), utils::Code::kInternal) << c;
  }
}

// What cannot be written fails the same way every time: InvalidArgument.
TEST(CodecBadInput, WriterRefusesWhatItCannotEncode) {
  Value deep = 1;
  for (int i = 0; i < 300; ++i) deep = Value(List{deep});
  const std::vector<std::pair<const char*, Value>> cases = {
      {"not UTF-8", Value("\xff\xfe"s)},
      {"a lone surrogate", Value("\xed\xa0\x80"s)},
      {"overlong NUL", Value("\xc0\x80"s)},
      {"malformed GUID", Value::FromGuid("not-a-guid")},
      {"month 13", Value(DateTime{2020, 13, 1})},
      {"fewer values than fields", Value(Object{"P", {"x", "y"}, {1}})},
      {"nested too deeply", deep},
  };
  for (const auto& [what, v] : cases) {
    auto encoded = Encode(v);
    ASSERT_FALSE(encoded.ok()) << what;
    EXPECT_EQ(encoded.status().code(), utils::Code::kInvalidArgument) << what << ": " << encoded.status().message();
  }
  EXPECT_FALSE(EncodeCall("Test", {Value("\xff"s)}).ok());
  EXPECT_EQ(EncodeError("\xff"s), "Es21\"invalid error message\"z");
}

// Every strict prefix of a well-formed reply is truncated input; random
// corruption gives a value or an error, never a crash.
TEST(CodecBadInput, PrefixesAndCorruptionOfValidInput) {
  const std::vector<std::string> valid = {
      "Ra2{s2\"ok\"m2{1l9223372036854775807;2l-9223372036854775808;}}z",
      "Ra3{c6\"Person\"2{s4\"name\"s3\"age\"}o0{s3\"Tom\"i30;}r1;r4;}z",
      "Ra4{D20200102T030405.678Zg{AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6}b4\"\x00\x01\x02\xff\"s5\"h\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"}z"s,
      "Ra2{a2{s3\"abc\"r2;}a1{r2;}}z",
  };
  std::mt19937 rng(12345);
  for (const std::string& v : valid) {
    ASSERT_TRUE(DecodeReply(v).ok()) << v;
    for (size_t n = 0; n < v.size(); ++n) {
      EXPECT_FALSE(DecodeReply(v.substr(0, n)).ok()) << "prefix accepted: " << v.substr(0, n);
    }
    for (int round = 0; round < 2000; ++round) {
      std::string c = v;
      int flips = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < flips; ++k) c[rng() % c.size()] = static_cast<char>(rng() & 0xff);
      (void)DecodeReply(c);
    }
  }
}

}  // namespace
}  // namespace hprose
