/*
 * Runs one GET at a time on a libcurl easy handle driven through a multi handle, so that another
 * thread can break the wait. request drives the transfer to its end and returns an answer, or an
 * error whose code comes from KindOf when the transfer itself failed. mu_ is held for the whole
 * request, so cancel stays off it and works through cancelled_ and a wakeup.
 */
#include "tesmar/request.h"

#include <curl/curl.h>

#include "utils/format.h"

namespace tesmar {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl calls this for each chunk of the body; returning a count other than size * n would abort
// the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->capacity() < 512) body->reserve(512);
  body->append(data, size * n);
  return size * n;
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

struct httprequester::Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

httprequester::httprequester(std::chrono::milliseconds timeout) : timeout_(timeout), handles_(new Handles) {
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
  std::lock_guard lock(mu_);
  auto fail = [&url](utils::Code code, std::string_view why) {
    return utils::Status::WithCode(code, utils::Sprintf("Get \"%s\": %s", url, why));
  };
  // Checked under the lock, so a request that was waiting for its turn during cancel fails here
  // without sending.
  if (cancelled_.load()) return fail(utils::Code::kUnavailable, "request cancelled");
  CURL* easy = handles_->easy;
  CURLM* multi = handles_->multi;
  if (easy == nullptr || multi == nullptr) return fail(utils::Code::kInternal, "cannot create HTTP client");

  std::string body;
  // Clears the previous request's options, including the pointer to its destroyed body, but keeps
  // live connections.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fail(utils::Code::kInternal, "cannot start request");
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      // KindOf has no case for this code, so the caller gets kUnknown.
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
    // Tested before cancelled_, so a transfer that has just finished still counts.
    if (done) break;
    if (cancelled_.load()) {
      // The easy handle must leave the multi handle on each way out, or the next add would fail.
      curl_multi_remove_handle(multi, easy);
      return fail(utils::Code::kUnavailable, "request cancelled");
    }
    // Returns early on socket activity or a wakeup, even one sent just before this call; 1000 ms
    // is only the upper bound.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  // An HTTP error status is no transfer error: a 500 arrives as CURLE_OK and is returned as an
  // answer with an empty body.
  if (result != CURLE_OK) return fail(KindOf(result), curl_easy_strerror(result));

  answer a;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &a.status);
  // Every status but 200 (304 included) means nothing to do; the body was read
  // to its end and is dropped.
  if (a.status == 200) a.body = std::move(body);
  return a;
}


}  // namespace tesmar
