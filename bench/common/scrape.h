#pragma once

// Reading the service's metrics endpoint from a benchmark: one GET of
// /metrics over a plain socket, and sums and quantiles of its series in the
// text exposition format (only what the benchmarks need: no escapes inside
// label values are looked at beyond the quotes).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// The body of GET /metrics at host:port (an IPv4 address), empty when it
// cannot be had within about five seconds.
inline std::string ScrapeMetrics(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1 &&
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /metrics HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  const size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

// One sample line: the series' name, its labels' text (inside the braces,
// empty without) and its value.
struct Sample {
  std::string name, labels;
  double value = 0;
};

inline std::vector<Sample> ParseSamples(const std::string& text) {
  std::vector<Sample> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    Sample s;
    size_t end_name = line.find_first_of("{ ");
    if (end_name == std::string::npos) continue;
    s.name = line.substr(0, end_name);
    size_t at = end_name;
    if (line[at] == '{') {
      const size_t close = line.rfind('}');
      if (close == std::string::npos) continue;
      s.labels = line.substr(at + 1, close - at - 1);
      at = close + 1;
    }
    s.value = std::strtod(line.c_str() + at, nullptr);
    out.push_back(std::move(s));
  }
  return out;
}

// The value of label `key` in a labels' text, empty when it has none.
inline std::string LabelValue(const std::string& labels, const std::string& key) {
  const std::string want = key + "=\"";
  for (size_t at = labels.find(want); at != std::string::npos; at = labels.find(want, at + 1)) {
    if (at == 0 || labels[at - 1] == ',') {
      const size_t from = at + want.size(), to = labels.find('"', from);
      return to == std::string::npos ? "" : labels.substr(from, to - from);
    }
  }
  return "";
}

// The sum of the series `name` whose labels contain every `key="value"` of
// `match`.
inline double SumOf(const std::vector<Sample>& samples, const std::string& name,
                    const std::map<std::string, std::string>& match = {}) {
  double sum = 0;
  for (const Sample& s : samples) {
    if (s.name != name) continue;
    bool ok = true;
    for (const auto& [k, v] : match) ok = ok && LabelValue(s.labels, k) == v;
    if (ok) sum += s.value;
  }
  return sum;
}

// A histogram's cumulative buckets summed over all its label sets (less
// `before`'s, for a window): upper bound to count.
inline std::map<double, double> Buckets(const std::vector<Sample>& samples, const std::string& name,
                                        const std::vector<Sample>* before = nullptr) {
  std::map<double, double> out;
  auto add = [&](const std::vector<Sample>& from, double sign) {
    for (const Sample& s : from) {
      if (s.name != name + "_bucket") continue;
      const std::string le = LabelValue(s.labels, "le");
      if (le.empty()) continue;
      const double bound = le == "+Inf" ? 1e300 : std::strtod(le.c_str(), nullptr);
      out[bound] += sign * s.value;
    }
  };
  add(samples, 1);
  if (before != nullptr) add(*before, -1);
  return out;
}

// The q-quantile of cumulative buckets, interpolated linearly inside its
// bucket as Prometheus's histogram_quantile does; the highest finite bound
// when it falls in the last bucket; -1 when the buckets are empty.
inline double Quantile(const std::map<double, double>& buckets, double q) {
  if (buckets.empty()) return -1;
  const double total = buckets.rbegin()->second;
  if (total <= 0) return -1;
  const double rank = q * total;
  double lower = 0, below = 0, highest_finite = 0;
  for (const auto& [bound, count] : buckets) {
    if (bound < 1e300) highest_finite = bound;
    if (count >= rank) {
      if (bound >= 1e300) return highest_finite;
      const double in = count - below;
      return in <= 0 ? bound : lower + (bound - lower) * (rank - below) / in;
    }
    lower = bound;
    below = count;
  }
  return highest_finite;
}

}  // namespace bench
