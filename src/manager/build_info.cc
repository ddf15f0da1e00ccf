/*
 * Builds the banner by appending to one string, with no trailing newline.
 */
#include "manager/build_info.h"

namespace manager {

std::string GetBuildInfo() {
  std::string out = "commit: ";
  out.append(GITHASH).append(", build time: ").append(BUILDTIME).append(", toolchain: ").append(TOOLCHAIN);
  return out;
}

}  // namespace manager
