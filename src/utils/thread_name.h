#pragma once

// Names the calling thread as top -H, ps -L, perf and /proc/PID/task/*/comm
// show it, so that an operator (and a profile) can tell the process's
// threads apart. Linux keeps at most 15 characters; the rest is cut.

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace utils {

inline void NameThisThread(std::string_view name) {
  char buf[16];
  const size_t n = std::min(name.size(), sizeof buf - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace utils
