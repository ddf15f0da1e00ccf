#pragma once

// The promotion topic: row changes of promotion.users whose members name the
// columns themselves. Each message becomes one INSERT IGNORE or one UPDATE; a
// member named "@+<column>" asks an update for column = column + amount.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/sb_values.h"
#include "utils/status.h"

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

// What a promotion message asks for.
struct PromotionRequest {
  uint64_t user_id = 0;  // getUserID's answer
  std::string action;    // __action__ when it is text, else empty
  // For a user id and the action "insert" or "update" (else empty): the
  // statement's columns. An insert takes every member but id and __action__
  // as a column as it stands; an update takes "@+<column>" members as
  // increments of <column>.
  db::SBValues vals;
  bool increments = false;  // an update's vals hold an increment
};

// Decodes a promotion message value as topicHandlerPromotion does: the error
// when it is not a JSON object (null reads as an empty object). The usual
// document (flatjson::PlainObject) is read in one pass; any other through
// DecodePromotionDocument.
utils::Result<PromotionRequest> DecodePromotion(std::string_view text);

// The same through a decoded JSON document of the whole text: the reference
// for the one-pass reading, and the reader of every other document.
utils::Result<PromotionRequest> DecodePromotionDocument(std::string_view text);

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
