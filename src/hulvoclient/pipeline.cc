#include "hulvoclient/pipeline.h"

#include <unistd.h>

#include <mutex>

#include "hprose/errors.h"
#include "hulvoclient/auth_prefix.h"
#include "utils/format.h"

namespace hulvoclient {

namespace {

constexpr std::string_view kOpDataX = "OpDataX";

void WriteStdout(const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;  // nothing to be done about a closed standard output
    off += static_cast<size_t>(n);
  }
}

std::atomic<CallObserver*> g_observer{nullptr};

}  // namespace

void SetCallObserver(std::shared_ptr<CallObserver> observer) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<CallObserver>>();  // lives until exit
  std::lock_guard<std::mutex> lock(mu);
  CallObserver* raw = observer.get();
  if (observer) kept->push_back(std::move(observer));
  g_observer.store(raw, std::memory_order_release);
}

utils::Status Classify(const utils::Status& failure) {
  // The service's way of saying it is going away: the one answer text the
  // pipeline knows, turned into a kind here so that nothing after decides on
  // the text.
  if (!failure.ok() && failure.message() == kServiceStopped) return utils::Status::Unavailable(failure.message());
  return failure;
}

bool NeedsReinit(const utils::Status& failure) { return failure.code() == utils::Code::kUnavailable; }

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
  *generation = generation_.load(std::memory_order_acquire);
  int64_t slowLimit = option_->SlowLimit;
  if (slowLimit < 1) return next(name, args, ctx);
  auto start = std::chrono::steady_clock::now();
  utils::Result<hprose::Value> r = next(name, args, ctx);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (ms >= slowLimit) WriteStdout(SlowCallLine(name, slowLimit));
  return r;
}

utils::Status CallPipeline::Reopen(uint64_t generation) {
  std::unique_lock<std::mutex> lock(mu_);
  // Another call opened a new connection since this try began.
  if (generation_.load(std::memory_order_acquire) != generation) return utils::Status::Ok();
  if (reopening_) {
    // One dial at a time: wait for its outcome, holding nothing.
    const uint64_t seen = attempts_;
    reopened_.wait(lock, [&] { return attempts_ != seen; });
    if (generation_.load(std::memory_order_acquire) != generation) return utils::Status::Ok();
    return last_failure_;  // that dial failed: so does this call, at once
  }
  if (!last_failure_.ok() && std::chrono::steady_clock::now() - failed_at_ < retry_interval_) {
    // The last dial failed a moment ago: no new one before retry_interval.
    return last_failure_;
  }
  reopening_ = true;
  lock.unlock();
  utils::Status init = reinit_();
  lock.lock();
  reopening_ = false;
  ++attempts_;
  if (init.ok()) {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    last_failure_ = utils::Status::Ok();
  } else {
    // Whatever the dial reported, the service cannot be reached now.
    last_failure_ = init.code() == utils::Code::kUnavailable ? init : utils::Status::Unavailable(init.message());
    failed_at_ = std::chrono::steady_clock::now();
  }
  reopened_.notify_all();
  return last_failure_;
}

utils::Result<hprose::Value> CallPipeline::Invoke(const std::string& name, const hprose::List& args,
                                                  hprose::Context& ctx, const hprose::InvokeNext& next) {
  CallObserver* observer = g_observer.load(std::memory_order_acquire);
  if (observer == nullptr) return Run(name, args, ctx, next);
  const auto began = std::chrono::steady_clock::now();
  utils::Result<hprose::Value> r = Run(name, args, ctx, next);
  observer->Call(name, std::chrono::steady_clock::now() - began, r.ok() ? utils::Status::Ok() : r.status());
  return r;
}

utils::Result<hprose::Value> CallPipeline::Run(const std::string& name, const hprose::List& args,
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

  // Repeats happen only on a connection newer than the one that failed, and
  // only after failures that say nothing reached the service.
  int64_t reopenedRepeats = 0;
  for (;;) {
    uint64_t generation = 0;
    utils::Result<hprose::Value> r = Attempt(name, *callArgs, ctx, next, &generation);
    if (r.ok()) return r;
    utils::Status failure = Classify(r.status());
    if (!NeedsReinit(failure) || reopenedRepeats >= MaxReopenedRepeats()) return failure;
    utils::Status reopened = Reopen(generation);
    if (!reopened.ok()) return reopened;
    ++reopenedRepeats;
  }
}

}  // namespace hulvoclient
