/*
 * Builds the signed text that goes before each request and wraps it in a filter that passes the
 * extended body on to the next handler.
 */
#include "hulvoclient/auth_prefix.h"

#include <ctime>

#include "utils/coding.h"
#include "utils/convert.h"

namespace hulvoclient {

std::string BuildAuthPrefix(std::string_view appID, std::string_view authKey, int64_t unixSeconds,
                            std::string_view clientInfo) {
  std::string t = utils::I64toA(unixSeconds);
  std::string signed_text;
  signed_text.reserve(appID.size() + t.size() + authKey.size() + 2);
  signed_text.append(appID).append("&").append(t).append("&").append(authKey);
  std::string prefix;
  prefix.reserve(appID.size() + t.size() + 32 + clientInfo.size() + 3);
  // No separator is needed before clientInfo, since the hex MD5 is always 32 characters long.
  prefix.append(appID).append("|").append(t).append("|").append(utils::Md5Sum(signed_text)).append(clientInfo);
  prefix.push_back('\0');
  return prefix;
}

hprose::AfterFilterHandler MakeAuthFilter(std::shared_ptr<const Option> option) {
  return [option = std::move(option)](const hprose::Bytes& request, hprose::Context& ctx,
                                      const hprose::FilterNext& next) -> utils::Result<hprose::Bytes> {
    // The clock is read on each call, so every request carries its own time and signature.
    hprose::Bytes body =
        BuildAuthPrefix(option->AppID, option->AuthKey, static_cast<int64_t>(std::time(nullptr)), ctx.Get(kClientInfoKey));
    body.append(request);
    return next(body, ctx);
  };
}

}  // namespace hulvoclient
