#pragma once

// HTTP GET requests to the configuration service.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/query_escape.h"
#include "utils/status.h"

namespace tesmar {

// The answer to a GET: its status and, for status 200, its body. An empty
// body means there is nothing to do (every status but 200 gives that).
struct answer {
  long status = 0;
  std::string body;

  // What a status says about the server, for callers that act on it: ok for
  // 200 and for the statuses that only mean "nothing new" (304 and the other
  // ones below 400); NotFound for 404, InvalidArgument for the other 4xx
  // (asking again the same way never helps); Unavailable for 5xx (the server
  // cannot serve now). The message is "Get \"<url>\": status <n>".
  utils::Status failure(const std::string& url) const;
};

// One operation: a GET and its answer. Failures to get any answer are the
// error: Unavailable when the server cannot be reached, the connection broke
// or the time limit passed (and after cancel), InvalidArgument for a URL the
// HTTP client rejects, Internal when the client cannot be set up.
class requester {
 public:
  virtual ~requester() = default;
  virtual utils::Result<answer> request(const std::string& url) = 0;
  // Ends the request in flight at once and fails every later one. Used when
  // the client stops, so that no task stays blocked in a long poll.
  virtual void cancel() = 0;
};

// libcurl with a whole-request time limit fixed at creation. Requests of one
// requester run one at a time; its connection is kept for the next request.
class httprequester : public requester {
 public:
  explicit httprequester(std::chrono::milliseconds timeout);
  ~httprequester() override;
  httprequester(const httprequester&) = delete;
  httprequester& operator=(const httprequester&) = delete;

  utils::Result<answer> request(const std::string& url) override;
  void cancel() override;

 private:
  struct Handles;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;  // one request at a time
  std::unique_ptr<Handles> handles_;
  std::atomic<bool> cancelled_{false};
};

// The configuration service's URLs take query escaping (blank as "+").
using utils::QueryEscape;

}  // namespace tesmar
