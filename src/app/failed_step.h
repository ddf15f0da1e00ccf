#pragma once

// How the handlers give a failed step (a read of the row, a statement, a call
// to the account service) when trying the message again is the remedy.
//
// A failure that went away by itself (utils::IsTransient: the peer was not
// there, or it rolled the work back) is handed back to the runner, which
// handles the message again in its turn after a pause. A step that only
// reads, or a write whose repeat changes nothing more (an INSERT IGNORE, an
// assignment of fixed values), may also be repeated after an UnknownOutcome:
// whether it took effect does not matter. A write that adds to the row (an
// increment, a tally) is not repeated after an UnknownOutcome, since its
// first run may have landed; such a failure, and every other, is the
// handler's to report as it always has.
//
// A failure that is retried writes no log line of the handler's own: while a
// peer is down every attempt fails alike, and the runner tells when retrying
// starts and when it ends. A write that adds to the row and whose outcome is
// unknown gets a Warn line of its own here, before the handler's error line:
// it is not tried again, and it may or may not have landed.

#include <optional>
#include <string>

#include "kafka/handler.h"
#include "utils/status.h"
#include "xlog/xlog.h"

namespace app {

// What running a failed step a second time may do to the row.
enum class Repeat {
  // Its first run may have changed the row and a second would change it
  // again (an increment, a tally written back).
  kUnsafe,
  // A second run changes nothing the first did not (a read, an INSERT
  // IGNORE, an assignment of fixed values).
  kHarmless,
};

// The decision of RetryAfter alone: the result that has the runner handle
// the message again, or none when the failure is final; *unknown_kept is
// set when the failure is an unknown outcome of an unsafe write, which is
// kept (and worth the Warn line UnknownOutcomeKept).
inline std::optional<kafka::HandlerResult> RetryDecision(const utils::Status& failure, Repeat repeat,
                                                         bool* unknown_kept) {
  *unknown_kept = false;
  if (failure.ok()) return std::nullopt;
  if (utils::IsTransient(failure)) return kafka::HandlerResult{false, failure, repeat == Repeat::kHarmless};
  if (failure.code() == utils::Code::kUnknownOutcome) {
    if (repeat == Repeat::kHarmless) return kafka::HandlerResult{false, failure, true};
    *unknown_kept = true;
  }
  return std::nullopt;
}

// The Warn line's text for such a failure.
inline std::string UnknownOutcomeKept(const utils::Status& failure) {
  return "outcome unknown, not tried again: the write may or may not have landed: " + failure.message();
}

// The result that has the runner handle the message again after `failure`
// of a step of this kind, or none when the failure is final.
inline std::optional<kafka::HandlerResult> RetryAfter(const utils::Status& failure, Repeat repeat) {
  bool unknown_kept = false;
  auto retry = RetryDecision(failure, repeat, &unknown_kept);
  if (unknown_kept) xlog::Warnf(xlog::Template(UnknownOutcomeKept(failure)));
  return retry;
}

// The result of a step whose failures are all ones to retry (a read that
// hands back only those, such as the product lookup): RetryAfter as a
// harmless step, and otherwise the failure, not committed.
inline kafka::HandlerResult RetryOf(const utils::Status& failure) {
  return RetryAfter(failure, Repeat::kHarmless).value_or(kafka::HandlerResult{false, failure});
}

}  // namespace app
