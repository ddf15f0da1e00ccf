/*
 * Builds a time-stamped line in memory and hands it over whole to WriteLine, which does the
 * locking and the error handling.
 */
#include "xlog/plain_logger.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "xlog/line_writer.h"

namespace xlog {

std::string PlainTimePrefix() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n);
}

void PlainLogger::Print(std::string_view message) const {
  std::string line = PlainTimePrefix();
  line.append(message);
  // The prefix ends in a blank, so back() is valid even for an empty message, which gives a line
  // with the time alone.
  if (line.back() != '\n') line.push_back('\n');
  WriteLine(fd_, line);
}

const PlainLogger& PlainStdout() {
  static const PlainLogger logger(STDOUT_FILENO);
  return logger;
}

const PlainLogger& PlainStderr() {
  static const PlainLogger logger(STDERR_FILENO);
  return logger;
}

}  // namespace xlog
