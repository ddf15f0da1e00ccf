// The growing-lag lines through the metrics service's member hooks, as a
// member's statistics feed them: one Warn line when a topic's lag (its held
// partitions added up) has grown for the whole window, one Info line when it
// is back, and nothing for a topic whose lag stays flat. The window is a
// second here (a minute in the service).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "capture.h"
#include "metrics/service.h"
#include "utils/format.h"

namespace {

using namespace std::chrono_literals;

std::string Stats(int64_t login0, int64_t login1, int64_t other) {
  return utils::Sprintf(
      R"({"topics": {"login": {"partitions": {"0": {"partition": 0, "consumer_lag": %d},)"
      R"( "1": {"partition": 1, "consumer_lag": %d}}}, "other": {"partitions": {"0": {"partition": 0, "consumer_lag": %d}}}}})",
      login0, login1, other);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LagLineTest, AGrowingTopicIsToldOnceAndWhenItNoLongerGrows) {
  metrics::ServiceOptions o;
  o.listen = "127.0.0.1:0";
  o.topics = {"login", "other"};
  o.account_service = false;
  o.config_centre = false;
  o.lag_growth_window = 1s;
  auto started = metrics::Service::Start(o);
  ASSERT_TRUE(started.ok()) << started.status().message();
  std::unique_ptr<metrics::Service> svc = std::move(started).value();
  auto member = svc->KafkaObserver()->NewMember();

  const std::string err = CaptureFd(2, [&] {
    member->Started();
    member->Assigned({{"login", {0, 1}}, {"other", {0}}});
    // login grows on both partitions for 1.5 s; other stays at 7.
    for (int i = 0; i < 15; ++i) {
      member->Statistics(Stats(10 * i, i, 7));
      std::this_thread::sleep_for(100ms);
    }
    // Caught up.
    for (int i = 0; i < 5; ++i) {
      member->Statistics(Stats(0, 0, 7));
      std::this_thread::sleep_for(100ms);
    }
    member->Stopped();
  });
  EXPECT_EQ(Count(err, "lag of topic login has grown for "), 1u) << err;
  EXPECT_EQ(Count(err, " s: from 0 to "), 1u) << err;
  EXPECT_EQ(Count(err, "lag of topic login no longer grows: 0 messages, "), 1u) << err;
  EXPECT_EQ(Count(err, "lag of topic other"), 0u) << err;
  EXPECT_TRUE(svc->Stop(std::chrono::steady_clock::now() + 5s));
}

}  // namespace
