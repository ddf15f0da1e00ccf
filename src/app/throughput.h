#pragma once

// Throughput state of the core and the report that writes it to the service
// log once a minute.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kafka/context.h"
#include "utils/counter.h"
#include "utils/mutex.h"

namespace app {

// A text that handler threads replace while the report reads it: a reader
// always sees one complete text, the old or the new one.
class LastText {
 public:
  void Set(std::string_view text);
  std::string Get() const;

 private:
  mutable utils::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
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
