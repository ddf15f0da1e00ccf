#pragma once

// The consumer lag of each partition, read from the statistics librdkafka
// writes (JSON text, every statistics.interval.ms). The text is treated as
// outside input: it is read within limits of size and nesting, and a field
// that is missing, of another type or out of range leaves its partition out
// instead of failing the rest.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

struct PartitionLag {
  std::string topic;
  int32_t partition = 0;
  int64_t lag = 0;  // messages between the committed position and the partition's end
  // No position committed yet: the lag runs from the partition's low
  // watermark (where a group without a commit starts).
  bool uncommitted = false;

  friend bool operator==(const PartitionLag&, const PartitionLag&) = default;
};

// Texts larger than this, or nested deeper than kMaxStatsDepth, are not read.
inline constexpr size_t kMaxStatsBytes = 64u << 20;
inline constexpr int kMaxStatsDepth = 32;

// The partitions of `topics.*.partitions.*` with a known lag: consumer_lag
// when it is 0 or more; when it is -1 (nothing committed yet), the end
// (ls_offset, else hi_offset) less the low watermark (lo_offset), when both
// are known. The pseudo-partition -1 and anything unreadable are left out.
// Empty when the text cannot be read at all.
std::vector<PartitionLag> ConsumerLags(std::string_view json);

}  // namespace metrics
