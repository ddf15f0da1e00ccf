#pragma once

// The login topic: one message per user login. Records the login's time, app,
// channel, product and platform in the user's row, resets the daily counters
// at the first login of a new day and creates the row through user
// synchronisation when the user has none yet.

#include "kafka/handler.h"
#include "kafka/message.h"

namespace app {

// Results:
//   value not a JSON object of texts     true, the decoding error (logged)
//   userid absent, 0 or not a number     true, none
//   reading the last login time fails    true, none (logged)
//   the update fails                     false, its error (logged)
//   the synchronisation fails            false, its error (logged)
//   otherwise                            true, none
// Except that a failure to retry (app/failed_step.h) of the read, the product
// lookup, the update or the synchronisation gives false and that failure,
// without a log line, so that the runner handles the message again.
// Messages of one user are handled one at a time (userLocks()).
kafka::HandlerResult topicHandlerLogin(const kafka::Message& msg);

}  // namespace app
