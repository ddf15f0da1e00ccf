#pragma once

#include <string>

namespace xlog::detail {

// Appends the calling thread's stack to `out`: for each frame a line feed, the
// function's full name, a line feed, a TAB and path:line. The log's own frames
// and the outermost frame of the thread are left out.
void AppendStack(std::string& out);

}  // namespace xlog::detail
