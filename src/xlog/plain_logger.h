#pragma once

// A plain line logger: each line is "year/month/day hours:minutes:seconds "
// (local time) followed by the message and a line feed, written with one
// write(2). Used by the consumer runner (standard output), the statement
// builder's debug output and the JSON helpers (standard error).

#include <string>
#include <string_view>

#include "utils/format.h"

namespace xlog {

class PlainLogger {
 public:
  explicit PlainLogger(int fd) : fd_(fd) {}

  // Writes the message as one line; a trailing line feed is not doubled.
  void Print(std::string_view message) const;

  template <class... A>
  void Printf(std::string_view tmpl, const A&... args) const {
    Print(utils::Sprintf(tmpl, args...));
  }

  int fd() const { return fd_; }

 private:
  int fd_;
};

// The plain loggers over the two standard streams.
const PlainLogger& PlainStdout();
const PlainLogger& PlainStderr();

// "2006/01/02 15:04:05 " for the current local time.
std::string PlainTimePrefix();

}  // namespace xlog
