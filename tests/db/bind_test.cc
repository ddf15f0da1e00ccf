// Argument binding against a plain byte-by-byte reading of the same rules:
// the same statement text (or the same error) for every text, argument and
// server mode of a large table of ordinary and hostile statements.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "db/bind.h"
#include "db/literal.h"
#include "utils/format.h"

namespace db {
namespace {

// Doubles quotes and backslashes the way a connection would, and refuses a
// text holding 0xFF, as a connection refuses a text its character set cannot
// carry.
class TestEscaper : public Escaper {
 public:
  explicit TestEscaper(bool no_backslash) : no_backslash_(no_backslash) {}
  bool AppendEscaped(std::string& out, std::string_view text) const override {
    // The check comes before the first append, so a refused text leaves out as it was.
    if (text.find('\xff') != std::string_view::npos) return false;
    for (char c : text) {
      // With backslash escapes, it's becomes it\'s and a backslash is doubled. Without them the
      // quote is doubled, it''s, and a backslash is an ordinary character that must stay single.
      if (c == '\'') out.push_back(no_backslash_ ? '\'' : '\\');
      if (c == '\\' && !no_backslash_) out.push_back('\\');
      out.push_back(c);
    }
    return true;
  }
  bool NoBackslashEscapes() const override { return no_backslash_; }

