#pragma once

// What the benchmarks read about the machine and about CPU time: the load
// average, the machine's busy time, and CPU time of threads and processes,
// so that every figure can be printed next to how busy the machine was and
// what it cost.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// "/proc/loadavg": the 1, 5 and 15 minute load averages.
struct Load {
  double m1 = 0, m5 = 0, m15 = 0;
  std::string Text() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", m1, m5, m15);
    return buf;
  }
};

inline Load LoadAverage() {
  Load l;
  std::ifstream in("/proc/loadavg");
  in >> l.m1 >> l.m5 >> l.m15;
  return l;
}

// Seconds of CPU the whole machine spent busy (everything but idle and
// iowait, over all cores) since boot, from the first line of /proc/stat.
inline double MachineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  std::vector<long long> v;
  long long x;
  for (int i = 0; i < 10 && in >> x; ++i) v.push_back(x);
  if (v.size() < 5) return 0;
  long long total = 0;
  for (size_t i = 0; i < v.size() && i < 8; ++i) total += v[i];  // guest time is inside user time
  long long idle = v[3] + v[4];
  return static_cast<double>(total - idle) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process, every thread it had included.
inline double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds of the calling thread.
inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds in user and in kernel mode.
struct UserSystem {
  double user = 0, system = 0;
};

// The user and system times of a /proc/.../stat file (a process's or a
// thread's), zero when it is gone. Clock-tick resolution (usually 10 ms).
inline UserSystem StatUserSystem(const std::string& path) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  // Fields after the name (which may hold blanks and parentheses) start at 3
  // (state); utime and stime are 14 and 15.
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

// CPU seconds of another process (user + system of all its threads), 0 when
// it is gone. Clock-tick resolution (usually 10 ms).
inline double OtherProcessCpuSeconds(pid_t pid) {
  const UserSystem t = StatUserSystem("/proc/" + std::to_string(pid) + "/stat");
  return t.user + t.system;
}

// The ids of the threads of process `pid` now (0: this process).
inline std::set<pid_t> ThreadIds(pid_t pid = 0) {
  std::set<pid_t> out;
  const std::string dir = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atol(e->d_name)));
    }
    closedir(d);
  }
  return out;
}

// CPU seconds of one thread of this process (nanosecond resolution from
// schedstat), 0 when it has ended.
inline double TaskCpuSeconds(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  long long ns = 0;
  if (!(in >> ns)) return 0;
  return static_cast<double>(ns) / 1e9;
}

inline double TasksCpuSeconds(const std::set<pid_t>& tids) {
  double s = 0;
  for (pid_t t : tids) s += TaskCpuSeconds(t);
  return s;
}

// The name of one thread of this process (empty when it has ended).
inline std::string TaskName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// CPU seconds of threads of this process in user and in kernel mode (the
// kernel's split of their run time, at its tick's resolution).
inline UserSystem TasksUserSystem(const std::set<pid_t>& tids) {
  UserSystem out;
  for (pid_t t : tids) {
    const UserSystem one = StatUserSystem("/proc/self/task/" + std::to_string(t) + "/stat");
    out.user += one.user;
    out.system += one.system;
  }
  return out;
}

// The same for the calling thread.
inline UserSystem ThreadUserSystem() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(r.ru_utime), seconds(r.ru_stime)};
}

// Median and range of a set of figures.
struct Spread {
  double median = 0, min = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

}  // namespace bench
