// Game tallies of the enter/exit handler.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/flat_json.h"
#include "app/game_tally.h"
#include "utils/convert.h"

namespace app {
namespace {

// The tally update as it was before the usual stored text was spliced in
// place: decode into a map, add, encode. processPlayGames must give exactly
// its bytes for every stored text.
namespace reference {

using Tally = std::map<int64_t, int64_t>;

// Collects what can be read and drops the rest. A bad key loses its own entry, a bad count keeps
// its entry with 0, and broken syntax loses the whole tally.
Tally decodeTally(std::string_view text) {
  Tally tally;
  auto outcome = flatjson::DecodeObject(text, "map[int]int",
                                        [&tally](std::string_view key, const flatjson::Value& v) {
                                          int64_t id = 0;
                                          int64_t n = 0;
                                          // A count that does not fit leaves n at 0. The error is
                                          // kept for later, so that the key is still looked at and
                                          // the entry still stored.
                                          std::string err = flatjson::TakeInt64(v, "int", &n);
                                          // Returning before the store is what drops the entry: of
                                          // {"x":4,"12":3} only game 12 remains.
                                          if (!utils::ParseInt64(key, &id)) {
                                            return "json: cannot unmarshal number " + std::string(key) +
                                                   " into value of type int";
                                          }
                                          // The last entry of an id wins, and ids are compared as
                                          // numbers: "12" and "012" are the same game.
                                          tally[id] = n;
                                          return err;
                                        });
  // Entries read before the break were already stored, so they have to be removed: {"12":3 without
  // its closing brace counts as nothing. Errors of type alone do not clear the tally.
  if (outcome.syntax_error) tally.clear();
  return tally;
}

// Empty text is refused too, which rules out {:3} and {12:}, and a sign is no digit, which rules
// out {-1:3}.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the form {12:3}, whose shortest text, {1:2}, has five bytes. The tally is written only
// after both halves have passed, so a refusal leaves it as it was.
bool decodeSinglePair(std::string_view text, Tally* tally) {
  if (text.size() < 5 || text.front() != '{' || text.back() != '}') return false;
  std::string_view inner = text.substr(1, text.size() - 2);
  // Splitting at the first colon leaves any further pair in the count: {12:3,4:5} gives "3,4:5",
  // which is not all digits, so the text is refused.
  size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view id = inner.substr(0, colon);
  std::string_view count = inner.substr(colon + 1);
  if (!allDigits(id) || !allDigits(count)) return false;
  (*tally)[utils::Atoi(id)] = utils::Atoi(count);
  return true;
}

std::string encodeTally(const Tally& tally) {
  std::vector<std::pair<std::string, int64_t>> entries;
  for (const auto& [id, n] : tally) entries.emplace_back(std::to_string(id), n);
  // The map is in order of number, but the text must be in order of its keys as strings: 9, 10
  // becomes "10", "9", and a minus sign comes before the digits.
  std::sort(entries.begin(), entries.end());
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    out.append(entries[i].first);
    out.append("\":");
    out.append(std::to_string(entries[i].second));
  }
  out.push_back('}');
  return out;
}

// The JSON reading goes first, and the single-pair form is tried only when that gave nothing. The
// current game is then added to whatever was found, so the result has at least one entry.
std::string processPlayGames(std::string_view gameJSON, int64_t gameID, int64_t rounds) {
  Tally tally = decodeTally(gameJSON);
  if (tally.empty()) decodeSinglePair(gameJSON, &tally);
  // A game not yet in the tally is created here with 0, so new and known games take the same
  // addition.
  int64_t& n = tally[gameID];
  // The sum is made unsigned because signed overflow is undefined in C++; this way the largest
  // count plus 1 becomes the smallest.
  n = static_cast<int64_t>(static_cast<uint64_t>(n) + static_cast<uint64_t>(rounds));
  return encodeTally(tally);
}

}  // namespace reference

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ProcessPlayGamesTest, SameBytesAsDecodingAndEncodingForHostileTexts) {
  // These are std::string and not C strings because one text holds a zero byte, at which a C
  // string would end.
  const std::string stored[] = {
      "", "{}", "{ }", " {}", "{} ", "{", "}", "{\"\"}", "{\"\":1}", "null", "[]", "\"x\"", "0",
      R"({"1":1})", R"({"1":1,"2":2})", R"({"2":2,"1":1})", R"({"1":1,"1":2})", R"({"1":1,"01":2})",
      R"({"10":1,"9":2})", R"({"-1":1,"-2":2,"0":3})", R"({"-0":1})", R"({"1":-0})", R"({"+1":1})",
      R"({"1":+1})", R"({"1":01})", R"({"1":1.0})", R"({"1":1e1})", R"({"1":"1"})", R"({"1":null})",
      R"({"1":true})", R"({"1":[1]})", R"({"1":{"2":3}})", R"({"1":1,})", R"({,"1":1})", R"({"1":1}})",
      R"({"1" :1})", R"({"1": 1})", R"({"1":1 })", "{\"1\":1}\n", R"({"\u0031":1})", R"({"1\"":1})",
      R"({"9223372036854775807":9223372036854775807})", R"({"-9223372036854775808":-9223372036854775808})",
      R"({"9223372036854775808":1})", R"({"1":9223372036854775808})", R"({"1":-9223372036854775809})",
      R"({"1":99999999999999999999999999})", R"({"99999999999999999999":1})", "{12:3}", "{12:3,4:5}",
      "{-1:3}", "{007:008}", "{99999999999999999999:3}", "{\"é\":1,\"1\":2}", "{\"1\":1,\"\xff\":2}",
      "{\"\xff\":1}", "\xEF\xBB\xBF{\"1\":1}", "{\"1\":\"\xc3\"}", std::string("{\"1\":1\0}", 8),
      R"({"1":1,"10":2,"100":3,"11":4,"2":5})", R"({"1":1,"10":2,"100":3,"2":5,"11":4})",
      "{\"1\":" + std::string(10001, '[') + std::string(10001, ']') + "}",
      "{\"1\":" + std::string(200000, '[') + std::string(200000, ']') + "}",
      "{\"1\":" + std::string(100, '['),
  };
  // The ids are chosen to match stored keys and to fall before, between and after them in text
  // order. Against the keys 1, 10, 100, 11, 2, game -1 goes first, 101 between 100 and 11, and 7
  // last.
  const int64_t games[] = {0, 1, 2, 7, 9, 10, 11, 100, 101, -1, -3, kMax, kMin};
  const int64_t rounds[] = {1, 3, 0, -5, kMax, kMin};
  for (const std::string& s : stored) {
    for (int64_t g : games) {
      for (int64_t r : rounds) {
        // The text in the failure message is cut, as the longest one has 400000 brackets.
        ASSERT_EQ(processPlayGames(s, g, r), reference::processPlayGames(s, g, r))
            << "stored " << s.substr(0, 200) << " game " << g << " rounds " << r;
      }
    }
  }
}

