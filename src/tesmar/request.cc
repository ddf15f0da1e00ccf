#include "tesmar/request.h"

#include <curl/curl.h>

#include "utils/format.h"

namespace tesmar {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->capacity() < 512) body->reserve(512);
  body->append(data, size * n);
  return size * n;
}

}  // namespace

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
  cancelled_.store(true);
  // The multi handle may be waited on by the requesting task; wakeup is the one
  // call that is safe from another thread.
  if (handles_->multi != nullptr) curl_multi_wakeup(handles_->multi);
}

utils::Result<std::string> httprequester::request(const std::string& url) {
  std::lock_guard lock(mu_);
  auto fail = [&url](std::string_view why) {
    return utils::Status::Error(utils::Sprintf("Get \"%s\": %s", url, why));
  };
  if (cancelled_.load()) return fail("request cancelled");
  CURL* easy = handles_->easy;
  CURLM* multi = handles_->multi;
  if (easy == nullptr || multi == nullptr) return fail("cannot create HTTP client");

  std::string body;
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fail("cannot start request");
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
      return fail("request cancelled");
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  if (result != CURLE_OK) return fail(curl_easy_strerror(result));

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Every status but 200 (304 included) means nothing to do; the body was read
  // to its end and is dropped.
  if (status != 200) return std::string();
  return body;
}


}  // namespace tesmar
