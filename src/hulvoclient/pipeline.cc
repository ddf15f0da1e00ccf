#include "hulvoclient/pipeline.h"

#include <unistd.h>

#include "hprose/errors.h"
#include "hulvoclient/auth_prefix.h"
#include "utils/format.h"
#include "utils/thread_name.h"
#include "xlog/xlog.h"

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
  static utils::Mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<CallObserver>>();  // lives until exit
  utils::MutexLock lock(mu);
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

namespace {

// The first pause between two redials; they double up to retry_interval.
constexpr std::chrono::milliseconds kFirstRedialPause{100};
// The shortest pause, whatever retry_interval says.
constexpr std::chrono::milliseconds kLeastRedialPause{10};

std::string AwayText(std::chrono::steady_clock::duration d) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return utils::Sprintf("%d.%d s", ms / 1000, (ms % 1000) / 100);
}

}  // namespace

CallPipeline::CallPipeline(std::shared_ptr<const Option> option, Transport transport)
    : option_(std::move(option)),
      transport_(std::move(transport)),
      retry_interval_(std::chrono::milliseconds(option_->RetryInterval)) {
  redialer_ = std::thread([this] {
    utils::NameThisThread("account-redial");
    Redial();
  });
}

CallPipeline::~CallPipeline() { Stop(); }

void CallPipeline::Stop() {
  {
    utils::MutexLock lock(mu_);
    stop_ = true;
  }
  changed_.NotifyAll();
  if (redialer_.joinable()) redialer_.join();
}

bool CallPipeline::Answering() const { return answering_.load(std::memory_order_acquire); }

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

void CallPipeline::Broken(const utils::Status& cause) {
  utils::MutexLock lock(mu_);
  DownLocked(generation_.load(std::memory_order_acquire), cause);
}

void CallPipeline::DownLocked(uint64_t generation, const utils::Status& cause) {
  if (generation != generation_.load(std::memory_order_acquire)) return;  // an older connection
  if (!answering_.load(std::memory_order_acquire)) return;                // known already
  answering_.store(false, std::memory_order_release);
  cause_ = cause;
  down_since_ = Clock::now();
  xlog::Warnf("account service %s stopped answering: %s", transport_.address, cause.message());
  changed_.NotifyAll();
}

utils::Status CallPipeline::DownFailureLocked() const { return utils::Status::Unavailable(cause_.message()); }

void CallPipeline::Redial() {
  const std::chrono::milliseconds most = std::max(retry_interval_, kLeastRedialPause);
  utils::MutexLock lock(mu_);
  for (;;) {
    changed_.Wait(mu_, [this]() REQUIRES(mu_) { return stop_ || !answering_.load(std::memory_order_acquire); });
    if (stop_) return;
    std::chrono::milliseconds pause = std::min(kFirstRedialPause, most);
    while (!stop_ && !answering_.load(std::memory_order_acquire)) {
      lock.Unlock();
      utils::Status st = transport_.redial ? transport_.redial() : utils::Status::Unavailable("no transport");
      if (st.ok() && transport_.probe) st = transport_.probe();
      lock.Lock();
      ++attempts_;
      if (st.ok()) {
        generation_.fetch_add(1, std::memory_order_acq_rel);
        answering_.store(true, std::memory_order_release);
        xlog::Infof("account service %s answers again, after %s away", transport_.address,
                    AwayText(Clock::now() - down_since_));
        changed_.NotifyAll();
        break;
      }
      // Whatever the dial or the probe reported, the service cannot be used now.
      cause_ = st.code() == utils::Code::kUnavailable ? st : utils::Status::Unavailable(st.message());
      changed_.NotifyAll();
      changed_.WaitFor(mu_, pause, [this]() REQUIRES(mu_) { return stop_; });
      pause = std::min(pause * 2, most);
    }
  }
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
    if (!answering_.load(std::memory_order_acquire)) {
      // Known not to answer: at once, without touching the network.
      utils::MutexLock lock(mu_);
      if (!answering_.load(std::memory_order_acquire)) return DownFailureLocked();
    }
    uint64_t generation = 0;
    utils::Result<hprose::Value> r = Attempt(name, *callArgs, ctx, next, &generation);
    if (r.ok()) return r;
    utils::Status failure = Classify(r.status());
    if (!NeedsReinit(failure)) return failure;
    // The service's own answer that it is going away, as against a
    // connection that broke or is closed.
    const bool answered = r.status().code() != utils::Code::kUnavailable;
    utils::MutexLock lock(mu_);
    if (generation_.load(std::memory_order_acquire) != generation) {
      // A newer connection is there already.
      if (reopenedRepeats++ < MaxReopenedRepeats()) continue;
      return failure;
    }
    DownLocked(generation, failure);
    if (!answered) return DownFailureLocked();
    // The connection still open on a service that is stopping: closed, so
    // that the redial makes a new one, whose outcome this call waits for.
    const uint64_t seen = attempts_;
    if (transport_.close) transport_.close();
    changed_.Wait(mu_, [&]() REQUIRES(mu_) {
      return stop_ || attempts_ != seen || generation_.load(std::memory_order_acquire) != generation;
    });
    if (generation_.load(std::memory_order_acquire) != generation && reopenedRepeats++ < MaxReopenedRepeats()) {
      continue;
    }
    return failure;
  }
}

}  // namespace hulvoclient
