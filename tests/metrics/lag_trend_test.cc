// When a topic's lag counts as grown for a whole window, and when it is back
// to normal: sequences of samples as members report them (every 5 s of a
// 60 s window), each with the changes it must tell and nothing else.

#include "metrics/lag_trend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using metrics::LagTrend;
using Change = LagTrend::Change;
using namespace std::chrono_literals;

struct Told {
  int at_s;  // the sample's time
  Change change;
  friend bool operator==(const Told&, const Told&) = default;
};

std::ostream& operator<<(std::ostream& o, const Told& t) {
  return o << "{" << t.at_s << " s: " << (t.change == Change::kGrowing ? "growing" : "normal") << "}";
}

// Feeds one sample every `step` seconds from 0 on.
std::vector<Told> Feed(const std::vector<int64_t>& lags, int step = 5) {
  LagTrend t(60s);
  const auto t0 = LagTrend::Clock::time_point(1000h);
  std::vector<Told> out;
  for (size_t i = 0; i < lags.size(); ++i) {
    const int at = static_cast<int>(i) * step;
    const Change c = t.Add(t0 + std::chrono::seconds(at), lags[i]);
    if (c != Change::kNone) out.push_back({at, c});
  }
  return out;
}

std::vector<int64_t> Ramp(int n, int64_t from, int64_t by) {
  std::vector<int64_t> v;
  for (int i = 0; i < n; ++i) v.push_back(from + by * i);
  return v;
}

std::vector<int64_t> operator+(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LagTrendTest, TellsAGrowthThatLastedTheWindowOnceAndItsEnd) {
  struct Case {
    const char* name;
    std::vector<int64_t> lags;
    std::vector<Told> want;
  };
  // Wavering around a level under load: back to its start within each
  // minute, never growing.
  std::vector<int64_t> wavering;
  for (int i = 0; i < 40; ++i) wavering.push_back(i % 4 == 0 ? 20 : 20 + (i * 7) % 30);
  const std::vector<Case> cases{
      {"steady zero", std::vector<int64_t>(40, 0), {}},
      {"wavering", wavering, {}},
      // A consumer that stopped: growing once a whole minute of samples was
      // above the first, told once while it goes on.
      {"stopped consumer", Ramp(30, 10, 7), {{60, Change::kGrowing}}},
      // Grows for 90 s, then drains: back to normal at the first sample below
      // the lag a minute earlier.
      {"grows then drains",
       Ramp(19, 0, 10) + std::vector<int64_t>{180, 170, 160, 150, 140, 130, 120, 110, 100},
       {{60, Change::kGrowing}, {125, Change::kNormal}}},
      // Grows, then caught up at once: 0 ends it.
      {"caught up", Ramp(14, 5, 5) + std::vector<int64_t>{0, 0}, {{60, Change::kGrowing}, {70, Change::kNormal}}},
      // Grew for 55 s only, then fell back: nothing.
      {"short burst", Ramp(12, 0, 10) + std::vector<int64_t>(20, 0), {}},
      // Flat while stuck with no new messages: still behind, nothing new told.
      {"stuck flat after growing", Ramp(14, 1, 1) + std::vector<int64_t>(30, 14), {{60, Change::kGrowing}}},
      // Grows again after it was back to normal: told again.
      {"two episodes", Ramp(13, 1, 1) + std::vector<int64_t>{0} + Ramp(13, 1, 1),
       {{60, Change::kGrowing}, {65, Change::kNormal}, {125, Change::kGrowing}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Feed(c.lags), c.want) << c.name;
  }
}

TEST(LagTrendTest, ManyMembersReportingApartCountAsOneSampleAndKeepTheHistoryShort) {
  LagTrend t(60s);
  const auto t0 = LagTrend::Clock::time_point(1000h);
  // 32 members, each every 5 s, 100 ms apart: a growing lag.
  std::vector<Told> told;
  for (int s = 0; s < 120; s += 5) {
    for (int m = 0; m < 32; ++m) {
      const auto at = t0 + std::chrono::seconds(s) + std::chrono::milliseconds(100 * m);
      if (Change c = t.Add(at, 100 + s); c != Change::kNone) told.push_back({s, c});
    }
  }
  EXPECT_EQ(told, (std::vector<Told>{{60, Change::kGrowing}}));
  EXPECT_TRUE(t.growing());
  EXPECT_EQ(t.from(), 100);
}

}  // namespace
