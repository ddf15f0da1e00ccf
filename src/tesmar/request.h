#pragma once

// HTTP GET requests to the configuration service.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "utils/mutex.h"
#include "utils/query_escape.h"
#include "utils/status.h"

namespace tesmar {

// The most bytes of an answer's body that are read into memory: twice the
// largest namespace document, since an answer carries the document escaped
// in JSON (a line feed, a quote or a backslash takes two bytes) beside its
// other members. A notification answer is far smaller still.
inline constexpr size_t kMaxAnswerBytes = 2 * (size_t{1} << 20);

// The answer to a GET: its status and, for status 200, its body. An empty
// body means there is nothing to do (every status but 200 gives that).
struct answer {
  long status = 0;
  std::string body;
  // A status-200 body longer than the requester's limit: reading stopped at
  // the limit, body is empty, and the answer must be refused. announced is
  // the length the server gave in its header (-1 when it gave none), read
  // how many bytes of the body had come when reading stopped.
  bool oversized = false;
  int64_t announced = -1;
  size_t read = 0;
  size_t limit = 0;
  // The most memory the body took while it was read (its buffer's capacity);
  // never more than the requester's limit.
  size_t buffered = 0;

  // What a status says about the server, for callers that act on it: ok for
  // 200 and for the statuses that only mean "nothing new" (304 and the other
  // ones below 400); NotFound for 404, InvalidArgument for the other 4xx
  // (asking again the same way never helps); Unavailable for 5xx (the server
  // cannot serve now). The message is "Get \"<url>\": status <n>".
  utils::Status failure(const std::string& url) const;

  // For an oversized answer, the invalid-argument error that refuses it:
  // "<what> of <n> bytes is larger than the limit of <limit> bytes", or, when
  // the server announced no length, "<what> is larger than the limit of
  // <limit> bytes (stopped after <read> bytes)".
  utils::Status tooLarge(std::string_view what) const;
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
// A status-200 body is read into memory up to max_body bytes; one longer
// ends the transfer there (answer::oversized). Bodies of other statuses are
// read to their end and kept nowhere.
class httprequester : public requester {
 public:
  explicit httprequester(std::chrono::milliseconds timeout, size_t max_body = kMaxAnswerBytes);
  ~httprequester() override;
  httprequester(const httprequester&) = delete;
  httprequester& operator=(const httprequester&) = delete;

  utils::Result<answer> request(const std::string& url) override;
  void cancel() override;

 private:
  struct Handles;
  std::chrono::milliseconds timeout_;
  size_t max_body_;
  utils::Mutex mu_;  // one request at a time
  std::unique_ptr<Handles> handles_;
  std::atomic<bool> cancelled_{false};
};

// How the requests to the configuration service went (for the service's
// metrics): when the server last gave an HTTP answer of any status, and
// whether the latest request that ended got one (false when none came: not
// reached, broken off, timed out). Cancelled requests do not count.
struct AnswerTimes {
  bool ever = false;  // an answer came since the process started
  std::chrono::steady_clock::time_point answered;
  bool latest_answered = false;
};
AnswerTimes LastAnswers();

// The configuration service's URLs take query escaping (blank as "+").
using utils::QueryEscape;

}  // namespace tesmar
