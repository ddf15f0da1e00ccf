#pragma once

#include <string>

namespace manager {

// Stamps written into the program when it is built.
extern const char* const GITHASH;    // 8 hex digits, or "unknown" outside a git checkout
extern const char* const BUILDTIME;  // YYYYMMDD.HHMMSS
extern const char* const TOOLCHAIN;  // compiler, version and target
// The same build time in ISO 8601, UTC ("2027-01-04T01:51:28Z").
extern const char* const BUILDTIME_ISO;
// `git describe --tags --always --dirty` of the checkout, or the project's
// version when built outside one.
extern const char* const VERSION;

// The banner: the three stamps, each after its label.
std::string GetBuildInfo();

}  // namespace manager
