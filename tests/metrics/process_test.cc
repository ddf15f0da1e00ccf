// The process metrics' reading of /proc: a command name that holds blanks
// and parentheses must not shift the fields, a line that is cut short or
// holds no numbers gives nothing, and the running process reads.

#include "metrics/process.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>

namespace {

using metrics::ParseProcStat;
using metrics::ProcStat;

// Fields 3 to 52 of proc(5) after the name, with utime 14, stime 15,
// starttime 22, vsize 23 and rss 24 set.
std::string StatLine(const std::string& comm) {
  std::string s = "4242 (" + comm + ") S";
  for (int field = 4; field <= 52; ++field) {
    int64_t v = field == 14 ? 250 : field == 15 ? 50 : field == 22 ? 123456 : field == 23 ? 987654321 : field == 24 ? 2048 : field;
    s += " " + std::to_string(v);
  }
  return s + "\n";
}

TEST(ProcStatTest, FieldsAreCountedFromTheLastParenthesis) {
  const ProcStat want{250, 50, 123456, 987654321, 2048};
  for (const char* comm : {"promotion-consu", "a b c", "x) S 1 2 (y", "))", ""}) {
    EXPECT_EQ(ParseProcStat(StatLine(comm)), want) << comm;
  }
  struct Case {
    const char* name;
    std::string line;
  };
  const Case bad[] = {
      {"empty", ""},
      {"no parenthesis", "4242 promotion S 1 2 3"},
      {"cut short", StatLine("p").substr(0, 40)},
      {"not numbers", "1 (p) S a b c d e f g h i j k l m n o p q r s t u v w x y z"},
      {"negative", "1 (p) S 1 1 1 1 1 1 1 1 1 1 -5 1 1 1 1 1 1 1 1 1 1 1 1"},
  };
  for (const Case& c : bad) EXPECT_FALSE(ParseProcStat(c.line).has_value()) << c.name;
}

TEST(ProcStatTest, TheRunningProcess) {
  std::map<std::string, double> got;
  for (const auto& f : metrics::ProcessFamilies()) {
    ASSERT_EQ(f.metric.size(), 1u) << f.name;
    got[f.name] = f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value : f.metric[0].gauge.value;
  }
  for (const char* name : {"process_cpu_seconds_total", "process_virtual_memory_bytes", "process_resident_memory_bytes",
                           "process_start_time_seconds", "process_open_fds", "process_max_fds"}) {
    ASSERT_TRUE(got.contains(name)) << name;
    EXPECT_GE(got[name], 0) << name;
  }
  EXPECT_GE(got["process_virtual_memory_bytes"], got["process_resident_memory_bytes"]);
  EXPECT_LE(got["process_open_fds"], got["process_max_fds"]);
  // Started within the last day (this test's process) and not in the future.
  EXPECT_GT(got["process_start_time_seconds"], static_cast<double>(time(nullptr)) - 86400);
  EXPECT_LE(got["process_start_time_seconds"], static_cast<double>(time(nullptr)) + 1);
}

}  // namespace
