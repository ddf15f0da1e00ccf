#pragma once

// The promotion topic: row changes of promotion.users whose members name the
// columns themselves. Each message becomes one INSERT IGNORE or one UPDATE; a
// member named "@+<column>" asks an update for column = column + amount.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "kafka/handler.h"
#include "kafka/message.h"

namespace app {

// The user id of a decoded promotion message, 0 when there is none: the
// member `id` as a number (fraction dropped), or as decimal text. Negative
// numbers, numbers beyond 64 bits and every other kind give 0.
uint64_t getUserID(const nlohmann::json& data);

// The amount of an increment member: a number with its fraction dropped
// (toward zero; beyond the 64-bit range it saturates), decimal text by Atoi64,
// anything else 0.
int64_t IncrementAmount(const nlohmann::json& v);

// Handler of the promotion topic. Writes no log line of its own: every failure
// goes back in the result, for the runner to log.
//   not a JSON object: false, the decoding error (null reads as an empty
//   object)
//   id missing or 0: true, "userid empty: %s"
//   __action__ missing, empty or not text: true, "action empty: %s"
//   "insert" / "update": true, and the statement's error when it failed;
//   false and the error, for the runner to retry, when the statement failed
//   without effect in a way that may go away (app/failed_step.h)
//   any other action: true, nothing written
kafka::HandlerResult topicHandlerPromotion(const kafka::Message& msg);

}  // namespace app
