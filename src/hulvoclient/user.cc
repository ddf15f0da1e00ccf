#include "hulvoclient/user.h"

namespace hulvoclient {

namespace {
template <class R, class M>
utils::FieldEntry<R> J(std::string name, M R::*member, std::string key) {
  return utils::Field(std::move(name), member, {{"json", std::move(key)}});
}
}  // namespace

const utils::FieldTable<UserLoginData>& UserLoginData::Fields() {
  using U = UserLoginData;
  static const utils::FieldTable<U> table{
      "UserLoginData",
      {
          J("Result", &U::Result, "result"),
          J("Msg", &U::Msg, "msg"),
          J("ID", &U::ID, "id"),
          J("IPValue", &U::IPValue, "ipvalue"),
          J("IP", &U::IP, "ip"),
          J("LoginServer", &U::LoginServer, "loginserver"),
          J("HallServer", &U::HallServer, "hallserver"),
          J("Session", &U::Session, "session"),
          J("Version", &U::Version, "version"),
          J("AppID", &U::AppID, "app"),
          J("ChannelID", &U::ChannelID, "channel"),
          J("Client", &U::Client, "client"),
      }};
  return table;
}

const utils::FieldTable<User>& User::Fields() {
  static const utils::FieldTable<User> table{
      "User",
      {
          J("Result", &User::Result, "result"),
          J("Msg", &User::Msg, "msg"),
          J("BrandID", &User::BrandID, "brandid"),
          J("ID", &User::ID, "id"),
          J("UserName", &User::UserName, "username"),
          J("NickName", &User::NickName, "nick"),
          J("HasBankPass", &User::HasBankPass, "hasbankpass"),
          J("Money", &User::Money, "money"),
          J("BankMoney", &User::BankMoney, "bankmoney"),
          J("XZMoney", &User::XZMoney, "xzmoney"),
          J("Ingot", &User::Ingot, "lottery"),
          J("Prestige", &User::Prestige, "prestige"),
          J("Cloth", &User::Cloth, "cloth"),
          J("Sex", &User::Sex, "gender"),
          J("UserType", &User::UserType, "usertype"),
          J("AvatarID", &User::AvatarID, "avatar"),
          J("UserState", &User::UserState, "userstate"),
          J("LastLoginIP", &User::LastLoginIP, "lastloginip"),
          J("LastLoginOutTime", &User::LastLoginOutTime, "lastloginouttime"),
          J("BindMac", &User::BindMac, "bindmac"),
          J("UserFrom", &User::UserFrom, "from"),
          J("AvatarImg", &User::AvatarImg, "customface"),
          J("DeviceCode", &User::DeviceCode, "devicecode"),
          J("IsVorla", &User::IsVorla, "is_vorla"),
          J("RegPlatform", &User::RegPlatform, "regplatform"),
          J("RegGame", &User::RegGame, "reggame"),
          J("ClosureCause", &User::ClosureCause, "closure_cause"),
          J("ClosureTime", &User::ClosureTime, "closure_time"),
          J("ClosureExpire", &User::ClosureExpire, "closure_expire"),
          J("DBBrandID", &User::DBBrandID, "db_brand_id"),
          J("AppID", &User::AppID, "appid"),
          J("ChannelID", &User::ChannelID, "channelid"),
          J("AliID", &User::AliID, "aliid"),
          J("AliType", &User::AliType, "alitype"),
          J("RegDate", &User::RegDate, "regdate"),
          J("RegIP", &User::RegIP, "regip"),
          J("IDCard", &User::IDCard, "idcard"),
          J("MobilePhone", &User::MobilePhone, "mobilephone"),
          J("RealName", &User::RealName, "realname"),
          J("FirstMobilePhone", &User::FirstMobilePhone, "firstmobilephone"),
          J("Source", &User::Source, "source"),
          J("VipValue", &User::VipValue, "vipvalue"),
          J("VipEndTime", &User::VipEndTime, "vipendtime"),
          J("City", &User::City, "city"),
          J("LockRoomID", &User::LockRoomID, "lockroomid"),
          J("JoinRoomCount", &User::JoinRoomCount, "joinroomcount"),
          J("Ping", &User::Ping, "ping"),
          // No key declared: the field's own name.
          J("LoginData", &User::LoginData, "LoginData"),
      }};
  return table;
}

}  // namespace hulvoclient
