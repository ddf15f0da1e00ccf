#pragma once

// The process metrics under the names every Prometheus client library uses
// (process_cpu_seconds_total, process_resident_memory_bytes, ...), read from
// /proc at each scrape.

#include <prometheus/metric_family.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace metrics {

// What /proc/self/stat tells, in its own units.
struct ProcStat {
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  uint64_t start_ticks = 0;  // after boot
  uint64_t vsize_bytes = 0;
  uint64_t rss_pages = 0;

  friend bool operator==(const ProcStat&, const ProcStat&) = default;
};

// The fields of a /proc/<pid>/stat line. The command name (field 2) is in
// parentheses and may itself hold blanks and parentheses: the fields are
// counted from the last ')'. Nothing when the line does not read.
std::optional<ProcStat> ParseProcStat(std::string_view line);

// The families of this process; a figure that cannot be read is left out.
// Only /proc/self is read (the unit's ProcSubset=pid hides the rest): the
// start time comes from the process's start after boot and the boot-time
// clock.
std::vector<prometheus::MetricFamily> ProcessFamilies();

}  // namespace metrics
