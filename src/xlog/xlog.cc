#include "xlog/xlog.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "xlog/line_writer.h"
#include "xlog/stack_trace.h"

namespace xlog {
namespace detail {

std::atomic<Level> level{kDebug};

namespace {

const char* LevelName(Level lvl) {
  switch (lvl) {
    case kDebug: return "DEBUG";
    case kInfo: return "INFO";
    case kWarn: return "WARN";
    case kError: return "ERROR";
    case kDPanic: return "DPANIC";
    case kPanic: return "PANIC";
    case kFatal: return "FATAL";
    default: return lvl < kDebug ? "DEBUG" : "FATAL";
  }
}

}  // namespace

// "2021-03-02 09:05:03.007": local time, exactly 23 characters.
void AppendTime(std::string& out, const struct timespec& ts) {
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
  out.append(buf, n);
}

namespace {

// The directory that holds the file, "/", the file name, ":" and the line.
void AppendCaller(std::string& out, const std::source_location& where) {
  std::string_view path = where.file_name();
  size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    path = path.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  out.append(path);
  out.push_back(':');
  utils::AppendUint(out, where.line());
}

// The line, with the stack from the frame of `caller_pc` when the level asks
// for one.
std::string MakeLine(Level lvl, const std::source_location& where, std::string_view message,
                     uintptr_t caller_pc) {
  std::string line;
  line.reserve(64 + message.size());
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  AppendTime(line, now);
  line.push_back('\t');
  line.append(LevelName(lvl));
  line.push_back('\t');
  AppendCaller(line, where);
  line.push_back('\t');
  line.append(message);
  if (lvl >= kError) AppendStack(line, caller_pc);
  line.push_back('\n');
  return line;
}

void WriteFrom(Level lvl, const std::source_location& where, std::string_view message, uintptr_t caller_pc) {
  WriteLine(STDERR_FILENO, MakeLine(lvl, where, message, caller_pc));
}

// Where the calling entry point returns to: a pc in the frame of the code that
// called the log (with the log's always-inlined operation inside it).
#define XLOG_CALLER_PC() reinterpret_cast<uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0)))

}  // namespace

// The entry points are never inlined, so that their return address is the
// caller's pc whatever the optimiser does with the rest of the log.
[[gnu::noinline]] void Write(Level lvl, const std::source_location& where, std::string_view message) {
  WriteFrom(lvl, where, message, XLOG_CALLER_PC());
}

[[gnu::noinline]] void EndWithPanic(const std::source_location& where, std::string_view message) {
  if (Enabled(kPanic)) WriteFrom(kPanic, where, message, XLOG_CALLER_PC());
  std::string report = "panic: ";
  report.append(message);
  report.append("\n");
  WriteLine(STDERR_FILENO, report);
  _exit(2);
}

[[gnu::noinline]] void EndWithFatal(const std::source_location& where, std::string_view message) {
  if (Enabled(kFatal)) WriteFrom(kFatal, where, message, XLOG_CALLER_PC());
  _exit(1);
}

}  // namespace detail

void SetLevel(Level lvl) { detail::level.store(lvl, std::memory_order_relaxed); }

}  // namespace xlog
