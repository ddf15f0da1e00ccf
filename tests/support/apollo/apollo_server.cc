/*
 * Serves configuration namespaces over plain HTTP to clients that long-poll for changes and then
 * fetch the content. Start opens the listener and a thread that accepts; each connection gets its
 * own thread, which reads one request, logs it, answers and closes. mu_ guards the namespaces,
 * faults, log and connection list, and cv_ wakes held polls, delayed fetches and callers waiting
 * for a request. A generation count, raised by each publish, removal and stop, tells a poll when
 * to look again. Apart from the server, LoadNamespaces turns a directory or a JSON file into
 * namespaces.
 */
#include "apollo_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace apollo {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A % without two hex digits behind it is kept as it stands, so "%zz" stays "%zz" while "%41"
// becomes "A". Plus means a blank in a query but not in a path, hence the flag.
std::string Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Empty pieces are kept, so there is one piece more than there are separators: "/configs/a/b/c"
// gives five, the first of them empty. HandleFetch counts on that.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string Request::FetchedNamespace() const {
  if (!IsFetch()) return std::string();
  return path.substr(path.rfind('/') + 1);
}

Server::Server() : Server(Options()) {}
Server::Server(Options options) : options_(std::move(options)) {}
Server::~Server() { Stop(); }

bool Server::Start(std::string* error) {
  std::lock_guard lock(mu_);
  if (running_) return true;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // After a stop the port of the earlier start is taken again, so clients that hold the address
  // find the server once it restarts.
  addr.sin_port = htons(bound_port_ != 0 ? bound_port_ : options_.port);
  if (::inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    if (error != nullptr) *error = "listen on " + options_.host + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound_port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  running_ = true;
  accept_task_ = std::thread([this, fd] { AcceptLoop(fd); });
  return true;
}

// The order matters. running_ goes false and the sockets are shut down under the lock, which wakes
// blocked accept and recv calls; the joins happen without it, because those threads take mu_
// before they end. Descriptors are closed only after their thread is joined, or a new socket could
// get the same number while a thread still uses the old one.
void Server::Stop() {
  std::thread accept_task;
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    ++generation_;
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    accept_task = std::move(accept_task_);
    cv_.notify_all();
  }
  if (accept_task.joinable()) accept_task.join();
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  for (auto& c : conns) {
    if (c->task.joinable()) c->task.join();
    ::close(c->fd);
  }
}

bool Server::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

uint16_t Server::port() const {
  std::lock_guard lock(mu_);
  return bound_port_;
}

std::string Server::address() const { return options_.host + ":" + std::to_string(port()); }

void Server::AcceptLoop(int listen_fd) {
  while (true) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    // Checked under the lock, so no connection joins conns_ once Stop has cleared running_, and
    // Stop has shut down every one it must join.
    if (!running_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ReapLocked();
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    Conn* raw = conn.get();
    conns_.push_back(std::move(conn));
    raw->task = std::thread([this, raw] { Serve(raw); });
  }
}

