/*
 * Writes a line to a descriptor under that output's lock, repeating the call after a partial or
 * interrupted write until every byte is out or another error ends it.
 */
#include "xlog/line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace xlog {
namespace {
std::mutex& LockFor(int fd) {
  static std::mutex out_lock, err_lock, other_lock;
  return fd == STDOUT_FILENO ? out_lock : fd == STDERR_FILENO ? err_lock : other_lock;
}
}  // namespace

void WriteLine(int fd, std::string_view line) {
  int failure = 0;
  {
    std::lock_guard<std::mutex> guard(LockFor(fd));
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The lock is released by now, and a failure on standard error goes unreported, so the call
  // below recurses at most once.
  if (failure != 0 && fd != STDERR_FILENO) {
    std::string msg = "log write error: ";
    msg.append(std::strerror(failure));
    msg.push_back('\n');
    WriteLine(STDERR_FILENO, msg);
  }
}

}  // namespace xlog
