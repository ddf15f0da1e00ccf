/*
 * Checks the logger's text output, its level filter, its stack traces and the way a panic ends the
 * process. Most tests run log calls inside CaptureFd on descriptor 2, then split the returned text
 * into lines or match it against a pattern. The trace tests also go through TraceFrames, which
 * pairs a function line with its location line. Panics end the process, so they run as death tests
 * in a child process. The log level is shared by the whole process, so a test that changes it
 * relies on the fixture to put it back.
 */
#include "xlog/xlog.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "capture.h"

namespace {

class XlogTest : public ::testing::Test {
 protected:
  // The level outlives a test, so it returns to kDebug here; otherwise a test that raised it would
  // silence the ones after it.
  void TearDown() override { xlog::SetLevel(xlog::kDebug); }
};

// Splits captured output into lines without their newlines: "a\nb\n" gives "a" and "b", with no
// empty entry at the end. The text must end with a newline, because the next start is computed
// from the one just found.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Counts how often it is rendered, to prove that a line below the level is
// never formatted.
struct Probe {
  // Static, so the count covers every copy of a Probe made on the way to the formatter, and a
  // const method can raise it. Tests reset it before counting.
  static inline int renders = 0;
  auto FieldValues() const {
    ++renders;
    return std::tuple<int>(7);
  }
};

TEST_F(XlogTest, LineFormatAndCaller) {
  int line = 0;
  std::string out = CaptureFd(2, [&] {
    // The log call sits one line below, so its line number is this one plus 1; keep the two lines
    // adjacent.
    line = __LINE__ + 1;
    xlog::Infof("hello %s %d", "world", -1);
  });
  std::regex re(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\tINFO\txlog/xlog_test\.cc:(\d+)\thello world -1\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, re)) << out;
  // A date of 10 characters, a space and a time of 12 with its milliseconds make 23.
  EXPECT_EQ(m[1].length(), 23);
  EXPECT_EQ(std::stoi(m[2]), line);
}

TEST_F(XlogTest, TimeFieldIsLocalTimeWithMilliseconds) {
  // AppendTime writes local time while timegm below reads the fields as UTC. Setting the zone to
  // UTC makes both agree wherever the test runs.
  setenv("TZ", "UTC", 1);
  tzset();
  struct tm tm = {};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 2;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  // 7 ms plus 999 ns: the fraction must print as .007, with the leading zeros kept and the
  // nanoseconds dropped.
  struct timespec ts = {timegm(&tm), 7 * 1000000 + 999};
  std::string out;
  xlog::detail::AppendTime(out, ts);
  EXPECT_EQ(out, "2021-03-02 09:05:03.007");
}

// With no arguments the text is not treated as a format, so "%s" comes out as it stands instead of
// as a missing argument.
TEST_F(XlogTest, TemplateWithoutArgumentsIsLoggedUnchanged) {
  std::string out = CaptureFd(2, [] { xlog::Infof("100%s done"); });
  EXPECT_NE(out.find("\t100%s done\n"), std::string::npos) << out;
}

TEST_F(XlogTest, LevelNames) {
  std::string out = CaptureFd(2, [] {
    xlog::Debugf("d");
    xlog::Warnf("w");
  });
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find("\tDEBUG\t"), std::string::npos);
  EXPECT_NE(lines[1].find("\tWARN\t"), std::string::npos);
}

// Kept out of line so that the function has a frame of its own, whose name the trace test can look
// for.
__attribute__((noinline)) void LogAnErrorFromHere() { xlog::Errorf("failed: %s", utils::Status::Error("disk full")); }

TEST_F(XlogTest, ErrorLinesCarryAStackTraceInfoLinesDoNot) {
  std::string out = CaptureFd(2, [] {
    LogAnErrorFromHere();
    xlog::Infof("after");
  });
  auto lines = Lines(out);
  // One error line, at least one frame of two lines, and the Info line make 4.
  ASSERT_GE(lines.size(), 4u) << out;
  EXPECT_NE(lines[0].find("\tERROR\txlog/xlog_test.cc:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\tfailed: disk full"), std::string::npos);
  // Two lines per frame: function, then TAB path:line. The caller's function
  // is among the frames, and the Info line comes only after the trace.
  bool found_caller = false;
  size_t i = 1;
  for (; i + 1 < lines.size() && lines[i].find("\tINFO\t") == std::string::npos; i += 2) {
    EXPECT_NE(lines[i][0], '\t') << lines[i];
    EXPECT_EQ(lines[i + 1][0], '\t') << lines[i + 1];
    EXPECT_NE(lines[i + 1].rfind(':'), std::string::npos);
    if (lines[i].find("LogAnErrorFromHere") != std::string::npos) {
      found_caller = true;
      EXPECT_NE(lines[i + 1].find("xlog_test.cc:"), std::string::npos) << lines[i + 1];
    }
  }
  EXPECT_TRUE(found_caller) << out;
  // The loop stopped at the Info line, not at the end of the output; only then is it valid to
  // index it below.
  ASSERT_LT(i, lines.size());
  EXPECT_NE(lines[i].find("\tINFO\t"), std::string::npos);
  EXPECT_EQ(i + 1, lines.size()) << "no trace after an Info line";
}

