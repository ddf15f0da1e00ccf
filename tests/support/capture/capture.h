#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Runs f with the given descriptor sent to a temporary file; gives what was written.
template <class F>
std::string CaptureFd(int target, F f) {
  char path[] = "/tmp/pc_capture_XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(target);
  dup2(fd, target);
  f();
  dup2(saved, target);
  close(saved);
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  close(fd);
  unlink(path);
  return out;
}