// Tallies as they are written, then as often bent a little out of that
// form: both ways the bytes must be those of decoding and encoding.
TEST(ProcessPlayGamesTest, SameBytesAsDecodingAndEncodingForRandomTexts) {
  // The seed is fixed and the draws use plain remainders, not the library's distributions, whose
  // results differ between implementations. A failure therefore comes back on the next run.
  std::mt19937_64 rng(20240611);
  auto pick = [&rng](const auto& pool) { return pool[rng() % std::size(pool)]; };
  const int64_t ids[] = {0, 1, 2, 7, 9, 10, 12, 99, 100, -1, -12, kMax, kMin, kMax - 1, kMin + 1};
  const int64_t counts[] = {0, 1, -1, 3, 1000, kMax, kMin};
  const int64_t rounds[] = {1, 2, 3, -5, 0, kMax, kMin};
  const std::string bends[] = {" ", "0", "-", "+", "\"", ",", ":", "{", "}", "[", "]", "1.5", "e2", "\\",
                               "\\u0031", "null", "é", "\xff", "99999999999999999999", std::string(1, '\0')};
  for (int round = 0; round < 20000; ++round) {
    std::map<int64_t, int64_t> entries;
    const int size = static_cast<int>(rng() % 6);
    for (int k = 0; k < size; ++k) {
      // One id in four is any 64-bit number, the others come from the pool of edge values. An id
      // drawn twice overwrites its entry, so there may be fewer entries than size.
      const int64_t id = rng() % 4 == 0 ? static_cast<int64_t>(rng()) : pick(ids);
      entries[id] = rng() % 4 == 0 ? static_cast<int64_t>(rng()) : pick(counts);
    }
    std::vector<std::pair<std::string, std::string>> written;
    for (const auto& [id, n] : entries) written.emplace_back(std::to_string(id), std::to_string(n));
    // The order encodeTally writes, so a text left alone from here on is in the usual stored form.
    std::sort(written.begin(), written.end());
    // Puts the keys out of order in about a quarter of the texts that have two or more.
    if (rng() % 4 == 0 && written.size() > 1) std::swap(written[0], written[written.size() - 1]);
    // Repeats one entry at the end, which gives a duplicate key with the same count, mostly out of
    // order as well.
    if (rng() % 5 == 0 && !written.empty()) written.push_back(written[rng() % written.size()]);
    std::string text = "{";
    for (size_t k = 0; k < written.size(); ++k) {
      if (k > 0) text += ",";
      text += "\"" + written[k].first + "\":" + written[k].second;
    }
    text += "}";
    // About one text in three gets one to three edits; the others stay valid JSON.
    const int bent = rng() % 3 == 0 ? static_cast<int>(rng() % 3) + 1 : 0;
    for (int b = 0; b < bent; ++b) {
      // The position may be the very end, so that text can be appended. The + 1 also keeps the
      // divisor from being zero once a cut has emptied the text.
      const size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0:
          text.insert(at, pick(bends));
          break;
        case 1:
          // At the very end there is no byte to take, and the edit changes nothing.
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          // Cuts the text off at the position, down to nothing when that is 0.
          text.resize(at);
      }
    }
    // Half of the draws take the smallest stored id, so that adding to an existing entry is tried
    // often and not only when the pool happens to match.
    const int64_t game = rng() % 2 == 0 && !entries.empty() ? entries.begin()->first : pick(ids);
    const int64_t r = pick(rounds);
    ASSERT_EQ(processPlayGames(text, game, r), reference::processPlayGames(text, game, r))
        << "stored " << text << " game " << game << " rounds " << r;
  }
}

