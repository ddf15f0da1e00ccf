// The batch series through the metrics service's own observer: none before
// the first batch, then each batch's size and time and each finished
// message's time from its arrival, in their buckets.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "metrics/service.h"
#include "scrape.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using testmetrics::Get;

TEST(BatchMetricsTest, BatchesShowTheirSizesTimesAndEachMessagesWait) {
  ServiceOptions o;
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the scrapes read the
  // real one from port().
  o.listen = "127.0.0.1:0";
  o.account_service = false;
  o.config_centre = false;
  auto svc = Service::Start(o);
  ASSERT_TRUE(svc.ok()) << svc.status().message();
  auto observer = (*svc)->KafkaObserver();
  // The bare prefix matches all three batch families, so this has to run before the first Batch
  // call.
  EXPECT_EQ(Get((*svc)->port(), "/metrics").find("promotion_consumer_batch"), std::string::npos)
      << "batch series before any batch";

  // Buckets are cumulative: 3 is above le 2 and counts from le 4 on, 200 only from le 256, giving
  // sum 203.
  observer->Batch(3, 2ms);
  observer->Batch(200, 40ms);
  // 1 ms sits exactly on the 0.001 bound and must count there, since bounds are inclusive.
  const std::vector<std::chrono::nanoseconds> waits{1ms, 3ms, 30ms};
  observer->BatchFinished(waits);
  // An empty batch adds no observation: the message count below stays 3.
  observer->BatchFinished({});
  const std::string text = Get((*svc)->port(), "/metrics");
  // The closing newline pins the whole value, so a count of 1 cannot match 10 or 12.
  for (const char* line : {
           "promotion_consumer_batch_size_bucket{le=\"2\"} 0\n",
           "promotion_consumer_batch_size_bucket{le=\"4\"} 1\n",
           "promotion_consumer_batch_size_bucket{le=\"128\"} 1\n",
           "promotion_consumer_batch_size_bucket{le=\"256\"} 2\n",
           "promotion_consumer_batch_size_sum 203\n",
           "promotion_consumer_batch_size_count 2\n",
           "promotion_consumer_batch_seconds_bucket{le=\"0.0025\"} 1\n",
           "promotion_consumer_batch_seconds_bucket{le=\"0.05\"} 2\n",
           "promotion_consumer_batch_seconds_count 2\n",
           "promotion_consumer_batch_message_seconds_bucket{le=\"0.001\"} 1\n",
           "promotion_consumer_batch_message_seconds_bucket{le=\"0.005\"} 2\n",
           "promotion_consumer_batch_message_seconds_bucket{le=\"0.05\"} 3\n",
           "promotion_consumer_batch_message_seconds_count 3\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  (*svc)->Stop(std::chrono::steady_clock::now() + 5s);
}

}  // namespace
}  // namespace metrics
