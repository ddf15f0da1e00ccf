#pragma once

// The router: the one handler the core gives the consumer runner. It picks the
// topic handler by the message's topic name, calls it and counts the message
// when the handler lets its offset be committed.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kafka/handler.h"
#include "kafka/message.h"

namespace app {

// A commit flag and an error or none; see kafka/handler.h.
using HandlerResult = kafka::HandlerResult;
using TopicHandler = std::function<HandlerResult(const kafka::Message&)>;
// Topic name (without the prefix) to handler; names match exactly.
using RoutingTable = std::map<std::string, TopicHandler, std::less<>>;

class Router {
 public:
  // prefix: removed once from the front of a topic name that begins with it.
  Router(std::string prefix, RoutingTable routes);

  // Safe to call from many worker threads at once: the router never changes
  // after construction.
  HandlerResult operator()(const kafka::Message& msg) const;

  // The router as the runner's handler (shares this router's table).
  kafka::ConsumerHandler AsHandler() const;

  // Whether a handler takes messages of the topic (the full name): the
  // router's answer for the messages of any other is unrouted(). Safe from
  // any thread.
  bool Routes(std::string_view topic) const;
  // Routes() as the runner's routing predicate (kafka::Options::routes), so
  // that it passes messages of topics without a handler over itself.
  std::function<bool(std::string_view)> AsRoutes() const;

 private:
  struct State {
    State(std::string prefix, RoutingTable routes);
    // The handler of a topic (the full name), or none.
    const TopicHandler* HandlerOf(std::string_view topic) const;

    std::string prefix;
    RoutingTable routes;
    // The names that have a handler, with it: a handful, so that a scan that
    // compares sizes first finds one faster than the tree does. Views of
    // `routes`, which never changes.
    struct Route {
      std::string_view name;
      const TopicHandler* handler;
    };
    std::vector<Route> table;
  };
  std::shared_ptr<const State> state_;
};

// The service's routing table: "login", "login2", "enterexit" and "promotion"
// to their topic handlers. The one place where the topic handlers are entered.
RoutingTable ServiceRoutes();

// The result for a topic without a handler: not committed, no error.
HandlerResult unrouted(const kafka::Message& msg);

}  // namespace app
