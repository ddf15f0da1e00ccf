/*
 * Ties members of the user and login records to the JSON keys they are read under, so that generic
 * code can fill either record from its table. Each table is built on the first call of its
 * Fields() and the same object is handed to later callers as a const reference. A reader looks up
 * an incoming name there and reaches the member through the matching entry, so the key strings
 * must follow the service's text while the C++ names may differ from them.
 */
#include "hulvoclient/user.h"

#include "hulvoclient/json_field.h"

namespace hulvoclient {

// The keys here are not interchangeable with those of User: AppID is listed under "app" and
// ChannelID under "channel", whereas the members of the same names in User are listed under
// "appid" and "channelid".
const utils::FieldTable<UserLoginData>& UserLoginData::Fields() {
  using U = UserLoginData;
  // A function-local static is set up on first use, and concurrent first calls still build it
  // once. Nothing depends on the order in which globals of different source files are initialized.
  static const utils::FieldTable<U> table{
      "UserLoginData",
      {
          JsonField("Result", &U::Result, "result"),
          JsonField("Msg", &U::Msg, "msg"),
          JsonField("ID", &U::ID, "id"),
          JsonField("IPValue", &U::IPValue, "ipvalue"),
          JsonField("IP", &U::IP, "ip"),
          JsonField("LoginServer", &U::LoginServer, "loginserver"),
          JsonField("HallServer", &U::HallServer, "hallserver"),
          JsonField("Session", &U::Session, "session"),
          JsonField("Version", &U::Version, "version"),
          JsonField("AppID", &U::AppID, "app"),
          JsonField("ChannelID", &U::ChannelID, "channel"),
          JsonField("Client", &U::Client, "client"),
      }};
  return table;
}

// Some keys share nothing with the member name: Ingot is filled from "lottery", Sex from "gender"
// and AvatarImg from "customface". FillRecordFromValue accepts the field name as well as the key,
// in any letter case, and takes the first entry that matches, so a new entry must not repeat a
// name or key already listed.
const utils::FieldTable<User>& User::Fields() {
  // HasBankPass, Sex and IsVorla are int8_t members and hold -128 to 127 only, unlike the 64-bit
  // numbers around them.
  static const utils::FieldTable<User> table{
      "User",
      {
          JsonField("Result", &User::Result, "result"),
          JsonField("Msg", &User::Msg, "msg"),
          JsonField("BrandID", &User::BrandID, "brandid"),
          JsonField("ID", &User::ID, "id"),
          JsonField("UserName", &User::UserName, "username"),
          JsonField("NickName", &User::NickName, "nick"),
          JsonField("HasBankPass", &User::HasBankPass, "hasbankpass"),
          JsonField("Money", &User::Money, "money"),
          JsonField("BankMoney", &User::BankMoney, "bankmoney"),
          JsonField("XZMoney", &User::XZMoney, "xzmoney"),
          JsonField("Ingot", &User::Ingot, "lottery"),
          JsonField("Prestige", &User::Prestige, "prestige"),
          JsonField("Cloth", &User::Cloth, "cloth"),
          JsonField("Sex", &User::Sex, "gender"),
          JsonField("UserType", &User::UserType, "usertype"),
          JsonField("AvatarID", &User::AvatarID, "avatar"),
          JsonField("UserState", &User::UserState, "userstate"),
          JsonField("LastLoginIP", &User::LastLoginIP, "lastloginip"),
          JsonField("LastLoginOutTime", &User::LastLoginOutTime, "lastloginouttime"),
          JsonField("BindMac", &User::BindMac, "bindmac"),
          JsonField("UserFrom", &User::UserFrom, "from"),
          JsonField("AvatarImg", &User::AvatarImg, "customface"),
          JsonField("DeviceCode", &User::DeviceCode, "devicecode"),
          JsonField("IsVorla", &User::IsVorla, "is_vorla"),
          JsonField("RegPlatform", &User::RegPlatform, "regplatform"),
          JsonField("RegGame", &User::RegGame, "reggame"),
          JsonField("ClosureCause", &User::ClosureCause, "closure_cause"),
          JsonField("ClosureTime", &User::ClosureTime, "closure_time"),
          JsonField("ClosureExpire", &User::ClosureExpire, "closure_expire"),
          JsonField("DBBrandID", &User::DBBrandID, "db_brand_id"),
          JsonField("AppID", &User::AppID, "appid"),
          JsonField("ChannelID", &User::ChannelID, "channelid"),
          JsonField("AliID", &User::AliID, "aliid"),
          JsonField("AliType", &User::AliType, "alitype"),
          JsonField("RegDate", &User::RegDate, "regdate"),
          JsonField("RegIP", &User::RegIP, "regip"),
          JsonField("IDCard", &User::IDCard, "idcard"),
          JsonField("MobilePhone", &User::MobilePhone, "mobilephone"),
          JsonField("RealName", &User::RealName, "realname"),
          JsonField("FirstMobilePhone", &User::FirstMobilePhone, "firstmobilephone"),
          JsonField("Source", &User::Source, "source"),
          JsonField("VipValue", &User::VipValue, "vipvalue"),
          JsonField("VipEndTime", &User::VipEndTime, "vipendtime"),
          JsonField("City", &User::City, "city"),
          JsonField("LockRoomID", &User::LockRoomID, "lockroomid"),
          JsonField("JoinRoomCount", &User::JoinRoomCount, "joinroomcount"),
          JsonField("Ping", &User::Ping, "ping"),
          // No key declared: the field's own name.
          JsonField("LoginData", &User::LoginData, "LoginData"),
      }};
  return table;
}

}  // namespace hulvoclient
