#pragma once

// The authentication prefix in front of every request body:
//
//   AppID "|" T "|" S C NUL hprose-request
//
// T is the Unix time in whole seconds, S the lower-case hex MD5 of
// AppID "&" T "&" AuthKey, C the call context's "clientinfo" text (empty but
// for OpDataX, where it is "|app|channel|region"). Replies carry no prefix.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hprose/client.h"
#include "hulvoclient/option.h"

namespace hulvoclient {

// Context key under which the invoke handler leaves the client information.
inline constexpr const char* kClientInfoKey = "clientinfo";

// The prefix including its zero byte.
std::string BuildAuthPrefix(std::string_view appID, std::string_view authKey, int64_t unixSeconds,
                            std::string_view clientInfo);

// The after filter that prepends the prefix, signed with the current time.
hprose::AfterFilterHandler MakeAuthFilter(std::shared_ptr<const Option> option);

}  // namespace hulvoclient
