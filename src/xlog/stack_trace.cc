#include "xlog/stack_trace.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <vector>

#include "utils/format.h"
#include "utils/mutex.h"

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

utils::Mutex& SymbolizerLock() {
  static utils::Mutex mu;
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

int CollectPc(void* data, uintptr_t pc) {
  static_cast<std::vector<uintptr_t>*>(data)->push_back(pc);
  return 0;
}

// The unwinder ends a thread's stack with a pc of 0 or all ones.
bool IsEndMarker(uintptr_t pc) { return pc == 0 || pc == ~uintptr_t{0}; }

}  // namespace

void AppendStack(std::string& out, uintptr_t caller_pc) {
  std::vector<uintptr_t> pcs;
  std::vector<std::vector<Frame>> frames;
  {
    utils::MutexLock guard(SymbolizerLock());
    backtrace_state* state = SharedState();
    if (state == nullptr) return;
    backtrace_simple(state, 0, CollectPc, IgnoreError, &pcs);
    // The unwinder gives the address of each call instruction (a return
    // address less one); the caller's frame is the one of caller_pc.
    size_t first = 0;
    while (first < pcs.size() && pcs[first] != caller_pc - 1 && pcs[first] != caller_pc) ++first;
    if (first == pcs.size()) first = 0;  // not found: nothing is left out
    size_t end = pcs.size();
    while (end > first && IsEndMarker(pcs[end - 1])) --end;
    if (end > first + 1) --end;  // the thread's outermost frame
    for (size_t i = first; i < end; ++i) {
      std::vector<Frame> at;
      backtrace_pcinfo(state, pcs[i], CollectFrame, IgnoreError, &at);
      // At the caller's pc, the innermost of the inlined frames is the log's
      // own operation.
      if (i == first && first > 0 && at.size() > 1) at.erase(at.begin());
      frames.push_back(std::move(at));
    }
  }
  for (const auto& at : frames) {
    for (const Frame& f : at) {
      out.push_back('\n');
      out.append(f.function);
      out.append("\n\t");
      out.append(f.file);
      out.push_back(':');
      utils::AppendInt(out, f.line);
    }
  }
}

}  // namespace xlog::detail
