// The cost of escaping one text value, as a statement's binding pays it for
// each text it holds, through the connection (Conn::AppendEscaped) next to
// the driver's mysql_real_escape_string on the same connection, for the
// texts the service writes: a time (no byte to escape), game tallies of
// several sizes (quotes to escape), a text with an apostrophe, and one with
// a character beyond ASCII. A program, not a test: run it by hand.
//
//   escape_bench [--calls N] [--rounds R]
//
// Rounds alternate the two ways; each prints nanoseconds per call, and the
// last line gives the medians.

#include <mariadb/mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/conn.h"
#include "mariadb_server.h"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 2000000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--calls")) calls = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  auto srv = testdb::MariaDB::Start();
  if (!srv.ok()) {
    std::fprintf(stderr, "server: %s\n", srv.status().message().c_str());
    return 1;
  }
  db::ConnSettings s;
  s.host = (*srv)->host();
  s.port = static_cast<unsigned>((*srv)->port());
  s.user = (*srv)->user();
  s.pass = (*srv)->pass();
  s.charset = "utf8mb4";
  auto c = db::Conn::Dial(s);
  if (!c.ok()) {
    std::fprintf(stderr, "dial: %s\n", c.status().message().c_str());
    return 1;
  }
  db::Conn& conn = **c;
  struct Text {
    const char* name;
    std::string text;
  };
  const std::vector<Text> texts = {
      {"time", "2021-03-02 08:00:00"},
      {"tally 2 games", R"({"1":1,"3":2})"},
      {"tally 8 games", R"({"1":4,"3":2,"7":9,"12":1,"31":3,"99":12,"105":1,"1001":2})"},
      {"tally 40 games", [] {
         std::string t = "{";
         for (int g = 1; g <= 40; ++g) t += (g > 1 ? ",\"" : "\"") + std::to_string(g * 7) + "\":" + std::to_string(g);
         return t + "}";
       }()},
      {"apostrophe", "it's a nick"},
      {"beyond ASCII", "h\xc3\xa9llo"},
  };
  std::printf("%-16s %8s %14s %14s\n", "text", "bytes", "conn ns/call", "driver ns/call");
  for (const Text& t : texts) {
    std::vector<double> own, driver;
    std::string out;
    std::string buf(t.text.size() * 2 + 1, '\0');
    size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      for (long k = 0; k < calls; ++k) {
        out.clear();
        conn.AppendEscaped(out, t.text);
        sink += out.size();
      }
      auto t1 = std::chrono::steady_clock::now();
      for (long k = 0; k < calls; ++k) {
        sink += mysql_real_escape_string(conn.mysql(), buf.data(), t.text.data(), t.text.size());
      }
      auto t2 = std::chrono::steady_clock::now();
      own.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(calls));
      driver.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / static_cast<double>(calls));
    }
    std::printf("%-16s %8zu %14.1f %14.1f%s\n", t.name, t.text.size(), Median(own), Median(driver),
                sink == 0 ? " " : "");
  }
  return 0;
}
