#pragma once

// Whether a topic's lag has grown for a whole window (a minute in the
// service): every sample taken during the window was above the lag at its
// start. A lag that only wavers under a steady load comes back to (or below)
// its starting value within the window and is not growing; a consumer that
// stopped, or one slower than the producers, is. Once told as growing, the
// topic is told back to normal when its lag is below its value a window ago
// (it shrinks), or 0.
//
// Samples come whenever a member reports its statistics; samples closer
// together than a tenth of the window are taken as one, so the history is
// at most about 21 samples long whatever the number of members.

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace metrics {

class LagTrend {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Change {
    kNone,
    kGrowing,  // has grown for the whole window: from() to the sample given
    kNormal,   // was growing and no longer is
  };

  explicit LagTrend(Clock::duration window) : window_(window) {}

  Change Add(Clock::time_point now, int64_t total) {
    if (!samples_.empty() && now - samples_.back().first < window_ / 20) {
      samples_.back().second = total;
    } else {
      samples_.emplace_back(now, total);
    }
    // The oldest kept sample is the last one at least a window old.
    while (samples_.size() > 1 && samples_[1].first <= now - window_) samples_.pop_front();
    const auto& [base_at, base] = samples_.front();
    if (growing_ && total == 0) {
      growing_ = false;
      return Change::kNormal;
    }
    if (base_at > now - window_) return Change::kNone;  // not a window of history yet
    if (growing_) {
      if (total >= base) return Change::kNone;
      growing_ = false;
      return Change::kNormal;
    }
    bool above = samples_.size() > 1;
    for (size_t i = 1; i < samples_.size(); ++i) above = above && samples_[i].second > base;
    if (!above) return Change::kNone;
    growing_ = true;
    since_ = base_at;
    from_ = base;
    return Change::kGrowing;
  }

  bool growing() const { return growing_; }
  // When the growth told began, and the lag then.
  Clock::time_point since() const { return since_; }
  int64_t from() const { return from_; }

 private:
  Clock::duration window_;
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;
  bool growing_ = false;
  Clock::time_point since_;
  int64_t from_ = 0;
};

}  // namespace metrics
