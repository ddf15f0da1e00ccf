#pragma once

#include <string_view>

namespace xlog {

// Writes one whole line with a single write(2) under the output's lock, so
// lines of different threads never interleave. A failed write is reported on
// standard error; the caller goes on.
void WriteLine(int fd, std::string_view line);

}  // namespace xlog
