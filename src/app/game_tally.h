#pragma once

// Game tallies: rounds per game, kept in promotion.users as a small JSON
// object from game id (decimal text) to rounds, such as {"12":3,"7":10},
// written without blanks with the keys in ascending order of their text (10
// before 9).

#include <cstdint>
#include <string>
#include <string_view>

namespace app {

// The stored tally `gameJSON` with `rounds` added to game `gameID`. Never
// fails: a stored text that is neither such an object nor the older
// single-pair form {12:3} counts as an empty tally. Entries whose key is not a
// decimal integer are dropped; a count that is not an integer counts as 0.
std::string processPlayGames(std::string_view gameJSON, int64_t gameID, int64_t rounds);

// The tally of a game seen for the first time: {"<gameID>":<rounds>}.
std::string seedPlayGames(int64_t gameID, int64_t rounds);

}  // namespace app
