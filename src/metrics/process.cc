/*
 * Reads the running process's CPU time, memory, start time and descriptor figures from /proc/self
 * and system calls and returns them as Prometheus families. ProcessFamilies does the collecting:
 * ReadSmall fetches the stat line, ParseProcStat picks out the numbers in kernel units, and One
 * wraps each figure as a family with a single unlabelled sample. Nothing is kept between calls,
 * and a source that fails only costs the families built from it.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <string>

namespace metrics {

namespace {

// A file of /proc, at most `limit` bytes of it.
std::string ReadSmall(const char* path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string out(limit, '\0');
  // A file shorter than the limit sets the stream's fail bit, which is expected here; gcount still
  // tells how many bytes came, and the string is cut to that.
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

bool ToU64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  // The whole text must be digits: from_chars takes no sign or leading blank for an unsigned
  // target, and the end check refuses leftovers such as "12x".
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

prometheus::MetricFamily One(const char* name, const char* help, prometheus::MetricType type, double v) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  f.metric.push_back(m);
  return f;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view line) {
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Fields from the third on (state), split at blanks.
  std::vector<std::string_view> f;
  size_t i = close + 1;
  while (i < line.size() && f.size() < 64) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\n')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\n') ++i;
    if (i > start) f.push_back(line.substr(start, i - start));
  }
  // Field n of proc(5) is f[n - 3].
  ProcStat s;
  // Field 24 is the highest one read and sits at f[21], hence at least 22 entries; a single
  // unreadable number drops the whole line.
  if (f.size() < 22 || !ToU64(f[14 - 3], &s.utime_ticks) || !ToU64(f[15 - 3], &s.stime_ticks) ||
      !ToU64(f[22 - 3], &s.start_ticks) || !ToU64(f[23 - 3], &s.vsize_bytes) || !ToU64(f[24 - 3], &s.rss_pages)) {
    return std::nullopt;
  }
  return s;
}

std::vector<prometheus::MetricFamily> ProcessFamilies() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (auto s = ParseProcStat(ReadSmall("/proc/self/stat", 4096)); s && ticks > 0 && page > 0) {
    const double hz = static_cast<double>(ticks);
    out.push_back(One("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                      MetricType::Counter, static_cast<double>(s->utime_ticks + s->stime_ticks) / hz));
    out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                      static_cast<double>(s->vsize_bytes)));
    out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                      static_cast<double>(s->rss_pages) * static_cast<double>(page)));
    // The start is given in ticks after boot: now less the time since then.
    timespec real{};
    timespec boot{};
    // With 100 ticks a second, a start at tick 30000 is 300 s after boot; at 5000 s of uptime the
    // process began 4700 s ago.
    if (clock_gettime(CLOCK_REALTIME, &real) == 0 && clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
      auto secs = [](const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; };
      out.push_back(One("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                        MetricType::Gauge,
                        secs(real) - (secs(boot) - static_cast<double>(s->start_ticks) / hz)));
    }
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    double n = 0;
    while (dirent* e = readdir(d)) {
      // Skips "." and ".."; the rest are numbered descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    out.push_back(One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, n - 1));  // the DIR's own
  }
  rlimit lim{};
  // The soft limit; an unlimited one has no number to show, so the family is left out.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                      static_cast<double>(lim.rlim_cur)));
  }
  return out;
}

}  // namespace metrics