 private:
  bool no_backslash_;
};

// The reference: every byte looked at in turn, every value asked for each
// alternative in turn.
std::vector<size_t> ReferenceMarkers(std::string_view sql, bool backslash_escapes) {
  // Offsets of the question marks that stand for arguments, in ascending order. For "a=? AND b=?"
  // they are 2 and 10.
  std::vector<size_t> at;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    // The byte after c, or NUL at the end of the text. No rule looks for NUL, so the two cases
    // need not be told apart.
    const char n = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (c == '\'' || c == '"' || c == '`') {
      const char q = c;
      ++i;
      bool closed = false;
      while (i < sql.size()) {
        // A backslash hides the next byte in '...' and "...", but not in backticks. As the last
        // byte of the text it moves i one past the end, which stops the loop with the quote still
        // open.
        if (sql[i] == '\\' && backslash_escapes && q != '`') {
          i += 2;
        } else if (sql[i] == q) {
          // A doubled quote is part of the quoted text and does not close it: 'it''s ?' ? has one
          // marker, the last.
          if (i + 1 < sql.size() && sql[i + 1] == q) {
            i += 2;
          } else {
            ++i;
            closed = true;
            break;
          }
        } else {
          ++i;
        }
      }
      // An unclosed quote takes the rest of the text, so no marker after it counts.
      if (!closed) i = sql.size();
    } else if (c == '#' || (c == '-' && n == '-' &&
                            (i + 2 == sql.size() || sql[i + 2] == ' ' || sql[i + 2] == '\t' ||
                             sql[i + 2] == '\n' || sql[i + 2] == '\r'))) {
      while (i < sql.size() && sql[i] != '\n') ++i;
      // The line break ends the comment and scanning goes on behind it: in "# ? \n ?" only the
      // second question mark is a marker.
      if (i < sql.size()) ++i;
    } else if (c == '/' && n == '*' && !(i + 2 < sql.size() && (sql[i + 2] == '!' || sql[i + 2] == 'M'))) {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      if (c == '?') at.push_back(i);
      ++i;
    }
  }
  return at;
}

utils::Status ReferenceBind(std::string_view sql, const Args& args, const Escaper& esc, std::string* out) {
  out->clear();
  const std::vector<size_t> at = ReferenceMarkers(sql, !esc.NoBackslashEscapes());
  // The count is checked before anything is written, so a mismatch returns with out empty.
  if (at.size() != args.size()) {
    return utils::Status::InvalidArgument(
        utils::Sprintf("sql: expected %d arguments, got %d", at.size(), args.size()));
  }
  size_t copied = 0;
  for (size_t k = 0; k < at.size(); ++k) {
    // Copies the text between the previous marker and this one, then steps over the question mark.
    // With 7 and "x", "a=? AND b=?" is built from "a=", 7, " AND b=" and 'x'.
    out->append(sql.substr(copied, at[k] - copied));
    copied = at[k] + 1;
    const Value& v = args[k];
    bool ok = true;
    if (const auto* s = v.If<std::string>()) {
      out->push_back('\'');
      ok = esc.AppendEscaped(*out, *s);
      out->push_back('\'');
    } else if (const auto* b = v.If<Bytes>()) {
      // Bytes are written as hex digits and need no escaping, even for a quote: 0, 0x27, 0xff
      // becomes X'0027FF'.
      out->append("X'");
      for (uint8_t c : *b) {
        out->push_back("0123456789ABCDEF"[c / 16]);
        out->push_back("0123456789ABCDEF"[c % 16]);
      }
      out->push_back('\'');
    } else if (v.If<double>() || v.If<float>()) {
      // A float is widened before it is printed, so 0.1f appears with the digits of its double
      // value, 0.10000000149011612, and not as 0.1.
      const double d = v.If<double>() ? *v.If<double>() : static_cast<double>(*v.If<float>());
      ok = std::isfinite(d);
      if (ok) {
        // Big enough for any finite double: the shortest form that reads back exactly takes at
        // most 24 characters, so the result code needs no check.
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        out->append(buf, r.ptr);
      }
    } else {
      // The remaining kinds are written by the library's own AppendLiteral; a false from it ends
      // in the "unsupported type" message below.
      ok = AppendLiteral(*out, v);
    }
    if (!ok) {
      // Earlier pieces, and perhaps an opening quote, are already in out. A failed bind must leave
      // no partial statement behind.
      out->clear();
      std::string what = v.If<double>() || v.If<float>()
                             ? ValueText(v) + " is not a value the server can store"
                         : v.If<std::string>() ? "text not valid in the connection's character set"
                                               : "unsupported type " + TypeName(v);
      // Arguments are numbered from 1 in the message, while k starts at 0.
      return utils::Status::InvalidArgument(utils::Sprintf("sql: converting argument $%d type: %s", k + 1, what));
    }
  }
  // The text after the last marker, or the whole statement when there is none, since copied is
  // then still 0.
  out->append(sql.substr(copied));
  return utils::Status::Ok();
}

// Binds sql with args both ways in both server modes and expects the same.
void ExpectSame(std::string_view sql, const Args& args) {
  for (bool no_backslash : {false, true}) {
    TestEscaper esc(no_backslash);
    // The text already in got must vanish in either case: replaced when binding works, cleared
    // when it fails.
    std::string got = "left over", want;
    utils::Status st = BindArgs(sql, args, esc, &got);
    utils::Status ref = ReferenceBind(sql, args, esc, &want);
    ASSERT_EQ(st.ok(), ref.ok()) << "sql: " << testing::PrintToString(std::string(sql)) << " mode " << no_backslash
                                 << ": " << st.message() << " / " << ref.message();
    if (st.ok()) {
      ASSERT_EQ(got, want) << "sql: " << testing::PrintToString(std::string(sql)) << " mode " << no_backslash;
    } else {
      ASSERT_EQ(st.code(), ref.code());
      ASSERT_EQ(st.message(), ref.message());
      ASSERT_EQ(got, "");
    }
  }
}

// Arguments for every marker the reference finds in the mode, drawn in turn
// from a list of values of every kind.
Args ArgsFor(std::string_view sql, bool backslash_escapes, size_t offset) {
  // The text "?" is among the values because a question mark brought in by an argument must not be
  // taken for another marker.
  static const Args kValues = {
      7, "x", nullptr, int64_t{-1}, "it's a \\ test", uint64_t{18446744073709551615u}, 0.1, true,
      Bytes{0, 0x27, 0xff}, static_cast<int8_t>(-128), "?", 2.5f, "", static_cast<uint16_t>(65535),
  };
  Args args;
  // The count holds for the given mode only. In '\'? the question mark is inside the quote when
  // backslashes escape, giving no marker, and outside when they do not, giving one. ExpectSame
  // binds in both modes, so the same arguments may also exercise the count error.
  const size_t n = ReferenceMarkers(sql, backslash_escapes).size();
  // Starting at offset and wrapping around gives the same marker a different kind of value from
  // call to call.
  for (size_t k = 0; k < n; ++k) args.push_back(kValues[(k + offset) % kValues.size()]);
  return args;
}

TEST(BindArgsSameness, HostileStatementTexts) {
  using namespace std::string_literals;
  std::vector<std::string> texts = {
      "",
      "?",
      "??",
      "SELECT 1",
      "a=? AND b=?",
      "'?'",
      "'it''s ?' ?",
      "'a\\'?' ?",
      "'a\\\\' ?",
      "'a\\",
      "'\\",
      "\"?\" ?",
      "\"a\\\"?\" ?",
      "`?` ?",
      "`a``?` ?",
      "`a\\`?` ?",
      "'unterminated ?",
      "\"unterminated ?",
      "`unterminated ?",
      "# ? \n ?",
      "#",
      "-- ?\n?",
      "--?",
      "-- ",
      "--",
      "--\t?\n?",
      "--\r?",
      "-?",
      "a-?-",
      "5--?",
      "/* ? */ ?",
      "/*/ ? */ ?",
      "/* unterminated ?",
      "/*",
      "/",
      "/*! ? */ ?",
      "/*M! ? */ ?",
      "/*M ? */",
      "/*!",
      "?/*?*/?'?'?\"?\"?`?`?#?\n?-- ?\n?",
      "a\0?\0'\0?'\0?"s,
      "\xff?\x80'?'\xc3?"s,
      "SELECT lastgametime, reg_playgame, oftengames FROM promotion.users WHERE id=? LIMIT 0,1",
      "UPDATE promotion.users SET `appid`=?,`channelid`=?,`lastlogintime`=?,`onlinetime`=`onlinetime`+40 WHERE id=?",
  };
  // Each notable byte at every place around the sixteen-byte blocks the scan
  // may read at once.
  for (std::string_view notable : {"?", "'?'", "`?`", "\"?\"", "#?\n", "-- ?\n", "/*?*/", "\\'?"}) {
    // The number of filler bytes is always 40, so the length stays the same while the notable
    // bytes start at each offset from 0 to 39, which covers every position within a sixteen-byte
    // block and the steps across its edges.
    for (size_t at = 0; at < 40; ++at) {
      texts.push_back(std::string(at, 'x') + std::string(notable) + std::string(40 - at, 'y') + "?");
    }
  }
  // More markers than the binder keeps on the stack, and a long text.
  std::string many;
  // Every seventh piece is quoted, beginning with the first: 43 of the 300 are plain text and 257
  // are markers.
  for (int i = 0; i < 300; ++i) many.append(i % 7 == 0 ? "'?'," : "?,");
  texts.push_back(many);
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  // No marker is left here: the double quote in the first copy opens a string that only the one in
  // the second copy closes, and the # right after it turns the rest into a comment.
  texts.push_back(all_bytes + "?" + all_bytes);
  // Texts drawn from the bytes the rules are about.
  std::mt19937 rng(2024);
  // The s suffix makes this a string of known length; read as a plain C string it would end at the
  // NUL and lose that byte and 0xFF.
  const std::string alphabet = "a ?'\"`#-/*!M\\\n\r\t\0\xff"s;
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 69. The generator has a fixed seed, so a text that fails comes up
    // again in the next run.
    std::string t(rng() % 70, ' ');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }

