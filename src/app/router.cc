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

HandlerResult Router::operator()(const kafka::Message& msg) const {
  std::string_view name = msg.Topic;
  const std::string& prefix = state_->prefix;
  if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());

  auto it = state_->routes.find(name);
  if (it == state_->routes.end() || !it->second) return unrouted(msg);

  HandlerResult r = it->second(msg);
  // A message the runner handles again is counted when it is done with.
  if (r.commit && !kafka::WantsRetry(r)) counter.Add(1);
  return r;
}

kafka::ConsumerHandler Router::AsHandler() const {
  Router self = *this;
  return [self](const kafka::Message& msg) { return self(msg); };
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
