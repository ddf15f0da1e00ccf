#include "manager/build_info.h"

namespace manager {
std::string GetBuildInfo() { return "stub"; }
}
