#pragma once

#include <string>

namespace manager {

// Stamps written into the program when it is built.
extern const char* const GITHASH;    // 8 hex digits, or "unknown" outside a git checkout
extern const char* const BUILDTIME;  // YYYYMMDD.HHMMSS
extern const char* const TOOLCHAIN;  // compiler, version and target

// The banner: the three stamps, each after its label.
std::string GetBuildInfo();

}  // namespace manager
