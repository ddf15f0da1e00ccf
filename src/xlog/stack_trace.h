#pragma once

#include <cstdint>
#include <string>

namespace xlog::detail {

// Appends the calling thread's stack to `out`, from the frame that
// `caller_pc` (a return address) lies in outward: for each frame a line feed,
// the function's full name, a line feed, a TAB and path:line.
//
// The frames are found by address, not by name, so that inlining cannot
// change what is left out: every frame inside `caller_pc` is the log's own
// (its entry point takes `caller_pc` as its own return address), and at
// `caller_pc` itself the innermost inlined frame is the log's always-inlined
// operation (Errorf and the like), which is left out too. The thread's
// outermost frame (clone3, _start) and the unwinder's end marker are left
// out.
void AppendStack(std::string& out, uintptr_t caller_pc);

}  // namespace xlog::detail
