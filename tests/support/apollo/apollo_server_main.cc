// apollo-server: the project's Apollo-protocol configuration server for the
// local stack. Serves the namespaces of a directory or JSON file and publishes
// a namespace again whenever its source changes.
//
//   apollo-server [--host H] [--port P] [--app ID] [--cluster C] [--hold-seconds S] PATH

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "apollo_server.h"

namespace {

// Returns exit status 2 so that callers can pass it straight on; a failed load or start gives 1
// instead.
int Usage() {
  std::fprintf(stderr,
               "usage: apollo-server [--host H] [--port P] [--app ID] [--cluster C] [--hold-seconds S] PATH\n"
               "  PATH: a directory (one file per namespace; X.properties holds key=value lines of namespace X,\n"
               "        any other file is a namespace of that name whose key \"content\" is the file's text)\n"
               "        or a JSON file {\"namespace\": {\"key\": \"value\"}}\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  apollo::Server::Options options;
  options.hold = std::chrono::seconds(60);
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i on to the option's value so the loop does not read it as an argument of its own: for
    // a leading "--port 8080", i goes from 1 to 2 and the next pass starts at 3. An option at the
    // very end has no value and ends the program.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(Usage());
      return argv[++i];
    };
    if (arg == "--host") {
      options.host = value();
    } else if (arg == "--port") {
      options.port = static_cast<uint16_t>(std::atoi(value().c_str()));
    } else if (arg == "--app") {
      options.app_id = value();
    } else if (arg == "--cluster") {
      options.cluster = value();
    } else if (arg == "--hold-seconds") {
      options.hold = std::chrono::seconds(std::atoi(value().c_str()));
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      path = arg;
    }
  }
  if (path.empty()) return Usage();

  std::map<std::string, apollo::KeyValues> current;
  std::string error;
  if (!apollo::LoadNamespaces(path, &current, &error)) {
    std::fprintf(stderr, "apollo-server: %s\n", error.c_str());
    return 1;
  }
  apollo::Server server(options);
  for (const auto& [ns, kv] : current) server.SetNamespace(ns, kv);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit this mask. Blocked everywhere, the signals stay pending for sigtimedwait
  // below; otherwise their default action would end the process without Stop.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the server's threads start

  if (!server.Start(&error)) {
    std::fprintf(stderr, "apollo-server: %s\n", error.c_str());
    return 1;
  }
  std::printf("apollo-server listening on %s (app %s, cluster %s, %zu namespaces)\n", server.address().c_str(),
              options.app_id.c_str(), options.cluster.c_str(), current.size());
  std::fflush(stdout);

  // Looks at the source once a second; a changed namespace is published again.
  while (true) {
    timespec one_second{1, 0};
    // Gives -1 when the second passes without a signal; the source is then read again.
    int sig = sigtimedwait(&stop_signals, nullptr, &one_second);
    if (sig == SIGINT || sig == SIGTERM) break;
    std::map<std::string, apollo::KeyValues> fresh;
    // A failed load leaves the published namespaces and current as they are until the next pass.
    if (!apollo::LoadNamespaces(path, &fresh, &error)) continue;
    for (const auto& [ns, kv] : fresh) {
      auto it = current.find(ns);
      // Equal keys are skipped because SetNamespace makes a new release even for the same values,
      // which would answer held polls every second.
      if (it == current.end() || it->second != kv) {
        server.SetNamespace(ns, kv);
        std::printf("apollo-server: published %s\n", ns.c_str());
        std::fflush(stdout);
      }
    }
    for (const auto& [ns, kv] : current) {
      if (fresh.count(ns) == 0) server.RemoveNamespace(ns);
    }
    // Comes after both loops, which compare with the previous state. A removed namespace leaves
    // current too, so it counts as new if it returns.
    current.swap(fresh);
  }
  server.Stop();
  return 0;
}
