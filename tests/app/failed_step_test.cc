// Which failed steps of a handler the runner handles again: decided on the
// failure's kind and on whether the step may run twice, never on its text.

#include <gtest/gtest.h>

#include "app/failed_step.h"
#include "capture.h"
#include "kafka/handler.h"

namespace app {
namespace {

using utils::Code;

TEST(FailedStepTest, RetriedByKindAndRepeat) {
  struct Case {
    Code code;
    bool harmless;  // retried when the step may run twice
    bool unsafe;    // retried when a second run could apply the step twice
  };
  const Case cases[] = {
      {Code::kUnavailable, true, true},    {Code::kAborted, true, true},
      {Code::kUnknownOutcome, true, false}, {Code::kUnknown, false, false},
      {Code::kInvalidArgument, false, false}, {Code::kNotFound, false, false},
      {Code::kInternal, false, false},
  };
  for (const Case& c : cases) {
    const utils::Status failure = utils::Status::WithCode(c.code, "the peer said so");
    for (Repeat repeat : {Repeat::kHarmless, Repeat::kUnsafe}) {
      const bool want = repeat == Repeat::kHarmless ? c.harmless : c.unsafe;
      auto r = RetryAfter(failure, repeat);
      ASSERT_EQ(r.has_value(), want) << utils::CodeName(c.code) << " harmless=" << (repeat == Repeat::kHarmless);
      if (!r) continue;
      // What the runner decides on, and the failure as it came.
      EXPECT_TRUE(kafka::WantsRetry(*r)) << utils::CodeName(c.code);
      EXPECT_FALSE(r->commit);
      EXPECT_EQ(r->error, failure);
    }
  }
  EXPECT_FALSE(RetryAfter(utils::Status::Ok(), Repeat::kHarmless).has_value());
}

// A write that may have landed and is not repeated says so in a line of its
// own; nothing else that RetryAfter sees writes one.
TEST(FailedStepTest, UnknownOutcomeNotRepeatedGetsALineOfItsOwn) {
  for (Code code : {Code::kUnavailable, Code::kAborted, Code::kUnknownOutcome, Code::kUnknown, Code::kInternal}) {
    for (Repeat repeat : {Repeat::kHarmless, Repeat::kUnsafe}) {
      const std::string log = CaptureFd(2, [&] { (void)RetryAfter(utils::Status::WithCode(code, "lost [db]"), repeat); });
      const bool want = code == Code::kUnknownOutcome && repeat == Repeat::kUnsafe;
      EXPECT_EQ(log.find("WARN") != std::string::npos, want) << utils::CodeName(code) << log;
      EXPECT_EQ(log.find("the write may or may not have landed: lost [db]") != std::string::npos, want)
          << utils::CodeName(code) << log;
    }
  }
}

TEST(FailedStepTest, RetryOfGivesAFinalFailureUncommitted) {
  EXPECT_TRUE(kafka::WantsRetry(RetryOf(utils::Status::Unavailable("main.apps away"))));
  kafka::HandlerResult r = RetryOf(utils::Status::Internal("cannot happen"));
  EXPECT_FALSE(kafka::WantsRetry(r));
  EXPECT_FALSE(r.commit);
  EXPECT_EQ(r.error.code(), Code::kInternal);
}

}  // namespace
}  // namespace app
