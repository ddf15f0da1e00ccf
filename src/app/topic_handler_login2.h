#pragma once

// The login2 topic: login-flow events that carry a user's registration. A
// registering event inserts the user's row into promotion.users (an existing
// row is left as it is) and copies the registration source into the
// platform's user table in the second database.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "kafka/handler.h"
#include "kafka/message.h"
#include "utils/status.h"

namespace app {

// One decoded login2 message. Every message is decoded into a fresh
// zero-valued record, so nothing of an earlier message can leak into a later
// one.
struct Login2Msg {
  uint32_t UserID = 0;     // userid; 0 makes the message invalid
  uint32_t AppID = 0;      // appid
  uint32_t ChannelID = 0;  // channelid
  uint64_t Version = 0;    // version
  std::string DeviceCode;  // devicecode
  std::string Time;        // actiontime: becomes the last login time
  std::string RegTime;     // regtime
  std::string RegIP;       // regip
  std::string PhoneNumber; // phonenumber
  std::string Source;      // source
  int64_t Event = 0;       // event: bits 1, 2 and 4 mark a registration
  int64_t Platform = 0;    // platform
  bool IsWebSocket = false;  // ismingamelogin

  auto FieldValues() const {
    return std::tie(UserID, AppID, ChannelID, Version, DeviceCode, Time, RegTime, RegIP,
                    PhoneNumber, Source, Event, Platform, IsWebSocket);
  }
};

// Decodes one JSON object into `*msg` by the standard rules: member names
// match exactly or else without regard to letter case; a member whose JSON
// type or range does not fit its field fails the decoding (a text for a
// number, a negative or too large number for an unsigned field, a fraction or
// exponent for an integer); null leaves the field as it is; unknown members
// are ignored. Invalid UTF-8 inside texts reads as U+FFFD.
utils::Status DecodeLogin2Msg(std::string_view value, Login2Msg* msg);

// The registration bits of `event`: 1, 2 or 4.
inline bool IsRegistration(int64_t event) { return (event & (1 | 2 | 4)) != 0; }

// Handler of the login2 topic.
//   not a JSON object that fits Login2Msg: false, the decoding error
//   userid 0 or absent: Error "invalid message: %s", true
//   no registration bit: true, nothing written
//   otherwise: INSERT IGNORE into promotion.users, then HomePage of
//   tusertableex set to the source when it is not empty; failed writes are
//   logged and the result is still true.
// Except: when the product lookup, the insert or the update fails in a way
// that may go away (app/failed_step.h; both writes are harmless to repeat,
// so an unknown outcome counts too), the result is that failure for the
// runner to retry, and nothing is logged.
kafka::HandlerResult topicHandlerLogin2(const kafka::Message& msg);

}  // namespace app
