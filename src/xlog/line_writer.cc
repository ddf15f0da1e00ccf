/*
 * Writes log lines to a descriptor, holding that output's mutex until the bytes are out or a write
 * fails.
 */
#include "xlog/line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "utils/mutex.h"

namespace xlog {
namespace {
// Descriptors other than the two standard streams share one lock.
utils::Mutex& LockFor(int fd) {
  static utils::Mutex out_lock, err_lock, other_lock;
  return fd == STDOUT_FILENO ? out_lock : fd == STDERR_FILENO ? err_lock : other_lock;
}
}  // namespace

void WriteLine(int fd, std::string_view line) {
  int failure = 0;
  {
    utils::MutexLock guard(LockFor(fd));
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      // After a short write the next pass sends the rest.
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // A failure on standard error itself is dropped, since reporting it there could recurse.
  if (failure != 0 && fd != STDERR_FILENO) {
    std::string msg = "log write error: ";
    msg.append(std::strerror(failure));
    msg.push_back('\n');
    WriteLine(STDERR_FILENO, msg);
  }
}

}  // namespace xlog