// The wanted texts are written out by hand, which pins the behaviour itself: the comparisons above
// would still pass if the function and its reference were wrong in the same way.
TEST(ProcessPlayGamesTest, Table) {
  struct Case {
    const char* stored;
    int64_t game;
    int64_t rounds;
    const char* want;
  };
  const Case cases[] = {
      {R"({"12":3})", 12, 2, R"({"12":5})"},
      {R"({"12":3})", 7, 2, R"({"12":3,"7":2})"},
      // The older single-pair form.
      {"{12:3}", 12, 2, R"({"12":5})"},
      {"{12:3}", 7, 2, R"({"12":3,"7":2})"},
      {"", 7, 2, R"({"7":2})"},
      // Neither JSON nor the single-pair form: only the current game.
      {"garbage", 7, 2, R"({"7":2})"},
      {"{12:3", 7, 2, R"({"7":2})"},
      {"{12:3}\n", 7, 2, R"({"7":2})"},
      {"{1a:3}", 7, 2, R"({"7":2})"},
      {"{:3}", 7, 2, R"({"7":2})"},
      {"{12:}", 7, 2, R"({"7":2})"},
      {"{-1:3}", 7, 2, R"({"7":2})"},
      {R"({"12":3)", 7, 2, R"({"7":2})"},
      {"null", 7, 2, R"({"7":2})"},
      {"{}", 7, 2, R"({"7":2})"},
      {"[1,2]", 7, 2, R"({"7":2})"},
      {"5", 7, 2, R"({"7":2})"},
      // Keys in ascending order of their text: 10 before 9.
      {R"({"9":1})", 10, 4, R"({"10":4,"9":1})"},
      {R"({"9":1,"10":2,"100":3,"-1":5})", 11, 1, R"({"-1":5,"10":2,"100":3,"11":1,"9":1})"},
      // A key that is not an integer drops its entry; a count that is not an
      // integer keeps its entry with 0.
      {R"({"x":4,"12":3})", 7, 2, R"({"12":3,"7":2})"},
      {R"({"12":3.5,"13":"4","14":null,"15":[1],"16":{"a":1},"17":1e2})", 7, 2,
       R"({"12":0,"13":0,"14":0,"15":0,"16":0,"17":0,"7":2})"},
      {R"({"12":99999999999999999999})", 12, 1, R"({"12":1})"},
      // Keys are decimal integers as the standard decoder reads them.
      {R"({"012":3,"+5":1})", 12, 1, R"({"12":4,"5":1})"},
      {R"({"12":3,"12":4})", 12, 1, R"({"12":5})"},
      {R"({"12":-3})", 12, 1, R"({"12":-2})"},
      // Negative rounds are added like any other.
      {R"({"12":3})", 12, -5, R"({"12":-2})"},
      // Invalid UTF-8 in a stored tally does not break it.
      {"{\"12\":3,\"\xff\":1}", 12, 1, R"({"12":4})"},
  };
  for (const auto& c : cases) {
    // A row that fails does not stop the loop, so one run reports all the rows that differ.
    EXPECT_EQ(processPlayGames(c.stored, c.game, c.rounds), c.want)
        << "stored " << c.stored << " game " << c.game << " rounds " << c.rounds;
  }
}

TEST(ProcessPlayGamesTest, CountsWrapInsteadOfOverflowing) {
  EXPECT_EQ(processPlayGames(R"({"1":9223372036854775807})", 1, 1), R"({"1":-9223372036854775808})");
}

// The id passes the digit check but is too large for 64 bits, and its conversion gives 0. The pair
// is therefore kept, with its count of 3 booked under game 0.
TEST(ProcessPlayGamesTest, HugeSinglePairDigitsCountAsZero) {
  EXPECT_EQ(processPlayGames("{99999999999999999999:3}", 7, 2), R"({"0":3,"7":2})");
}

// The first text equals what processPlayGames makes of an empty stored tally for the same game and
// rounds. Game 0 is written like any other id.
TEST(SeedPlayGamesTest, OneEntry) {
  EXPECT_EQ(seedPlayGames(7, 2), R"({"7":2})");
  EXPECT_EQ(seedPlayGames(0, 1), R"({"0":1})");
}

}  // namespace
}  // namespace app
