// The replies of the account service as the client decodes them: a whole
// reply (results, errors, function lists), the single-call shortcut, and the
// requests a server would read. Decoded values are rendered and converted
// the way callers use them, so that a value the reader builds badly shows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "hprose/rpc_codec.h"
#include "fuzz_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto reply = hprose::DecodeReply(bytes);
  if (reply.ok()) {
    for (const auto& r : reply->results) {
      fuzz::UseValue(r.value);
      if (r.args) fuzz::UseList(*r.args);
    }
    if (reply->functions) fuzz::UseList(*reply->functions);
    // What was read must be writable again.
    (void)hprose::EncodeReply(*reply);
  }

  std::optional<hprose::List> ref_args;
  auto single = hprose::DecodeSingleReply(bytes, &ref_args);
  if (single.ok()) fuzz::UseValue(*single);

  auto request = hprose::DecodeRequest(bytes);
  if (request.ok()) {
    for (const auto& c : request->calls) fuzz::UseList(c.args);
  }
  return 0;
}
