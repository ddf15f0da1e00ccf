#include <cstdio>

#include "manager/build_info.h"

int main() {
  std::printf("%s\n", manager::GetBuildInfo().c_str());
  return 0;
}
