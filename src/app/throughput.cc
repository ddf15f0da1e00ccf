#include "app/throughput.h"

#include <algorithm>
#include <cstring>

#include "utils/format.h"
#include "xlog/xlog.h"

namespace app {

// The sequence count follows the usual fenced pattern: a writer makes seq_
// odd, fences (release) and then stores the bytes; it makes seq_ even again
// with a release store. A reader loads seq_ (acquire), loads the bytes,
// fences (acquire) and loads seq_ again: if both loads saw the same even
// count, no store of a writer fell between them and the bytes are one whole
// text. The bytes are atomic words, so that a reader that races a writer
// reads stale bytes, never undefined ones, and then discards them.
bool LastText::TryRead(char (&out)[kRoom], size_t* size) const {
  const uint32_t before = shared_.seq.load(std::memory_order_acquire);
  if (before & 1) return false;
  const uint32_t n = shared_.size.load(std::memory_order_relaxed);
  if (n > kRoom) return false;  // kLong, or torn: either way the lock decides
  for (size_t w = 0; w * 8 < n; ++w) {
    const uint64_t word = shared_.words[w].load(std::memory_order_relaxed);
    std::memcpy(out + w * 8, &word, 8);
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  if (shared_.seq.load(std::memory_order_relaxed) != before) return false;
  *size = n;
  return true;
}

std::string_view LastText::CurrentLocked(char (&buf)[kRoom]) const {
  // Only writers change the text, and they hold mu_.
  const uint32_t n = shared_.size.load(std::memory_order_relaxed);
  if (n == kLong) return long_;
  for (size_t w = 0; w * 8 < n; ++w) {
    const uint64_t word = shared_.words[w].load(std::memory_order_relaxed);
    std::memcpy(buf + w * 8, &word, 8);
  }
  return std::string_view(buf, n);
}

bool LastText::HoldsInPlace(const uint64_t (&words)[kWords], size_t size) const {
  const uint32_t before = shared_.seq.load(std::memory_order_acquire);
  if (before & 1) return false;
  if (shared_.size.load(std::memory_order_relaxed) != size) return false;
  for (size_t w = 0; w * 8 < size; ++w) {
    if (shared_.words[w].load(std::memory_order_relaxed) != words[w]) return false;
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  return shared_.seq.load(std::memory_order_relaxed) == before;
}

void LastText::Set(std::string_view text) {
  if (text.size() > kRoom) {
    std::lock_guard<std::mutex> lock(mu_);
    if (shared_.size.load(std::memory_order_relaxed) == kLong && long_ == text) return;
    const uint32_t seq = shared_.seq.load(std::memory_order_relaxed);
    shared_.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    long_.assign(text);
    shared_.size.store(kLong, std::memory_order_relaxed);
    shared_.seq.store(seq + 2, std::memory_order_release);
    return;
  }
  // The text as the words hold it: zeros after its last byte, as a writer
  // leaves them, so that words compare whole.
  uint64_t words[kWords] = {};
  if (!text.empty()) std::memcpy(words, text.data(), text.size());  // an empty view may have no data
  if (HoldsInPlace(words, text.size())) return;

  std::lock_guard<std::mutex> lock(mu_);
  // Only writers change the text, and they hold mu_: no count to check.
  if (shared_.size.load(std::memory_order_relaxed) == text.size()) {
    bool same = true;
    for (size_t w = 0; same && w * 8 < text.size(); ++w) {
      same = shared_.words[w].load(std::memory_order_relaxed) == words[w];
    }
    if (same) return;
  }
  const uint32_t seq = shared_.seq.load(std::memory_order_relaxed);
  shared_.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t w = 0; w * 8 < text.size(); ++w) shared_.words[w].store(words[w], std::memory_order_relaxed);
  shared_.size.store(static_cast<uint32_t>(text.size()), std::memory_order_relaxed);
  long_.clear();
  shared_.seq.store(seq + 2, std::memory_order_release);
}

std::string LastText::Get() const {
  char buf[kRoom];
  size_t n = 0;
  if (TryRead(buf, &n)) return std::string(buf, n);
  std::lock_guard<std::mutex> lock(mu_);
  return std::string(CurrentLocked(buf));
}

std::string throughputLine(int64_t count, int64_t base, std::string_view last_login,
                           std::string_view last_enter_exit) {
  return utils::Sprintf("processed: %d (%d/s), lastTimeLogin: %s, lastTimeEnterExit: %s", count,
                        (count - base) / 60, last_login, last_enter_exit);
}

void report(const kafka::ContextPtr& ctx, std::chrono::milliseconds period) {
  int64_t base = 0;
  auto next = std::chrono::steady_clock::now() + period;
  while (!ctx->WaitFor(next - std::chrono::steady_clock::now())) {
    next += period;
    int64_t count = counter.Get();
    xlog::Info(throughputLine(count, base, lastTimeLogin.Get(), lastTimeEnterExit.Get()));
    base = counter.Get();
  }
}

}  // namespace app
