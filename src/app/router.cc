#include "app/router.h"

#include <string_view>
#include <utility>

#include "app/throughput.h"
#include "app/topic_handler_enterexit.h"
#include "app/topic_handler_login.h"
#include "app/topic_handler_login2.h"
#include "app/topic_handler_promotion.h"

namespace app {

Router::Router(std::string prefix, RoutingTable routes)
    : state_(std::make_shared<const State>(State{std::move(prefix), std::move(routes)})) {}

namespace {

// The handler of a topic, or none.
const TopicHandler* handlerOf(const std::string& prefix, const RoutingTable& routes, std::string_view name) {
  if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
  auto it = routes.find(name);
  if (it == routes.end() || !it->second) return nullptr;
  return &it->second;
}

}  // namespace

HandlerResult Router::operator()(const kafka::Message& msg) const {
  const TopicHandler* h = handlerOf(state_->prefix, state_->routes, msg.Topic);
  if (!h) return unrouted(msg);

  HandlerResult r = (*h)(msg);
  // A message the runner handles again is counted when it is done with.
  if (r.commit && !kafka::WantsRetry(r)) counter.Add(1);
  return r;
}

kafka::ConsumerHandler Router::AsHandler() const {
  Router self = *this;
  return [self](const kafka::Message& msg) { return self(msg); };
}

bool Router::Routes(std::string_view topic) const {
  return handlerOf(state_->prefix, state_->routes, topic) != nullptr;
}

std::function<bool(std::string_view)> Router::AsRoutes() const {
  Router self = *this;
  return [self](std::string_view topic) { return self.Routes(topic); };
}

HandlerResult unrouted(const kafka::Message&) { return HandlerResult{false, utils::Status::Ok()}; }

RoutingTable ServiceRoutes() {
  return RoutingTable{
      {"login", topicHandlerLogin},
      {"login2", topicHandlerLogin2},
      {"enterexit", topicHandlerEnterExit},
      {"promotion", topicHandlerPromotion},
  };
}

}  // namespace app
