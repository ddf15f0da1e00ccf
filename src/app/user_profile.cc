#include "app/user_profile.h"

#include <ctime>
#include <string>
#include <strings.h>

#include "app/flat_json.h"
#include "utils/convert.h"

namespace app {

utils::Status decodeUserShareData(std::string_view text, userShareData* out) {
  userShareData data;
  auto outcome = flatjson::DecodeObject(text, "app.userShareData",
                                        [&data](std::string_view key, const flatjson::Value& v) {
                                          int64_t* field = nullptr;
                                          auto is = [&key](const char* name) {
                                            return key.size() == std::char_traits<char>::length(name) &&
                                                   strncasecmp(key.data(), name, key.size()) == 0;
                                          };
                                          if (is("ld")) {
                                            field = &data.LoginDays;
                                          } else if (is("fu")) {
                                            field = &data.FissionUsers;
                                          } else if (is("stt")) {
                                            field = &data.ShareToTimeline;
                                          } else if (is("stg")) {
                                            field = &data.ShareToGroup;
                                          } else if (is("ad")) {
                                            field = &data.AD;
                                          }
                                          if (field == nullptr) return std::string();  // not a member of ours
                                          return flatjson::TakeInt64(v, "int64", field);
                                        });
  if (!outcome.status.ok()) return outcome.status;
  *out = data;
  return utils::Status::Ok();
}

IDCardInfo idCardInfoInYear(std::string_view idcard, int64_t year) {
  IDCardInfo info;
  if (idcard.size() != 18) return info;
  info.age = year - utils::Atoi(idcard.substr(6, 4));
  info.sex = static_cast<int8_t>(utils::Atoi(idcard.substr(16, 1)) % 2);
  return info;
}

int64_t currentYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<int64_t>(local.tm_year) + 1900;
}

std::tuple<int8_t, int64_t> getInfoByIDCard(std::string_view idcard) {
  IDCardInfo info = idCardInfoInYear(idcard, currentYear());
  return {info.sex, info.age};
}

}  // namespace app
