#pragma once

// The account service's user record and the login record inside it, decoded
// from the JSON text that the user operations return.

#include <cstdint>
#include <memory>
#include <string>

#include "utils/fields.h"

namespace hulvoclient {

struct UserLoginData {
  int64_t Result = 0;
  std::string Msg;
  uint64_t ID = 0;
  int64_t IPValue = 0;
  std::string IP;
  int64_t LoginServer = 0;
  int64_t HallServer = 0;
  std::string Session;
  std::string Version;
  uint64_t AppID = 0;
  uint64_t ChannelID = 0;
  int64_t Client = 0;

  static const utils::FieldTable<UserLoginData>& Fields();  // tag "json"
};

struct User {
  int64_t Result = 0;
  std::string Msg;
  uint64_t BrandID = 0;
  uint64_t ID = 0;  // 0: no such user
  std::string UserName;
  std::string NickName;
  int8_t HasBankPass = 0;
  int64_t Money = 0;
  int64_t BankMoney = 0;
  int64_t XZMoney = 0;
  int64_t Ingot = 0;
  int64_t Prestige = 0;
  int64_t Cloth = 0;
  int8_t Sex = 0;
  int64_t UserType = 0;
  int64_t AvatarID = 0;
  int64_t UserState = 0;
  std::string LastLoginIP;
  std::string LastLoginOutTime;
  std::string BindMac;
  int64_t UserFrom = 0;
  std::string AvatarImg;
  std::string DeviceCode;
  int8_t IsVorla = 0;
  std::string RegPlatform;
  std::string RegGame;
  std::string ClosureCause;
  std::string ClosureTime;
  std::string ClosureExpire;
  uint64_t DBBrandID = 0;
  uint64_t AppID = 0;
  uint64_t ChannelID = 0;
  std::string AliID;
  int64_t AliType = 0;
  std::string RegDate;
  std::string RegIP;
  std::string IDCard;
  std::string MobilePhone;
  std::string RealName;
  std::string FirstMobilePhone;
  std::string Source;
  int64_t VipValue = 0;
  std::string VipEndTime;
  int64_t City = 0;
  int64_t LockRoomID = 0;
  int64_t JoinRoomCount = 0;
  int64_t Ping = 0;
  std::shared_ptr<UserLoginData> LoginData;  // absent unless the text has one

  static const utils::FieldTable<User>& Fields();  // tag "json"
};

}  // namespace hulvoclient
