#include "app/router.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "app/throughput.h"
#include "app/topic_handler_enterexit.h"
#include "app/topic_handler_login.h"
#include "app/topic_handler_login2.h"
#include "app/topic_handler_promotion.h"
#include "db/pool.h"

namespace app {

Router::State::State(std::string prefix_in, RoutingTable routes_in)
    : prefix(std::move(prefix_in)), routes(std::move(routes_in)) {
  for (const auto& [name, handler] : routes) {
    // An entry with an empty function is skipped, so its topic is unrouted. Map nodes stay put, so
    // the handler's address holds.
    if (handler) table.push_back(Route{name, &handler});
  }
}

const TopicHandler* Router::State::HandlerOf(std::string_view name) const {
  // With prefix "dev.", both "dev.login" and plain "login" find "login".
  if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
  for (const Route& r : table) {
    // Empty names skip memcmp, whose pointers must not be null.
    if (r.name.size() == name.size() && (name.empty() || std::memcmp(r.name.data(), name.data(), name.size()) == 0)) {
      return r.handler;
    }
  }
  return nullptr;
}

Router::Router(std::string prefix, RoutingTable routes)
    : state_(std::make_shared<const State>(std::move(prefix), std::move(routes))) {}

HandlerResult Router::operator()(const kafka::Message& msg) const {
  const TopicHandler* h = state_->HandlerOf(msg.Topic);
  if (!h) return unrouted(msg);

  HandlerResult r;
  {
    // A message's statements (a read, then the write it decides) run on one
    // connection, taken from the pool once.
    db::HoldConnection hold;
    r = (*h)(msg);
  }
  // A message the runner handles again (after a pause or once what it
  // waits for has come) is counted when it is done with.
  if (r.commit && !kafka::Waits(r) && !kafka::WantsRetry(r)) counter.Add(1);
  return r;
}

kafka::ConsumerHandler Router::AsHandler() const {
  // The copy keeps the state alive after this router is gone.
  Router self = *this;
  return [self](const kafka::Message& msg) { return self(msg); };
}

bool Router::Routes(std::string_view topic) const { return state_->HandlerOf(topic) != nullptr; }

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
