/*
 * Carries a call through two nested chains: invoke handlers wrap the encoding and decoding, and
 * inside them filters wrap the transport and see only bytes. Each chain recurses by index, and
 * reaching the end of its list runs the inner stage. One Context, living in Invoke's frame, is
 * passed by reference through both. The call path reads the client's lists without a lock, which
 * is why they must be complete before calls begin.
 */
#include "hprose/client.h"

#include <algorithm>
#include <random>

#include "hprose/rpc_codec.h"

namespace hprose {

utils::Status Client::SetURIList(const std::vector<std::string>& uris) {
  if (uris.empty()) return utils::Status::InvalidArgument("uriList must contain at least one uri");
  // An empty list has returned by now, so a failed call leaves the earlier addresses in place.
  uris_ = uris;
  // Shuffled so that many processes spread over the servers.
  std::mt19937 rng(std::random_device{}());
  std::shuffle(uris_.begin(), uris_.end(), rng);
  current_uri_ = 0;
  return {};
}

// The reference points into uris_, so a later SetURIList invalidates it.
const std::string& Client::URI() const {
  static const std::string kNone;
  return uris_.empty() ? kNone : uris_[current_uri_];
}

utils::Result<Value> Client::Invoke(const std::string& name, const List& args, const InvokeSettings& settings) const {
  // Only an unset time-out falls back to the client's; an explicit zero is kept and means no
  // limit.
  Context ctx(name, settings.timeout.value_or(timeout_));
  return RunHandlers(0, name, args, ctx, settings);
}

// With two handlers, i goes 0, 1, 2, and 2 makes the remote call.
utils::Result<Value> Client::RunHandlers(size_t i, const std::string& name, const List& args, Context& ctx,
                                         const InvokeSettings& settings) const {
  if (i == invoke_handlers_.size()) return CallRemote(name, args, ctx, settings);
  // Two pointers' worth of captures keeps the continuation inside
  // std::function's own storage: no allocation per handler and call.
  struct Chain {
    const Client* client;
    const InvokeSettings* settings;
  } chain{this, &settings};
  // The continuation points into this frame, so a handler must not keep next after it returns.
  const Chain* cp = &chain;
  size_t next_index = i + 1;
  InvokeNext next = [cp, next_index](const std::string& n, const List& a, Context& c) {
    return cp->client->RunHandlers(next_index, n, a, c, *cp->settings);
  };
  return invoke_handlers_[i](name, args, ctx, next);
}

utils::Result<Value> Client::CallRemote(const std::string& name, const List& args, Context& ctx,
                                        const InvokeSettings& settings) const {
  // The name is the one the last handler passed on; ctx.method() still gives the one Invoke
  // received.
  auto request = EncodeCall(name, args, settings.by_ref, settings.simple);
  if (!request.ok()) {
    // Arguments that cannot be encoded fail the same way every time.
    const utils::Status& st = request.status();
    return st.code() == utils::Code::kUnknown ? utils::Status::InvalidArgument(st.message()) : st;
  }
  auto reply = RunFilters(0, *request, ctx);
  if (!reply.ok()) return reply.status();
  // A reply that cannot be read is Internal; the server's own "E" answer
  // keeps no particular kind (what it means is the service's to say).
  auto decoded = DecodeReply(*reply);
  if (!decoded.ok()) return utils::Status::Internal(decoded.status().message());
  if (decoded->functions) return utils::Status::Internal("hprose: unexpected function list in reply");
  if (decoded->results.size() != 1) {
    return utils::Status::Internal("hprose: reply holds " + std::to_string(decoded->results.size()) +
                                   " results for one call");
  }
  CallResult& res = decoded->results[0];
  // Returning here leaves ref_args() as it was, possibly filled by an earlier attempt of a handler
  // that calls next repeatedly.
  if (res.error) return utils::Status::Error(std::move(*res.error));
  if (settings.by_ref) ctx.mutable_ref_args() = std::move(res.args);
  return std::move(res.value);
}

utils::Result<Bytes> Client::RunFilters(size_t i, const Bytes& request, Context& ctx) const {
  if (i == filters_.size()) {
    // Checked only at the end of the chain, so a filter that answers by itself needs no transport.
    if (!transport_) return utils::Status::Internal("hprose: the client has no transport");
    return transport_(request, ctx);
  }
  size_t next_index = i + 1;
  FilterNext next = [this, next_index](const Bytes& req, Context& c) { return RunFilters(next_index, req, c); };
  return filters_[i](request, ctx, next);
}

RemoteMethod Client::Bind(std::string name) const { return RemoteMethod(this, std::move(name)); }

// A default-constructed method has a null client and gets an error here; a client already
// destroyed cannot be detected.
utils::Result<Value> RemoteMethod::operator()(const List& args, const InvokeSettings& settings) const {
  if (client_ == nullptr) return utils::Status::Internal("hprose: method " + name_ + " is not bound to a client");
  return client_->Invoke(name_, args, settings);
}

}  // namespace hprose
