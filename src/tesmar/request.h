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

// One operation: the answer body of a GET. An empty body with no error means
// there is nothing to do (every status but 200 gives that).
class requester {
 public:
  virtual ~requester() = default;
  virtual utils::Result<std::string> request(const std::string& url) = 0;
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

  utils::Result<std::string> request(const std::string& url) override;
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
