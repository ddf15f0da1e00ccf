#include "kafka/logger.h"

#include <string>
#include <unistd.h>

namespace kafka {

bool defaultLogger::Enabled(Severity s) const {
  int8_t level = level_.load(std::memory_order_relaxed);
  switch (s) {
    case Severity::kDebug:
      return level == 0;
    case Severity::kInfo:
      return level <= 1;
    case Severity::kError:
      return true;
  }
  return true;
}

void defaultLogger::Write(Severity s, std::string_view message) {
  if (!Enabled(s)) return;
  std::string line;
  switch (s) {
    case Severity::kDebug:
      line = "[DEBUG] ";
      break;
    case Severity::kInfo:
      line = "[INFO] ";
      break;
    case Severity::kError:
      line = "[ERROR] ";
      break;
  }
  line.append(message);
  stdout_.Print(line);
}

std::shared_ptr<defaultLogger> DefaultLogger(int8_t level) {
  return std::make_shared<defaultLogger>(level, xlog::PlainLogger(STDOUT_FILENO));
}

Logger& logger() {
  // Never destroyed: threads still running while the process exits may log.
  static defaultLogger* const packageLogger = new defaultLogger(0, xlog::PlainLogger(STDOUT_FILENO));
  return *packageLogger;
}

namespace {
// Built during process initialisation, like the service log, and kept to the end.
[[maybe_unused]] Logger& builtAtStart = logger();
}  // namespace

}  // namespace kafka