// The frames of the trace after the first line of `out`, as (function,
// "\tpath:line") pairs, up to the next log line.
std::vector<std::pair<std::string, std::string>> TraceFrames(const std::string& out) {
  auto lines = Lines(out);
  std::vector<std::pair<std::string, std::string>> frames;
  // Starts at 1 to skip the log line itself and steps by 2, one frame at a time. The bound i + 1
  // drops a last line that has no partner.
  for (size_t i = 1; i + 1 < lines.size() && lines[i].find("\tINFO\t") == std::string::npos; i += 2) {
    frames.emplace_back(lines[i], lines[i + 1]);
  }
  return frames;
}

// Filled in by the functions below when they run, so the expected line numbers follow the source
// as it is edited.
int error_line = 0;
int struct_error_line = 0;
__attribute__((noinline)) void LogErrorfHere() {
  error_line = __LINE__ + 1;
  xlog::Errorf("failed: %s", "here");
  asm volatile("" ::: "memory");  // not a tail position: this frame stays on the stack
}
__attribute__((noinline)) void LogErrorHere() {
  struct_error_line = __LINE__ + 1;
  xlog::Error("failed", 2);
  asm volatile("" ::: "memory");
}

// Each trace starts at the frame of the function that called the log, at the
// line of the call, in whatever build; none of the log's own frames (its
// inlined operation, the line builder, the stack capture) is there.
TEST_F(XlogTest, TraceStartsAtTheCallerOfTheOperation) {
  struct Case {
    void (*log)();
    const char* function;
    // A pointer, because the number is still 0 when the table is built and is set only when the
    // log function runs.
    const int* line;
  };
  const Case cases[] = {{LogErrorfHere, "LogErrorfHere", &error_line},
                        {LogErrorHere, "LogErrorHere", &struct_error_line}};
  for (const Case& c : cases) {
    std::string out = CaptureFd(2, [&] { c.log(); });
    auto frames = TraceFrames(out);
    ASSERT_GE(frames.size(), 2u) << out;
    EXPECT_TRUE(frames[0].first.starts_with(c.function)) << out;
    EXPECT_TRUE(frames[0].second.ends_with("/xlog_test.cc:" + std::to_string(*c.line))) << out;
    for (const auto& [function, where] : frames) {
      EXPECT_EQ(function.find("xlog::"), std::string::npos) << out;
      EXPECT_EQ(function.find("MakeLine"), std::string::npos) << out;
      EXPECT_EQ(where.find("/src/xlog/"), std::string::npos) << out;
    }
  }
}

// The barrier after the call keeps this frame on the stack too, so the trace test can find
// ThreadBody by name.
__attribute__((noinline)) void* ThreadBody(void*) {
  LogErrorfHere();
  asm volatile("" ::: "memory");
  return nullptr;
}

// A thread's trace ends with the frame that started it (start_thread), not
// with the thread's outermost frame (clone3) or the unwinder's end marker.
TEST_F(XlogTest, TraceLeavesTheThreadsOutermostFrameOut) {
  std::string out = CaptureFd(2, [] {
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, ThreadBody, nullptr), 0);
    pthread_join(t, nullptr);
  });
  auto frames = TraceFrames(out);
  size_t body = 0;
  while (body < frames.size() && !frames[body].first.starts_with("ThreadBody")) ++body;
  ASSERT_LT(body, frames.size()) << out;
  EXPECT_TRUE(frames[0].first.starts_with("LogErrorfHere")) << out;
  // Only start_thread after the thread's function; a sanitizer's runtime
  // (ThreadSanitizer's thread start) may stand between them.
  ASSERT_GT(frames.size(), body + 1) << out;
  EXPECT_TRUE(frames.back().first.starts_with("start_thread")) << out;
  // Looks at the frames strictly between ThreadBody and the last one. With LogErrorfHere,
  // ThreadBody, start_thread, body is 1 and the loop does not run.
  for (size_t i = body + 1; i + 1 < frames.size(); ++i) {
    EXPECT_NE(frames[i].second.find("/libsanitizer/"), std::string::npos)
        << "only start_thread after the thread's function\n" << out;
  }
  for (const auto& f : frames) EXPECT_EQ(f.first.find("clone"), std::string::npos) << out;
}

__attribute__((noinline)) void PanicHere() {
  xlog::Panicf("boom %d", 3);
}

// The pattern puts PanicHere directly after the log line, so a frame of the logger in between
// would fail the match.
TEST(XlogDeathTest, PanicTraceStartsAtTheCaller) {
  EXPECT_EXIT(PanicHere(), ::testing::ExitedWithCode(2),
              "\tPANIC\t[^\n]*\tboom 3\nPanicHere[^\n]*\n\t[^\n]*xlog_test\\.cc:[0-9]+\n"
              ".*panic: boom 3\n");
}

