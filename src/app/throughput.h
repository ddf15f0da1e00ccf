#pragma once

// Throughput state of the core and the report that writes it to the service
// log once a minute.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kafka/context.h"
#include "utils/counter.h"

namespace app {

// A text that handler threads replace whole while the report reads it: a
// reader always sees one complete text, the old or the new one.
//
// Most messages carry the text already held (all messages of one second the
// same time), so Set first compares without writing anything shared, and
// writes only when the text changes. A text of up to kRoom bytes is held in
// place under a sequence count: seq_ is odd while a writer changes the
// bytes, and a reader that saw it odd or moved takes the lock instead of
// trusting what it read. Writers take turns under mu_, which also guards a
// longer text, held in long_.
class LastText {
 public:
  void Set(std::string_view text);
  std::string Get() const;

 private:
  static constexpr size_t kRoom = 56;  // with seq_ and size_, one cache line
  static constexpr size_t kWords = kRoom / 8;

  // The text held in place into `out`, when no writer came in between and
  // the text is not a long one.
  bool TryRead(char (&out)[kRoom], size_t* size) const;
  // The text held now; mu_ held.
  std::string_view CurrentLocked(char (&buf)[kRoom]) const;
  // Whether the text held in place is the one of `size` bytes in `words`
  // (zeros after it), as TryRead would read it; false also when a writer
  // came in between.
  bool HoldsInPlace(const uint64_t (&words)[kWords], size_t size) const;

  struct alignas(64) Shared {
    std::atomic<uint32_t> seq{0};
    std::atomic<uint32_t> size{0};  // kLong: the text is long_
    std::atomic<uint64_t> words[kWords] = {};
  };
  static constexpr uint32_t kLong = UINT32_MAX;

  Shared shared_;
  mutable std::mutex mu_;
  std::string long_;  // guarded by mu_
};

// Messages whose handler gave the commit flag true since the process started.
inline utils::Counter counter;
// The `time` member of the latest login message its handler read.
inline LastText lastTimeLogin;
// The `exittime` member of the latest enter/exit message its handler read.
inline LastText lastTimeEnterExit;

// One report line: the total, the rate over the last minute and the two texts.
std::string throughputLine(int64_t count, int64_t base, std::string_view last_login,
                           std::string_view last_enter_exit);

// Writes the report line every period until the context ends. The rate is
// always per second over 60 seconds; tests pass a shorter period.
void report(const kafka::ContextPtr& ctx, std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace app
