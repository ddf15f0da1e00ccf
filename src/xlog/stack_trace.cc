#include "xlog/stack_trace.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "utils/format.h"

namespace xlog::detail {
namespace {

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

void IgnoreError(void*, const char*, int) {}

// One symbolizer for the whole process. The debug information it loads is
// tens of megabytes; a state per thread (what Boost.Stacktrace's libbacktrace
// backend keeps) multiplies that by every worker thread that ever logs an
// error.
backtrace_state* SharedState() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

std::mutex& SymbolizerLock() {
  static std::mutex mu;
  return mu;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return name;
  std::string out(plain);
  std::free(plain);
  return out;
}

int CollectFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<Frame>*>(data);
  frames->push_back(Frame{Demangle(function), file ? file : "??", line});
  return 0;
}

}  // namespace

void AppendStack(std::string& out) {
  std::vector<Frame> frames;
  {
    std::lock_guard<std::mutex> guard(SymbolizerLock());
    backtrace_state* state = SharedState();
    if (state == nullptr) return;
    backtrace_full(state, 0, CollectFrame, IgnoreError, &frames);
  }
  std::vector<const Frame*> kept;
  for (const Frame& f : frames) {
    if (f.function.find("xlog::detail::") != std::string::npos) continue;
    kept.push_back(&f);
  }
  if (!kept.empty()) kept.pop_back();
  for (const Frame* f : kept) {
    out.push_back('\n');
    out.append(f->function);
    out.append("\n\t");
    out.append(f->file);
    out.push_back(':');
    utils::AppendInt(out, f->line);
  }
}

}  // namespace xlog::detail