TEST_F(XlogTest, BelowTheLevelWritesAndFormatsNothing) {
  xlog::SetLevel(xlog::kInfo);
  Probe::renders = 0;
  std::string out = CaptureFd(2, [] { xlog::Debugf("probe %v", Probe{}); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(Probe::renders, 0);
  out = CaptureFd(2, [] { xlog::Infof("probe %v", Probe{}); });
  // The same call at an enabled level renders the argument exactly once, which shows that the zero
  // above came from the level check and not from a Probe that is never counted.
  EXPECT_EQ(Probe::renders, 1);
  EXPECT_NE(out.find("probe {7}"), std::string::npos);
}

TEST_F(XlogTest, LevelChangeReachesOtherThreads) {
  std::string out = CaptureFd(2, [] {
    // Joined before the second thread starts, so the new level is surely set when that thread
    // logs.
    std::thread([] { xlog::SetLevel(2); }).join();
    std::thread([] {
      xlog::Infof("hidden");
      xlog::Info("hidden too");
    }).join();
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(xlog::GetLevel(), 2);
}

// Levels are stored as given, not clamped: -5 lets Debug through and 6 hides even Error.
TEST_F(XlogTest, LevelsOutsideTheTableAreKept) {
  xlog::SetLevel(-5);
  EXPECT_EQ(xlog::GetLevel(), -5);
  EXPECT_NE(CaptureFd(2, [] { xlog::Debugf("x"); }), "");
  xlog::SetLevel(6);
  EXPECT_EQ(CaptureFd(2, [] { xlog::Errorf("x"); }), "");
}

TEST_F(XlogTest, InfoAndErrorJoinArguments) {
  std::string out = CaptureFd(2, [] {
    xlog::Info("service stop");
    xlog::Info(1, 2, "a", 3, "b", "c");
    xlog::Info(utils::Status::Error("oops"));
  });
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_TRUE(lines[0].ends_with("\tservice stop"));
  // A space goes between two neighbours only when neither is a string: 1 and 2 get one, while "a",
  // 3, "b" and "c" are joined directly.
  EXPECT_TRUE(lines[1].ends_with("\t1 2a3bc")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("\toops")) << lines[2];
}

TEST_F(XlogTest, ConcurrentLinesNeverInterleave) {
  std::string out = CaptureFd(2, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        // The 300-character tail makes lines long enough for a write split in pieces to show up as
        // a broken line.
        for (int i = 0; i < 200; ++i) xlog::Infof("thread %d line %d %s", t, i, std::string(300, 'x'));
      });
    }
    for (auto& th : threads) th.join();
  });
  auto lines = Lines(out);
  // 8 threads times 200 lines. The count catches lost or split lines, the pattern below catches
  // mixed ones.
  ASSERT_EQ(lines.size(), 1600u);
  std::regex re(R"(^[0-9: .-]{23}\tINFO\txlog/xlog_test\.cc:\d+\tthread \d line \d+ x{300}$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, re)) << l;
}

// Resident set size in KiB.
long RssKiB() {
  FILE* f = fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f) {
    // The second field of statm is the resident size in pages; with 4096-byte pages each counts as
    // 4 KiB. A failed read gives 0.
    if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    fclose(f);
  }
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST_F(XlogTest, ErrorsFromManyThreadsShareOneSymbolizer) {
  // The debug information behind the traces is loaded once for the process,
  // not once per thread that logs an error.
  CaptureFd(2, [] { xlog::Errorf("warm up"); });
  // Taken after the warm-up error, so the first load of the debug information is not counted as
  // growth.
  long before = RssKiB();
  CaptureFd(2, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 24; ++t) threads.emplace_back([] { xlog::Errorf("from a worker"); });
    for (auto& th : threads) th.join();
  });
  long grown = RssKiB() - before;
  // 64 MiB for all 24 threads together, under 3 MiB for each.
  EXPECT_LT(grown, 64 * 1024) << "resident memory grew by " << grown << " KiB";
}

TEST_F(XlogTest, PanicEndsTheProcessAndRepeatsTheMessage) {
  EXPECT_EXIT(xlog::Panicf("cannot load config: %s", "timeout"), ::testing::ExitedWithCode(2),
              "\tPANIC\txlog/xlog_test\\.cc:[0-9]+\tcannot load config: timeout\n(.|\n)*panic: cannot load config: timeout");
}

// Level 5 hides the panic's log line and trace. The pattern is anchored at both ends, so the
// closing "panic:" line must be all that reaches stderr. The level changes only in the child
// process.
TEST_F(XlogTest, PanicAboveTheLevelStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        xlog::SetLevel(5);
        xlog::Panicf("quiet %d", 1);
      },
      ::testing::ExitedWithCode(2), "^panic: quiet 1\n$");
}

}  // namespace
