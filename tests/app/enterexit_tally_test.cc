// Game tallies of the enter/exit handler.

#include <gtest/gtest.h>

#include <string>

#include "app/game_tally.h"

namespace app {
namespace {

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
    EXPECT_EQ(processPlayGames(c.stored, c.game, c.rounds), c.want)
        << "stored " << c.stored << " game " << c.game << " rounds " << c.rounds;
  }
}

TEST(ProcessPlayGamesTest, CountsWrapInsteadOfOverflowing) {
  EXPECT_EQ(processPlayGames(R"({"1":9223372036854775807})", 1, 1), R"({"1":-9223372036854775808})");
}

TEST(ProcessPlayGamesTest, HugeSinglePairDigitsCountAsZero) {
  EXPECT_EQ(processPlayGames("{99999999999999999999:3}", 7, 2), R"({"0":3,"7":2})");
}

TEST(SeedPlayGamesTest, OneEntry) {
  EXPECT_EQ(seedPlayGames(7, 2), R"({"7":2})");
  EXPECT_EQ(seedPlayGames(0, 1), R"({"0":1})");
}

}  // namespace
}  // namespace app