void Server::ReapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    // Serve sets done as its last step, under mu_, which the caller holds here. The thread
    // therefore no longer needs the lock, and joining it cannot deadlock.
    if ((*it)->done) {
      (*it)->task.join();
      ::close((*it)->fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Serve(Conn* conn) {
  std::string head;
  char buf[4096];
  // Reads up to the blank line that ends the headers; the size check stops a sender that never
  // gives one. A request line that arrived whole is still answered if the client stops sending
  // early.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  Answer answer;
  size_t index = 0;
  Request req;
  size_t line_end = head.find("\r\n");
  std::vector<std::string> parts = Split(std::string_view(head).substr(0, line_end), ' ');
  bool parsed = line_end != std::string::npos && parts.size() == 3 && parts[0] == "GET";
  if (parsed) {
    req.target = parts[1];
    req.received = std::chrono::steady_clock::now();
    size_t q = req.target.find('?');
    req.path = Unescape(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) {
      // The query is cut at & and = before it is unescaped, so an encoded & inside the
      // notifications value does not split it. A name given twice keeps its last value.
      for (const std::string& pair : Split(std::string_view(req.target).substr(q + 1), '&')) {
        size_t eq = pair.find('=');
        req.query[Unescape(pair.substr(0, eq), true)] =
            eq == std::string::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
      }
    }
    {
      std::lock_guard lock(mu_);
      index = log_.size();
      // Logged before it is handled, so WaitForRequest can see a poll that is still being held;
      // the status is filled in only after the answer.
      log_.push_back(req);
      cv_.notify_all();
    }
    answer = Handle(index, req);
  } else if (!head.empty()) {
    answer = Answer{400, ""};
  }
  // Status 0 means no reply at all: the connection is just closed, which is how a dropped fetch or
  // a stop during a wait looks to the client.
  if (answer.status != 0) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
    out += "Content-Type: application/json;charset=UTF-8\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += answer.body;
    SendAll(conn->fd, out);
  }
  ::shutdown(conn->fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  if (parsed && index < log_.size()) log_[index].status = answer.status;
  conn->done = true;
}

Server::Answer Server::Handle(size_t, const Request& req) {
  if (req.IsPoll()) return HandlePoll(req);
  if (req.IsFetch()) return HandleFetch(req);
  return Answer{404, R"({"status":404,"message":"not found"})"};
}

Server::Answer Server::HandlePoll(const Request& req) {
  std::unique_lock lock(mu_);
  if (poll_answer_) return Answer{poll_answer_->first, poll_answer_->second};
  auto app = req.query.find("appId");
  auto cluster = req.query.find("cluster");
  if (app == req.query.end() || app->second != options_.app_id || cluster == req.query.end() ||
      cluster->second != options_.cluster) {
    return Answer{404, R"({"status":404,"message":"unknown app or cluster"})"};
  }
  std::map<std::string, int64_t> known;
  auto list = nlohmann::json::parse(req.query.count("notifications") ? req.query.at("notifications") : "", nullptr,
                                    false);
  if (!list.is_array()) return Answer{400, R"({"status":400,"message":"bad notifications"})"};
  for (const auto& n : list) {
    if (!n.is_object()) return Answer{400, R"({"status":400,"message":"bad notification"})"};
    known[n.value("namespaceName", std::string())] = n.value("notificationId", int64_t{0});
  }
  auto changed = [&] {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [ns, id] : known) {
      auto it = namespaces_.find(ns);
      // Any difference counts, not only a higher id, so a client that reports 7 when the namespace
      // is at 5 is told at once. Names not in namespaces_ are passed over and stay unreported
      // until they are published.
      if (it == namespaces_.end() || it->second.notification_id == id) continue;
      std::string detail_key = options_.app_id + "+" + options_.cluster + "+" + ns;
      out.push_back({{"namespaceName", ns},
                     {"notificationId", it->second.notification_id},
                     {"messages", {{"details", {{detail_key, it->second.notification_id}}}}}});
    }
    return out;
  };
  // Set once, before the loop, so changes to other namespaces wake the poll without lengthening
  // the hold.
  auto deadline = std::chrono::steady_clock::now() + options_.hold;
  uint64_t stop_generation = 0;
  while (true) {
    nlohmann::json news = changed();
    if (!news.empty()) return Answer{200, news.dump()};
    if (!running_) return Answer{0, ""};
    stop_generation = generation_;
    // Waiting releases the lock so that Publish can run. The generation was noted under the same
    // lock as the look at the namespaces, so no publish can slip in between the two. If it moves,
    // the loop looks again; if the deadline passes first, the answer is 304.
    if (cv_.wait_until(lock, deadline, [&] { return generation_ != stop_generation; })) continue;
    return Answer{304, ""};
  }
}

Server::Answer Server::HandleFetch(const Request& req) {
  std::vector<std::string> seg = Split(req.path, '/');  // "", "configs", app, cluster, ns
  if (seg.size() != 5) return Answer{404, ""};
  const std::string& ns = seg[4];
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    // Faults are tried in a fixed order, drop, set answer, delay, and before app and cluster are
    // checked. A dropped fetch therefore does not use up a delay.
    Fault& f = faults_[ns];
    if (f.drop > 0) {
      --f.drop;
      return Answer{0, ""};
    }
    if (f.answer) return Answer{f.answer->first, f.answer->second};
    if (f.delay_count > 0) {
      --f.delay_count;
      delay = f.delay;
    }
  }
  if (delay.count() > 0) {
    std::unique_lock lock(mu_);
    // The lock is free during the delay and the namespace is looked up only afterwards, so the
    // reply carries what is published by then. Stop ends the delay early.
    cv_.wait_for(lock, delay, [&] { return !running_; });
    if (!running_) return Answer{0, ""};
  }
  std::lock_guard lock(mu_);
  if (seg[2] != options_.app_id || seg[3] != options_.cluster) return Answer{404, ""};
  auto it = namespaces_.find(ns);
  if (it == namespaces_.end()) return Answer{404, R"({"status":404,"message":"namespace not found"})"};
  auto rk = req.query.find("releaseKey");
  if (rk != req.query.end() && rk->second == it->second.release_key) return Answer{304, ""};
  nlohmann::json configs = nlohmann::json::object();
  for (const auto& [k, v] : it->second.configurations) configs[k] = v;
  nlohmann::json body = {{"appId", options_.app_id},
                         {"cluster", options_.cluster},
                         {"namespaceName", ns},
                         {"configurations", configs},
                         {"releaseKey", it->second.release_key}};
  return Answer{200, body.dump()};
}

