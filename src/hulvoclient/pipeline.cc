#include "hulvoclient/pipeline.h"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "hprose/errors.h"
#include "hulvoclient/auth_prefix.h"
#include "utils/format.h"

namespace hulvoclient {

namespace {

constexpr std::string_view kServiceStopped = "service stopped";
constexpr std::string_view kConnectionRefused = "connection refused";
constexpr std::string_view kOpDataX = "OpDataX";

void WriteStdout(const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;  // nothing to be done about a closed standard output
    off += static_cast<size_t>(n);
  }
}

}  // namespace

bool NeedsReinit(std::string_view error) {
  return error == kServiceStopped || error.find(kConnectionRefused) != std::string_view::npos ||
         error.find(hprose::kClientClosedError) != std::string_view::npos;
}

std::string SlowCallLine(std::string_view method, int64_t slowLimit) {
  return utils::Sprintf("[%s] hulvo call times exceeds %d seconds\n", method, slowLimit);
}

CallPipeline::CallPipeline(std::shared_ptr<const Option> option, Reinit reinit)
    : option_(std::move(option)),
      reinit_(std::move(reinit)),
      retry_interval_(std::chrono::milliseconds(option_->RetryInterval)) {}

int64_t CallPipeline::MaxReopenedRepeats() const { return option_->RetryCount > 1 ? option_->RetryCount : 1; }

utils::Result<hprose::Value> CallPipeline::Attempt(const std::string& name, const hprose::List& args,
                                                   hprose::Context& ctx, const hprose::InvokeNext& next,
                                                   uint64_t* generation) {
  std::shared_lock<RwLock> read(rmu_);
  *generation = generation_.load(std::memory_order_acquire);
  int64_t slowLimit = option_->SlowLimit;
  if (slowLimit < 1) return next(name, args, ctx);
  auto start = std::chrono::steady_clock::now();
  utils::Result<hprose::Value> r = next(name, args, ctx);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (ms >= slowLimit) WriteStdout(SlowCallLine(name, slowLimit));
  return r;
}

utils::Result<hprose::Value> CallPipeline::Invoke(const std::string& name, const hprose::List& args,
                                                  hprose::Context& ctx, const hprose::InvokeNext& next) {
  // The peak is a compare followed by a store: racing calls may leave it a
  // little below the true peak, which is good enough for a gauge.
  int64_t now = cur_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (now > max_.load(std::memory_order_relaxed)) max_.store(now, std::memory_order_relaxed);
  struct Leave {
    std::atomic<int64_t>& cur;
    ~Leave() { cur.fetch_sub(1, std::memory_order_relaxed); }
  } leave{cur_};

  const hprose::List* callArgs = &args;
  hprose::List rest;
  if (name == kOpDataX && !args.empty()) {
    auto info = args[0].ToText();
    ctx.Set(kClientInfoKey, info.ok() ? std::move(info).value() : std::string());
    rest.assign(args.begin() + 1, args.end());
    callArgs = &rest;
  }

  int64_t failedReinits = 0;
  int64_t reopenedRepeats = 0;
  for (;;) {
    uint64_t generation = 0;
    utils::Result<hprose::Value> r = Attempt(name, *callArgs, ctx, next, &generation);
    if (r.ok() || !NeedsReinit(r.status().message())) return r;
    if (reopenedRepeats >= MaxReopenedRepeats()) return r;

    std::unique_lock<RwLock> write(rmu_);
    if (generation_.load(std::memory_order_acquire) != generation) {
      // Another call already opened a new connection since this try began.
      write.unlock();
      ++reopenedRepeats;
      continue;
    }
    utils::Status init = reinit_();
    if (init.ok()) {
      generation_.fetch_add(1, std::memory_order_acq_rel);
      write.unlock();
      ++reopenedRepeats;
      continue;
    }
    if (failedReinits >= option_->RetryCount) return init;
    std::this_thread::sleep_for(retry_interval_);
    write.unlock();
    ++failedReinits;
  }
}

}  // namespace hulvoclient
