#pragma once

// The runner's own log: plain lines on standard output,
//   "2006/01/02 15:04:05 [INFO] <message>"
// apart from the service log.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "utils/format.h"
#include "xlog/plain_logger.h"

namespace kafka {

class Logger {
 public:
  enum class Severity { kDebug, kInfo, kError };

  virtual ~Logger() = default;

  // Whether a line of this severity would be written; lines that would not are
  // never formatted.
  virtual bool Enabled(Severity s) const = 0;
  virtual void Write(Severity s, std::string_view message) = 0;

  template <class... A>
  void Debugf(std::string_view tmpl, const A&... args) {
    if (Enabled(Severity::kDebug)) Write(Severity::kDebug, utils::Sprintf(tmpl, args...));
  }
  template <class... A>
  void Errorf(std::string_view tmpl, const A&... args) {
    if (Enabled(Severity::kError)) Write(Severity::kError, utils::Sprintf(tmpl, args...));
  }
  template <class... A>
  void Infof(std::string_view tmpl, const A&... args) {
    if (Enabled(Severity::kInfo)) Write(Severity::kInfo, utils::Sprintf(tmpl, args...));
  }
};

// Debug lines only at level 0, info lines at level 1 or less, error lines
// always.
class defaultLogger : public Logger {
 public:
  defaultLogger(int8_t level, xlog::PlainLogger out) : level_(level), stdout_(out) {}

  bool Enabled(Severity s) const override;
  void Write(Severity s, std::string_view message) override;
  void SetLevel(int8_t v) { level_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<int8_t> level_;
  xlog::PlainLogger stdout_;
};

// A logger writing to standard output at the given level.
std::shared_ptr<defaultLogger> DefaultLogger(int8_t level);

// The package log, DefaultLogger(0), built when the process starts.
Logger& logger();

}  // namespace kafka
