#include "app/throughput.h"

#include "utils/format.h"
#include "xlog/xlog.h"

namespace app {

void LastText::Set(std::string_view text) {
  utils::MutexLock lock(mu_);
  // Most messages of a second carry the time already held: no copy then.
  if (text_ != text) text_.assign(text);
}

std::string LastText::Get() const {
  utils::MutexLock lock(mu_);
  return text_;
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
