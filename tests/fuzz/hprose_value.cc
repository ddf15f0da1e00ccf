// One Hprose value filling the whole input, as the reader reads the values
// inside replies (references, classes and objects, dates, GUIDs, big
// integers), then rendered, converted and written again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hprose/reader.h"
#include "hprose/writer.h"
#include "fuzz_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto v = hprose::Decode(bytes);
  if (v.ok()) fuzz::UseValue(*v);

  // Values one after another in one scope, as the arguments of a call.
  hprose::Reader reader(bytes);
  for (int i = 0; i < 64 && !reader.AtEnd(); ++i) {
    auto next = reader.Read();
    if (!next.ok()) break;
    fuzz::UseValue(*next);
  }
  return 0;
}
