// The dead-letter series and readiness through the metrics service's own
// observer: what members' writers tell is summed per topic in the scrape,
// and writes failing for longer than the readiness window make /readyz say
// so until they stop failing.

#include <gtest/gtest.h>

#include <string>

#include "metrics/service.h"
#include "scrape.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;

using testmetrics::Get;

TEST(DeadLetterMetricsTest, OutcomesAreSummedPerTopicAndStuckWritesMakeItNotReady) {
  ServiceOptions o;
  o.listen = "127.0.0.1:0";
  o.account_service = false;
  o.answered_within = 5000ms;
  auto svc = Service::Start(o);
  ASSERT_TRUE(svc.ok()) << svc.status().message();
  auto observer = (*svc)->KafkaObserver();
  auto a = observer->NewDeadLetter("dlt");
  auto b = observer->NewDeadLetter("dlt");
  ASSERT_NE(a, nullptr);
  a->Written(false);
  a->Written(false);
  b->Written(true);
  b->Dropped();
  a->Failed();
  b->Failed();
  b->Failed();
  a->Waiting(3);
  b->Waiting(2);
  a->Waiting(1);
  const std::string text = Get((*svc)->port(), "/metrics");
  for (const char* line : {
           "promotion_consumer_dead_letters_total{outcome=\"written\",topic=\"dlt\"} 2\n",
           "promotion_consumer_dead_letters_total{outcome=\"truncated\",topic=\"dlt\"} 1\n",
           "promotion_consumer_dead_letters_total{outcome=\"dropped\",topic=\"dlt\"} 1\n",
           "promotion_consumer_dead_letter_failed_writes_total{topic=\"dlt\"} 3\n",
           "promotion_consumer_dead_letter_waiting{topic=\"dlt\"} 3\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }

  EXPECT_EQ((*svc)->NotReady(), "");
  const auto now = std::chrono::steady_clock::now();
  a->Failing(now - 1s, "Broker: Not enough in-sync replicas");  // within the window
  EXPECT_EQ((*svc)->NotReady(), "");
  b->Failing(now - 12s, "Broker: Topic authorization failed");
  EXPECT_EQ((*svc)->NotReady(), "dead-letter writes to dlt failing for 12 s: Broker: Topic authorization failed");
  EXPECT_NE(Get((*svc)->port(), "/readyz").find("503 Service Unavailable"), std::string::npos);
  b->Failing({}, {});
  EXPECT_EQ((*svc)->NotReady(), "");

  // A member that goes takes its waiting copies out of the sum.
  b.reset();
  EXPECT_NE(Get((*svc)->port(), "/metrics").find("promotion_consumer_dead_letter_waiting{topic=\"dlt\"} 1\n"),
            std::string::npos);
  (*svc)->Stop(std::chrono::steady_clock::now() + 5s);
}

}  // namespace
}  // namespace metrics
