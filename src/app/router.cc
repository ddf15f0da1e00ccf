#include "app/router.h"

#include <string_view>
#include <utility>

#include "app/throughput.h"

namespace app {

Router::Router(std::string prefix, RoutingTable routes)
    : state_(std::make_shared<const State>(State{std::move(prefix), std::move(routes)})) {}

HandlerResult Router::operator()(const kafka::Message& msg) const {
  std::string_view name = msg.Topic;
  const std::string& prefix = state_->prefix;
  if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());

  auto it = state_->routes.find(name);
  if (it == state_->routes.end() || !it->second) return unrouted(msg);

  HandlerResult r = it->second(msg);
  if (r.commit) counter.Add(1);
  return r;
}

kafka::ConsumerHandler Router::AsHandler() const {
  Router self = *this;
  return [self](const kafka::Message& msg) { return self(msg); };
}

HandlerResult unrouted(const kafka::Message&) { return HandlerResult{false, utils::Status::Ok()}; }

RoutingTable ServiceRoutes() {
  // Each topic handler replaces its `unrouted` placeholder here.
  return RoutingTable{
      {"login", unrouted},      // topicHandlerLogin
      {"login2", unrouted},     // topicHandlerLogin2
      {"enterexit", unrouted},  // topicHandlerEnterExit
      {"promotion", unrouted},  // topicHandlerPromotion
  };
}

}  // namespace app