// Call with mu_ held. Each publish takes a new id from one counter shared by all namespaces, and
// the release key is built from it. Even unchanged content thus gets a new key, and a fetch with
// the old key is answered 200 rather than 304.
void Server::Publish(const std::string& ns, KeyValues configurations) {
  Namespace& n = namespaces_[ns];
  n.configurations = std::move(configurations);
  n.notification_id = ++last_id_;
  n.release_key = "20240101000000-" + std::to_string(n.notification_id);
  ++generation_;
  cv_.notify_all();
}

void Server::SetNamespace(const std::string& ns, KeyValues configurations) {
  std::lock_guard lock(mu_);
  Publish(ns, std::move(configurations));
}

void Server::SetContent(const std::string& ns, const std::string& content) { SetNamespace(ns, {{"content", content}}); }

void Server::Republish(const std::string& ns) {
  std::lock_guard lock(mu_);
  // An absent namespace is created by this lookup and then published with no keys.
  KeyValues current = namespaces_[ns].configurations;
  Publish(ns, std::move(current));
}

void Server::RemoveNamespace(const std::string& ns) {
  std::lock_guard lock(mu_);
  namespaces_.erase(ns);
  ++generation_;
  cv_.notify_all();
}

std::optional<KeyValues> Server::GetNamespace(const std::string& ns) const {
  std::lock_guard lock(mu_);
  auto it = namespaces_.find(ns);
  if (it == namespaces_.end()) return std::nullopt;
  return it->second.configurations;
}

std::string Server::ReleaseKey(const std::string& ns) const {
  std::lock_guard lock(mu_);
  auto it = namespaces_.find(ns);
  return it == namespaces_.end() ? std::string() : it->second.release_key;
}

void Server::DropFetches(const std::string& ns, int count) {
  std::lock_guard lock(mu_);
  // Replaces the number still left rather than adding to it; 0 ends the drops.
  faults_[ns].drop = count;
}

void Server::DelayFetches(const std::string& ns, std::chrono::milliseconds delay, int count) {
  std::lock_guard lock(mu_);
  faults_[ns].delay = delay;
  faults_[ns].delay_count = count;
}

void Server::SetFetchAnswer(const std::string& ns, int status, std::string body) {
  std::lock_guard lock(mu_);
  faults_[ns].answer = std::make_pair(status, std::move(body));
}

void Server::SetPollAnswer(int status, std::string body) {
  std::lock_guard lock(mu_);
  poll_answer_ = std::make_pair(status, std::move(body));
}

void Server::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
  poll_answer_.reset();
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

void Server::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

bool Server::WaitForRequest(const std::function<bool(const Request&)>& match,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // match runs under mu_, so it must not call methods of this server that lock it. The whole log
  // is searched, so a request from before the call counts too; call ClearRequests first to wait
  // for a new one.
  return cv_.wait_for(lock, timeout, [&] {
    for (const Request& r : log_) {
      if (match(r)) return true;
    }
    return false;
  });
}

namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

KeyValues ParseProperties(const std::string& text) {
  KeyValues out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#' || line[start] == '!') continue;
    // Only the first = splits, so "a = b=c" gives key "a" and value "b=c". A line without one is
    // skipped, and a repeated key keeps its last value.
    size_t eq = line.find('=', start);
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      size_t a = s.find_first_not_of(" \t");
      size_t b = s.find_last_not_of(" \t");
      return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    out[trim(line.substr(start, eq - start))] = trim(line.substr(eq + 1));
  }
  return out;
}

}  // namespace

bool LoadNamespaces(const std::string& path, std::map<std::string, KeyValues>* out, std::string* error) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    *error = "stat " + path + ": " + std::strerror(errno);
    return false;
  }
  out->clear();
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      *error = "open " + path + ": " + std::strerror(errno);
      return false;
    }
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name.empty() || name[0] == '.') continue;
      std::string file = path + "/" + name;
      struct stat fs{};
      if (::stat(file.c_str(), &fs) != 0 || !S_ISREG(fs.st_mode)) continue;
      std::string text;
      if (!ReadFile(file, &text)) continue;
      const std::string suffix = ".properties";
      // app.properties becomes namespace app with a key per line, while rules.json keeps its full
      // name and holds the whole text under content.
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        (*out)[name.substr(0, name.size() - suffix.size())] = ParseProperties(text);
      } else {
        (*out)[name] = KeyValues{{"content", text}};
      }
    }
    ::closedir(dir);
    return true;
  }
  std::string text;
  if (!ReadFile(path, &text)) {
    *error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) {
    *error = path + ": not a JSON object of namespaces";
    return false;
  }
  for (const auto& [ns, values] : doc.items()) {
    if (!values.is_object()) {
      *error = path + ": namespace " + ns + " is not an object";
      return false;
    }
    KeyValues& kv = (*out)[ns];
    // Values end up as text: a string is taken without its quotes, and 5 or true becomes "5" or
    // "true" through dump().
    for (const auto& [k, v] : values.items()) kv[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  return true;
}

}  // namespace apollo
