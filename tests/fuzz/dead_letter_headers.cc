// A consumed message's headers merged into its dead-letter copy, and the
// copy fitted to a producer limit: the message's own headers (dlt.* ones
// left out) then the writer's, and the copy whole, cut or a record.
//
// Input: two bytes of limit (in KiB, from 1), one byte of flags (bit 0: a
// null key, bit 1: a null value, bit 2: a record asked for), then records
// of a byte of length and that many bytes: the key, the value, then header
// names and values in turn.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "kafka/dead_letter.h"

namespace {

std::string_view Take(std::string_view& in) {
  if (in.empty()) return {};
  const size_t n = std::min<size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
  std::string_view out = in.substr(1, n);
  in.remove_prefix(1 + n);
  return out;
}

utils::Bytes Bytes(std::string_view s) { return utils::Bytes(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t limit = (static_cast<size_t>(data[0]) << 8 | data[1]) * 1024 + 1;
  const uint8_t flags = data[2];
  in.remove_prefix(3);
  kafka::Message m;
  m.Topic = "login";
  m.Partition = 3;
  m.Offset = 42;
  m.Key = Bytes(Take(in));
  m.Value = Bytes(Take(in));
  m.NullKey = (flags & 1) != 0 && m.Key.empty();
  m.NullValue = (flags & 2) != 0 && m.Value.empty();
  size_t own = 0;
  while (!in.empty()) {
    kafka::Header h;
    h.Key = std::string(Take(in));
    h.Value = Bytes(Take(in));
    own += h.Key.starts_with("dlt.") ? 0 : 1;
    m.Headers.push_back(std::move(h));
  }
  m.Headers = kafka::DeadLetterHeaders(m, utils::Status::NotFound(std::string(reinterpret_cast<const char*>(data),
                                                                              std::min<size_t>(size, 2000))),
                                       std::chrono::system_clock::now());
  // The message's own headers stay, the writer's six come once each, last.
  std::set<std::string> names;
  size_t ours = 0;
  for (const auto& h : m.Headers) {
    if (!h.Key.starts_with("dlt.")) continue;
    ++ours;
    if (!names.insert(h.Key).second) std::abort();
  }
  if (ours != 6 || m.Headers.size() != own + 6) std::abort();
  if (m.Headers.back().Key != kafka::kDeadLetterTime) std::abort();

  const kafka::DeadLetterCopy c = kafka::PlanDeadLetterCopy(m, limit, (flags & 4) != 0);
  const size_t bytes = kafka::DeadLetterCopySize(m, c);
  if (c.value_bytes > m.Value.size()) std::abort();
  switch (c.form) {
    case kafka::DeadLetterCopy::Form::kWhole:
      if (c.value_bytes != m.Value.size() || !c.notes.empty() || bytes + kafka::kDeadLetterFraming > limit) {
        std::abort();
      }
      break;
    case kafka::DeadLetterCopy::Form::kCut:
      if (c.value_bytes == m.Value.size() && bytes + kafka::kDeadLetterFraming < limit) std::abort();
      if (bytes + kafka::kDeadLetterFraming > limit || c.notes.size() != 3) std::abort();
      break;
    case kafka::DeadLetterCopy::Form::kRecord:
      if (c.value_bytes != 0 || c.notes.size() != 5) std::abort();
      break;
  }
  return 0;
}