  size_t offset = 0;
  for (const std::string& sql : texts) {
    for (bool backslash_escapes : {true, false}) {
      // offset moves on with each text and mode, so the first marker does not always get the same
      // kind of value.
      Args args = ArgsFor(sql, backslash_escapes, offset++);
      ExpectSame(sql, args);
      // One argument too many, and one too few.
      args.push_back(1);
      ExpectSame(sql, args);
      args.pop_back();
      if (!args.empty()) {
        // The pop above only took back the extra argument; this one removes an argument that is
        // needed. A statement without markers has none to take away.
        args.pop_back();
        ExpectSame(sql, args);
      }
    }
  }
}

TEST(BindArgsSameness, EveryKindOfValue) {
  // Limits of the integer types, doubles with very large and very small exponents, and values that
  // must be refused: infinities, NaN and a text with 0xFF. The explicit length of 10 keeps the
  // text behind the embedded NUL.
  const Args values = {
      nullptr,
      Value(),
      true,
      false,
      std::numeric_limits<int8_t>::min(),
      std::numeric_limits<int8_t>::max(),
      std::numeric_limits<int16_t>::min(),
      std::numeric_limits<int32_t>::min(),
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<uint8_t>::max(),
      std::numeric_limits<uint16_t>::max(),
      std::numeric_limits<uint32_t>::max(),
      std::numeric_limits<uint64_t>::max(),
      int64_t{0},
      0.1,
      -0.0,
      1e21,
      5e-324,
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      0.1f,
      std::numeric_limits<float>::quiet_NaN(),
      std::string(),
      "plain",
      "it's",
      "back\\slash",
      std::string("nul\0inside", 10),
      "refused \xff",
      std::string(100000, 'x'),
      Bytes{},
      Bytes{0, 1, 0x7f, 0x80, 0xff},
      Bytes(70000, 0xab),
      IncVal{3, "base"},
      Unsupported{"map[string]interface {}", "map[a:1]"},
  };
  for (const Value& v : values) {
    // Each value is bound alone and then as the second of two, so a refused one must be reported
    // as argument $1 first and as $2 in the next call. The quoted question mark there takes no
    // argument.
    ExpectSame("v=?", {v});
    ExpectSame("a=? AND v=? AND c='?'", {1, v});
  }
}

}  // namespace
}  // namespace db
