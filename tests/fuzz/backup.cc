// The local backup file as the configuration client reads it when the
// configuration centre cannot be reached: the file's bytes into the namespace
// cache, then decoded into the service's configuration record as at start-up.
// The bytes sit in an anonymous memory file, opened by its /proc path, so the
// reader's own file handling runs as well.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cfg/config.h"
#include "cfg/dump.h"
#include "tesmar/cache.h"
#include "tesmar/decode.h"

namespace {

int MemoryFile() {
  static int fd = [] {
    int f = ::memfd_create("backup", MFD_CLOEXEC);
    if (f < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    return f;
  }();
  return fd;
}

bool Store(const uint8_t* data, size_t size) {
  int fd = MemoryFile();
  if (::ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!Store(data, size)) std::abort();
  static const std::string path = "/proc/self/fd/" + std::to_string(MemoryFile());
  tesmar::namespaceCache caches;
  if (!caches.load(path).ok()) return 0;
  cfg::Config record;
  utils::Status st = tesmar::decode(caches, utils::RecordSlot(record), /*one_namespace_mode=*/true, "yaml");
  (void)st.message();
  (void)cfg::DumpOneLine(record);
  return 0;
}
