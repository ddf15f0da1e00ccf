#pragma once

// Hprose RPC client core.
//
// API overview
//   Values and codec   hprose/value.h (Value, List, Map, Object, DateTime),
//                      hprose/writer.h (Writer, Encode), hprose/reader.h
//                      (Reader, Decode), hprose/rpc_codec.h (EncodeCall,
//                      DecodeReply, DecodeSingleReply, requests/replies).
//   Calls              Client::Invoke(name, args, settings) -> Result<Value>.
//                      A call with several results answers one List holding
//                      them; a call without result answers null. An "E" reply
//                      is an error Status whose message is the server's text.
//   Bound methods      RemoteMethod m = client.Bind("UserInfo"); m(args) or
//                      m.Call(a, b, c) performs the remote call "UserInfo".
//   Invoke handlers    AddInvokeHandler(h): h(name, args, ctx, next) wraps the
//                      whole call (encoding, filters, transport, decoding); it
//                      may change name/args/ctx before next, call next several
//                      times, time it, or answer without calling it. The first
//                      handler added is the outermost.
//   After filters      AddAfterFilterHandler(f): f(request, ctx, next) sees the
//                      encoded request bytes before the transport and the reply
//                      bytes next returns; it may send other bytes (for example
//                      with a prefix). The first added is the outermost.
//   Context            hprose/context.h: per-call text entries (missing key ->
//                      ""), the method name and the call's time-out.
//   Transport          SetTransport(fn): fn(request bytes, ctx) -> Result<Bytes>;
//                      the time-out to honour is ctx.timeout().
//   Time-out           30 s per call unless SetTimeout or the call's settings
//                      give another.
//   Errors             hprose/errors.h: kTimeoutError ("timeout"),
//                      kClientClosedError ("The Client is already closed"),
//                      RpcError (exception carrying a failure's Status).
//   TCP transport      hprose/full_duplex_tcp_client.h: FullDuplexTCPClient is a
//                      Client whose transport is one multiplexed TCP
//                      connection (Init, Close, socket options).
//
// Threading: install handlers, filters and the transport before the first
// call; after that Invoke may be called from any number of threads at once.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hprose/context.h"
#include "hprose/value.h"
#include "utils/status.h"

namespace hprose {

// The rest of a call after an invoke handler.
using InvokeNext = std::function<utils::Result<Value>(const std::string& name, const List& args, Context& ctx)>;
using InvokeHandler =
    std::function<utils::Result<Value>(const std::string& name, const List& args, Context& ctx, const InvokeNext& next)>;

// The rest of a request after an after filter: sends bytes, returns reply bytes.
using FilterNext = std::function<utils::Result<Bytes>(const Bytes& request, Context& ctx)>;
using AfterFilterHandler =
    std::function<utils::Result<Bytes>(const Bytes& request, Context& ctx, const FilterNext& next)>;

// Carries one encoded request and returns the encoded reply.
using Transport = std::function<utils::Result<Bytes>(const Bytes& request, const Context& ctx)>;

class RemoteMethod;

class Client {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  Client() = default;
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stores the server addresses in shuffled order and makes the first one
  // current. Fails with "uriList must contain at least one uri" on an empty
  // list; transports override it to check their schemes.
  virtual utils::Status SetURIList(const std::vector<std::string>& uris);
  const std::vector<std::string>& URIList() const { return uris_; }
  // The current address ("" before SetURIList).
  const std::string& URI() const;

  void SetTransport(Transport t) { transport_ = std::move(t); }
  void AddInvokeHandler(InvokeHandler h) { invoke_handlers_.push_back(std::move(h)); }
  void AddAfterFilterHandler(AfterFilterHandler f) { filters_.push_back(std::move(f)); }

  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

  // One remote call of method `name` with `args`. Returns the reply value,
  // the server's "E" message as an error, or the failure of the transport or
  // the codec.
  utils::Result<Value> Invoke(const std::string& name, const List& args, const InvokeSettings& settings = {}) const;

  // A callable bound to the remote method `name` of this client; the client
  // must outlive it.
  RemoteMethod Bind(std::string name) const;

 private:
  utils::Result<Value> RunHandlers(size_t i, const std::string& name, const List& args, Context& ctx,
                                   const InvokeSettings& settings) const;
  utils::Result<Value> CallRemote(const std::string& name, const List& args, Context& ctx,
                                  const InvokeSettings& settings) const;
  utils::Result<Bytes> RunFilters(size_t i, const Bytes& request, Context& ctx) const;

  std::vector<std::string> uris_;
  size_t current_uri_ = 0;
  Transport transport_;
  std::vector<InvokeHandler> invoke_handlers_;
  std::vector<AfterFilterHandler> filters_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
};

// A function slot bound to one remote method.
class RemoteMethod {
 public:
  RemoteMethod() = default;
  RemoteMethod(const Client* client, std::string name) : client_(client), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  bool bound() const { return client_ != nullptr; }

  utils::Result<Value> operator()(const List& args, const InvokeSettings& settings = {}) const;
  // Each argument becomes one Value of the argument list.
  template <class... A>
  utils::Result<Value> Call(A&&... args) const {
    return (*this)(List{Value(std::forward<A>(args))...});
  }

 private:
  const Client* client_ = nullptr;
  std::string name_;
};

}  // namespace hprose
