#pragma once

// Calls and replies of the Hprose RPC layer.
//
//   request = 1*( "C" name [ args-list [ "t" ] ] ) "z"   |  "z" (function list)
//   reply   = 1*( "R" value [ "A" args-list ] | "E" text ) "z"  |  "F" list "z"
//
// Each call, result, argument list and error message is a scope of its own
// (fresh reference and class tables). The method name is always written in
// the "s" form and takes no reference slot.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hprose/value.h"
#include "utils/status.h"

namespace hprose {

struct Call {
  std::string name;
  List args;            // omitted on the wire when empty and not by_ref
  bool by_ref = false;  // "t": ask the server to send the arguments back
  friend bool operator==(const Call&, const Call&) = default;
};

struct Request {
  std::vector<Call> calls;  // empty: the function-list request "z"
  friend bool operator==(const Request&, const Request&) = default;
};

// The answer to one call: a result value (with the arguments again after a
// by-reference call) or the failure message of an "E".
struct CallResult {
  Value value;
  std::optional<List> args;
  std::optional<std::string> error;

  bool ok() const { return !error.has_value(); }
  friend bool operator==(const CallResult&, const CallResult&) = default;
};

struct Reply {
  std::vector<CallResult> results;  // one per call, in call order
  std::optional<List> functions;    // set for an "F" reply (function list)
  friend bool operator==(const Reply&, const Reply&) = default;
};

// One call "C...z". simple: no references inside the arguments.
utils::Result<Bytes> EncodeCall(std::string_view name, const List& args, bool by_ref = false, bool simple = false);
utils::Result<Bytes> EncodeRequest(const Request& req, bool simple = false);
utils::Result<Request> DecodeRequest(std::string_view bytes);

utils::Result<Bytes> EncodeReply(const Reply& reply, bool simple = false);
// Shortcuts for the common replies "R value z" and "E message z".
utils::Result<Bytes> EncodeResult(const Value& v, bool simple = false);
Bytes EncodeError(std::string_view message);
utils::Result<Reply> DecodeReply(std::string_view bytes);

// The reply to a single call: its value, or an error carrying the server's
// message for an "E" reply, or a decoding error. Arguments sent back after a
// by-reference call are stored in *ref_args when given.
utils::Result<Value> DecodeSingleReply(std::string_view bytes, std::optional<List>* ref_args = nullptr);

}  // namespace hprose
