#pragma once

// One slot of the operation table: a typed function that, once bound to an
// RPC client, performs one remote call of the method named like the slot.
//
//   Remote<std::string(const hprose::Value&)> UserInfo{"UserInfo"};
//   std::string json = UserInfo(hprose::Value(uint64_t{42}));
//
// Results: void (the reply is dropped), one type (the reply value), or a
// tuple (the reply is a list of them). A slot whose results end in
// utils::Status hands a failed call to that status; any other slot raises it
// as CallError.

#include <string>
#include <utility>

#include "hprose/client.h"
#include "hulvoclient/call_error.h"
#include "hulvoclient/value_convert.h"

namespace hulvoclient {

// The message of a call through a slot that was never bound.
inline constexpr const char* kNotBoundError = "account-service client is not connected";

template <class Sig>
class Remote;

template <class R, class... A>
class Remote<R(A...)> {
 public:
  using Result = R;

  explicit Remote(const char* name) : name_(name) {}

  const char* name() const { return name_; }
  bool bound() const { return method_.bound(); }
  void Bind(const hprose::Client& client) { method_ = client.Bind(name_); }

  R operator()(const A&... args) const {
    utils::Result<hprose::Value> reply = Invoke(args...);
    utils::Status failure;
    if constexpr (std::is_void_v<R>) {
      TakeResults<R>(reply, &failure);
      if (!failure.ok()) throw CallError(name_, failure);
    } else {
      R out = TakeResults<R>(reply, &failure);
      if (!failure.ok()) throw CallError(name_, failure);
      return out;
    }
  }

 private:
  utils::Result<hprose::Value> Invoke(const A&... args) const {
    if (!method_.bound()) return utils::Status::Unavailable(kNotBoundError);
    hprose::List list;
    list.reserve(sizeof...(A));
    (AppendArg(list, args), ...);
    return method_(list);
  }

  const char* name_;
  hprose::RemoteMethod method_;
};

}  // namespace hulvoclient
