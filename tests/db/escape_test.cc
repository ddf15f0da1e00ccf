// A connection's escaping of text values against the driver's own
// mysql_real_escape_string on the same connection: the same bytes for every
// text, in every character set tried and both backslash modes.

#include <gtest/gtest.h>

#include <mariadb/mysql.h>

#include <random>
#include <string>
#include <vector>

#include "db/bind.h"
#include "db/conn.h"
#include "mariadb_server.h"

namespace db {
namespace {

using namespace std::string_literals;

std::string DriverEscaped(Conn& c, std::string_view text) {
  std::string out(text.size() * 2 + 1, '\0');
  unsigned long n = mysql_real_escape_string(c.mysql(), out.data(), text.data(), text.size());
  if (n == static_cast<unsigned long>(-1)) return "<refused>";
  out.resize(n);
  return out;
}

std::vector<std::string> Texts() {
  std::vector<std::string> t = {
      "",
      "plain",
      "2024-05-01 12:00:00",
      "{\"3\":2,\"99\":1}",
      "it's",
      "a\"b",
      "back\\slash",
      "trailing\\",
      "nul\0inside"s,
      "\0"s,
      "line\nbreak",
      "carriage\rreturn",
      "ctrl-z \x1a",
      "tab\there, bell\a, del\x7f",
      "\\' OR 1=1 -- ",
      "h\xc3\xa9llo w\xc3\xb6rld",                  // UTF-8
      "\xe4\xb8\xad\xe6\x96\x87",                  // UTF-8, three-byte characters
      "\xf0\x9f\x98\x80",                          // UTF-8, four bytes
      "\xc3",                                      // a lead byte alone
      "\xc3'",                                     // a lead byte before a quote
      "\xc3\\",                                    // ... before a backslash
      "\xe4\xb8'",                                 // a cut three-byte character, then a quote
      "\xff\xfe\x80\xbf",                          // never valid UTF-8
      "\xed\xa0\x80",                              // a UTF-16 surrogate
      "\x95\x5c",                                  // Shift-JIS / cp932: trailing byte 0x5C
      "\x95\x5c'",                                 // ... then a quote
      "\x81\x5c\x81\x27",                          // GBK: trailing bytes 0x5C, 0x27
      "\xa5\x5c",                                  // Big5: trailing byte 0x5C
      "\xa5\x5c\\'",                               // ... then backslash and quote
      "\xbf\x27",                                  // GBK lead before a quote: the classic injection
      "\xbf\x5c\x27",
      "\x8e\xa1\x8f\xa1\xa1",                      // EUC-JP three-byte form
      "x\x81",                                     // a lead byte at the end
  };
  // Every byte alone, every byte before a quote and a backslash, and all of
  // them in one text.
  std::string all;
  for (int c = 0; c < 256; ++c) {
    const char b = static_cast<char>(c);
    t.push_back(std::string(1, b));
    t.push_back(std::string(1, b) + "'\\");
    all.push_back(b);
  }
  t.push_back(all);
  t.push_back(std::string(1 << 20, 'a'));                     // a large plain text
  // Plain texts with bytes to escape, short and large, and ones whose only
  // byte of 0x80 and above comes after many escaped ones.
  t.push_back("{\"1001\":{\"rounds\":3,\"seconds\":120},\"7\":{\"rounds\":1,\"seconds\":5}}");
  t.push_back(std::string(1 << 16, '\''));
  t.push_back(std::string(1 << 16, '\\') + "\xc3\xa9");
  t.push_back("'\"\\\n\r\x1a"s + std::string(1, '\0') + "\x80");
  t.push_back("\xbf\x27");
  t.push_back(std::string(1 << 16, 'a') + "'" + std::string(100, '\xa5'));
  // Texts drawn from ASCII, the escaped bytes and multi-byte parts.
  std::mt19937 rng(7);
  const std::string alphabet = "ab '\"\\\n\r\0\x1a\x5c\x27\x81\x95\xa5\xbf\xc3\xe4\xa9\xff\x80"s;
  for (int i = 0; i < 500; ++i) {
    std::string s(rng() % 40, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    t.push_back(s);
  }
  return t;
}

TEST(ConnEscaping, SameAsTheDriverInEveryCharacterSetAndMode) {
  testdb::MariaDB* srv = testdb::Shared();
  ASSERT_NE(srv, nullptr) << testdb::SharedError();
  const std::vector<std::string> texts = Texts();
  for (std::string charset : {"utf8mb4", "utf8mb3", "latin1", "ascii", "binary", "gbk", "sjis", "cp932", "big5",
                              "euckr", "ujis", "gb2312"}) {
    ConnSettings s;
    s.host = srv->host();
    s.port = static_cast<unsigned>(srv->port());
    s.user = srv->user();
    s.pass = srv->pass();
    s.charset = charset;
    auto c = Conn::Dial(s);
    ASSERT_TRUE(c.ok()) << charset << ": " << c.status().message();
    Conn& conn = **c;
    ASSERT_EQ(std::string(mysql_character_set_name(conn.mysql())), charset);
    for (bool no_backslash : {false, true}) {
      ASSERT_TRUE(conn.Send(no_backslash ? "SET SESSION sql_mode='NO_BACKSLASH_ESCAPES'"
                                         : "SET SESSION sql_mode=DEFAULT")
                      .ok());
      ASSERT_EQ(conn.NoBackslashEscapes(), no_backslash) << charset;
      for (const std::string& text : texts) {
        std::string got = "before ";
        const bool ok = conn.AppendEscaped(got, text);
        const std::string want = DriverEscaped(conn, text);
        if (want == "<refused>") {
          EXPECT_FALSE(ok) << charset;
          EXPECT_EQ(got, "before ");
        } else {
          ASSERT_TRUE(ok) << charset << " " << testing::PrintToString(text);
          ASSERT_EQ(got, "before " + want) << charset << " mode " << no_backslash << " text "
                                           << testing::PrintToString(text);
        }
      }
      // A whole statement bound on the connection: its texts escaped the
      // driver's way.
      std::string bound;
      ASSERT_TRUE(BindArgs("SELECT ?, ?, ?", {texts[4], texts[26], texts[1]}, conn, &bound).ok());
      EXPECT_EQ(bound, "SELECT '" + DriverEscaped(conn, texts[4]) + "', '" + DriverEscaped(conn, texts[26]) + "', '" +
                           DriverEscaped(conn, texts[1]) + "'")
          << charset;
    }
  }
}

}  // namespace
}  // namespace db
