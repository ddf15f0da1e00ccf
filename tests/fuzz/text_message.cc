// The values of the login and enter/exit topics: one flat JSON object of
// texts, decoded as both handlers decode it, then the members read the way
// the handlers read them before they reach the database (ids and counts as
// numbers, calendar days of the time texts). The enter/exit handler adds the
// rounds to a stored game tally with the same flat-JSON decoder; a member of
// the message stands in for the stored text here.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/calendar_day.h"
#include "app/game_tally.h"
#include "app/text_message.h"
#include "utils/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  app::TextMessage m;
  if (!m.Decode(value).ok()) return 0;

  // Login.
  (void)utils::AtoUi(m.Get("userid"));
  (void)utils::AtoUi(m.Get("app_id"));
  (void)utils::AtoUi(m.Get("channel_id"));
  (void)app::sameDay(m.Get("time"), m.Get("regdate"));

  // Enter/exit.
  int64_t rounds = utils::Atoi(m.Get("rounds"));
  int64_t game = utils::Atoi(m.Get("gameid"));
  (void)utils::Atoi64(m.Get("ts"));
  (void)app::sameDay(m.Get("regdate"), m.Get("exittime"));
  if (rounds > 0) {
    (void)app::seedPlayGames(game, rounds);
    (void)app::processPlayGames(m.Get("games"), game, rounds);
  }
  return 0;
}
