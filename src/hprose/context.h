#pragma once

// The per-call context and settings of the RPC client.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "hprose/value.h"

namespace hprose {

// Options of one call; unset fields take the client's defaults.
struct InvokeSettings {
  std::optional<std::chrono::milliseconds> timeout;  // the client's (30 s) when unset
  bool by_ref = false;  // ask for the arguments back ("t"); they land in Context::ref_args()
  bool simple = false;  // encode the arguments without references
};

// Lives for one call and is handed to every invoke handler, after filter and
// the transport. Text entries are free for handlers to use; a missing key
// reads as empty text.
class Context {
 public:
  Context(std::string method, std::chrono::milliseconds timeout) : method_(std::move(method)), timeout_(timeout) {}

  const std::string& method() const { return method_; }
  // Time the transport waits for the reply; zero or negative means no limit.
  std::chrono::milliseconds timeout() const { return timeout_; }
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

  // Text entries by key; Get of a missing key is "".
  const std::string& Get(std::string_view key) const {
    static const std::string kNone;
    auto it = entries_.find(std::string(key));
    return it == entries_.end() ? kNone : it->second;
  }
  void Set(std::string_view key, std::string value) { entries_[std::string(key)] = std::move(value); }
  bool Has(std::string_view key) const { return entries_.count(std::string(key)) != 0; }

  // Arguments the server sent back after a by-reference call.
  const std::optional<List>& ref_args() const { return ref_args_; }
  std::optional<List>& mutable_ref_args() { return ref_args_; }

 private:
  std::string method_;
  std::chrono::milliseconds timeout_;
  std::unordered_map<std::string, std::string> entries_;
  std::optional<List> ref_args_;
};

}  // namespace hprose
