#pragma once

// The enterexit topic: one message each time a user leaves a game, with the
// rounds played and the time spent. Adds them to the user's totals and daily
// figures, keeps the per-game tallies of all games and of the registration
// day, and creates the row through user synchronisation when the user has
// none yet.

#include "app/game_tally.h"
#include "kafka/handler.h"
#include "kafka/message.h"

namespace app {

// Results:
//   value not a JSON object of texts          true, the decoding error (logged)
//   userid 0, or rounds 0 or less             true, none
//   reading the row fails                     true, none (logged)
//   the update fails                          false, its error (logged)
//   the synchronisation fails                 false, its error (logged)
//   otherwise                                 true, none
// Except that a failure to retry (app/failed_step.h) of the read, the update
// or the synchronisation gives false and that failure, without a log line,
// so that the runner handles the message again. The update adds to the row:
// after an unknown outcome of it the message is not repeated.
// Messages of one user are handled one at a time (userLocks()), so the
// tallies read from the row and written back never lose a round.
kafka::HandlerResult topicHandlerEnterExit(const kafka::Message& msg);

}  // namespace app
