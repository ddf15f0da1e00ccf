#include "tesmar/request.h"

#include <curl/curl.h>

#include <algorithm>

#include "utils/format.h"

namespace tesmar {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the body of one transfer goes. Only a status-200 body is kept, and
// only up to the limit: the first bytes past it end the transfer, so no more
// than the limit is ever held, whatever the server sends or announces.
struct Sink {
  CURL* easy = nullptr;
  size_t limit = 0;
  std::string body;
  bool started = false;  // the status and the announced length were looked at
  bool keep = false;     // status 200
  bool oversized = false;
  int64_t announced = -1;
  size_t read = 0;
  size_t buffered = 0;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (!sink->started) {
    sink->started = true;
    long status = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    sink->keep = status == 200;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
      sink->announced = static_cast<int64_t>(length);
    }
    if (sink->keep && sink->announced >= 0 && static_cast<uint64_t>(sink->announced) > sink->limit) {
      sink->oversized = true;
      return 0;  // ends the transfer before any of it is kept
    }
  }
  sink->read += len;
  if (!sink->keep) return len;  // read to the end, kept nowhere
  std::string& body = sink->body;
  if (len > sink->limit - body.size()) {
    sink->oversized = true;
    return 0;
  }
  if (body.size() + len > body.capacity()) {
    // Grows by doubling, but never past the limit: a fresh buffer of exactly
    // the size wanted (reserve on a string that has one may round up to
    // twice its capacity).
    std::string grown;
    grown.reserve(std::min(sink->limit, std::max({body.capacity() * 2, body.size() + len, size_t{512}})));
    grown.append(body);
    body.swap(grown);
  }
  body.append(data, len);
  sink->buffered = std::max(sink->buffered, body.capacity());
  return len;
}

// The kind of a transfer that ended without an answer.
utils::Code KindOf(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
      return utils::Code::kUnavailable;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return utils::Code::kInvalidArgument;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_OUT_OF_MEMORY:
      return utils::Code::kInternal;
    default:
      return utils::Code::kUnknown;
  }
}

}  // namespace

utils::Status answer::failure(const std::string& url) const {
  if (status < 400) return utils::Status();
  std::string message = utils::Sprintf("Get \"%s\": status %d", url, status);
  if (status >= 500) return utils::Status::Unavailable(std::move(message));
  if (status == 404) return utils::Status::NotFound(std::move(message));
  return utils::Status::InvalidArgument(std::move(message));
}

utils::Status answer::tooLarge(std::string_view what) const {
  if (announced >= 0) {
    return utils::Status::InvalidArgument(
        utils::Sprintf("%s of %d bytes is larger than the limit of %d bytes", what, announced, limit));
  }
  return utils::Status::InvalidArgument(utils::Sprintf(
      "%s is larger than the limit of %d bytes (stopped after %d bytes)", what, limit, read));
}

namespace {

// Steady-clock ticks of the last answer (0: none), and the latest outcome.
std::atomic<int64_t> g_answered{0};
std::atomic<bool> g_latest_answered{false};

void Ended(bool answered) {
  if (answered) {
    g_answered.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  g_latest_answered.store(answered, std::memory_order_relaxed);
}

}  // namespace

AnswerTimes LastAnswers() {
  AnswerTimes t;
  const int64_t at = g_answered.load(std::memory_order_relaxed);
  t.ever = at != 0;
  t.answered = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
  t.latest_answered = g_latest_answered.load(std::memory_order_relaxed);
  return t;
}

struct httprequester::Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

httprequester::httprequester(std::chrono::milliseconds timeout, size_t max_body)
    : timeout_(timeout), max_body_(max_body), handles_(new Handles) {
  GlobalInit();
  handles_->multi = curl_multi_init();
  handles_->easy = curl_easy_init();
}

httprequester::~httprequester() {
  if (handles_->easy != nullptr) curl_easy_cleanup(handles_->easy);
  if (handles_->multi != nullptr) curl_multi_cleanup(handles_->multi);
}

void httprequester::cancel() {
  // The flag is set before the wakeup so that the woken loop sees it. It is never cleared, so the
  // requester stays unusable afterwards.
  cancelled_.store(true);
  // The multi handle may be waited on by the requesting task; wakeup is the one
  // call that is safe from another thread.
  if (handles_->multi != nullptr) curl_multi_wakeup(handles_->multi);
}

utils::Result<answer> httprequester::request(const std::string& url) {
  utils::MutexLock lock(mu_);
  auto fail = [&url](utils::Code code, std::string_view why) {
    return utils::Status::WithCode(code, utils::Sprintf("Get \"%s\": %s", url, why));
  };
  if (cancelled_.load()) return fail(utils::Code::kUnavailable, "request cancelled");
  CURL* easy = handles_->easy;
  CURLM* multi = handles_->multi;
  if (easy == nullptr || multi == nullptr) return fail(utils::Code::kInternal, "cannot create HTTP client");

  Sink sink;
  sink.easy = easy;
  sink.limit = max_body_;
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fail(utils::Code::kInternal, "cannot start request");
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (cancelled_.load()) {
      curl_multi_remove_handle(multi, easy);
      return fail(utils::Code::kUnavailable, "request cancelled");
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  answer a;
  a.announced = sink.announced;
  a.read = sink.read;
  a.buffered = sink.buffered;
  a.limit = max_body_;
  if (sink.oversized) {
    // Refused by its size: the caller says so; nothing of the body is kept.
    a.status = 200;
    a.oversized = true;
    Ended(true);  // an answer, if too large to take
    return a;
  }
  if (result != CURLE_OK) {
    Ended(false);
    return fail(KindOf(result), curl_easy_strerror(result));
  }

  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &a.status);
  Ended(a.status != 0);
  // Every status but 200 (304 included) means nothing to do; the body was read
  // to its end and is dropped.
  if (a.status == 200) a.body = std::move(sink.body);
  return a;
}

}  // namespace tesmar
