#pragma once

// A small Apollo-protocol configuration server for tests and the local stack.
//
// It serves one application and cluster over plain HTTP/1.1 (one request per
// connection):
//   GET /notifications/v2?appId=&cluster=&notifications=[...]
//       answers at once with the namespaces whose notification id differs from
//       the one the client sent; otherwise holds the request until one of them
//       changes or the hold time passes, then answers 304.
//   GET /configs/{appId}/{cluster}/{namespace}?releaseKey=&ip=
//       304 when the release key is the current one, 404 for an unknown
//       namespace, else 200 with namespaceName, configurations and releaseKey.
// Every publication of a namespace gives it a new release key and the next
// notification id. Tests change namespaces, inject faults, take the server
// down and read the request log.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace apollo {

using KeyValues = std::map<std::string, std::string>;

struct Request {
  std::string target;                        // path and query as received
  std::string path;                          // the path, %XX decoded
  std::map<std::string, std::string> query;  // query parameters, decoded
  int status = -1;                           // the answer's status; -1 pending, 0 dropped
  std::chrono::steady_clock::time_point received;

  bool IsPoll() const { return path == "/notifications/v2"; }
  bool IsFetch() const { return path.rfind("/configs/", 0) == 0; }
  // The namespace of a fetch (the last path segment); empty otherwise.
  std::string FetchedNamespace() const;
};

class Server {
 public:
  struct Options {
    std::string app_id = "app";
    std::string cluster = "default";
    std::chrono::milliseconds hold{30000};  // how long a poll without news is held
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
  };

  Server();
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves; after Stop it listens again on the same port. False
  // (with the reason in *error) when the port cannot be bound.
  bool Start(std::string* error = nullptr);
  // Takes the server down: the listener and every open connection are closed,
  // held polls end without an answer.
  void Stop();
  bool running() const;

  uint16_t port() const;
  // "host:port" for the client settings.
  std::string address() const;

  // Publishes the namespace with these keys (a new release, also when the
  // values are the same as before) and answers held polls at once.
  void SetNamespace(const std::string& ns, KeyValues configurations);
  // A document namespace: the single key "content".
  void SetContent(const std::string& ns, const std::string& content);
  // Publishes the namespace again with its current keys.
  void Republish(const std::string& ns);
  // The namespace disappears: fetches get 404 from now on.
  void RemoveNamespace(const std::string& ns);
  std::optional<KeyValues> GetNamespace(const std::string& ns) const;
  std::string ReleaseKey(const std::string& ns) const;

  // Faults for the next `count` fetches of a namespace: the connection is
  // closed without an answer, or the answer comes only after a delay.
  void DropFetches(const std::string& ns, int count);
  void DelayFetches(const std::string& ns, std::chrono::milliseconds delay, int count);
  // Until cleared, fetches of the namespace get this status and body.
  void SetFetchAnswer(const std::string& ns, int status, std::string body);
  // Until cleared, polls get this status and body at once.
  void SetPollAnswer(int status, std::string body);
  void ClearFaults();

  std::vector<Request> Requests() const;
  void ClearRequests();
  // Waits until a logged request matches (answered or not); false on timeout.
  bool WaitForRequest(const std::function<bool(const Request&)>& match, std::chrono::milliseconds timeout) const;

 private:
  struct Namespace {
    KeyValues configurations;
    std::string release_key;
    int64_t notification_id = 0;
  };
  struct Fault {
    int drop = 0;
    int delay_count = 0;
    std::chrono::milliseconds delay{0};
    std::optional<std::pair<int, std::string>> answer;
  };
  struct Conn {
    int fd = -1;
    std::thread task;
    bool done = false;
  };
  struct Answer {
    int status = 0;  // 0: close without an answer
    std::string body;
  };

  void AcceptLoop(int listen_fd);
  void Serve(Conn* conn);
  Answer Handle(size_t log_index, const Request& req);
  Answer HandlePoll(const Request& req);
  Answer HandleFetch(const Request& req);
  void Publish(const std::string& ns, KeyValues configurations);
  void ReapLocked();

  Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // content changes, new requests, stop
  std::map<std::string, Namespace> namespaces_;
  std::map<std::string, Fault> faults_;
  std::optional<std::pair<int, std::string>> poll_answer_;
  std::vector<Request> log_;
  int64_t last_id_ = 0;
  uint64_t generation_ = 0;  // bumped by every change and by Stop

  bool running_ = false;
  int listen_fd_ = -1;
  uint16_t bound_port_ = 0;
  std::thread accept_task_;
  std::list<std::unique_ptr<Conn>> conns_;
};

// Reads namespaces from a directory (one file per namespace: "X.properties"
// gives namespace X from its key=value lines, any other file a namespace of
// the file's name whose key "content" is the file's text) or from a JSON file
// mapping namespace names to maps of keys to text values.
bool LoadNamespaces(const std::string& path, std::map<std::string, KeyValues>* out, std::string* error);

}  // namespace apollo
