#pragma once

// HulvoAPIs: the 76 remote operations of the account service, one function
// slot each, in slot order. The remote method name is the slot name exactly
// as written. Binding the table to an RPC client makes every slot a remote
// call; the table is then shared by every HULVO object of the instance and
// may be called from any number of threads.
//
// Argument types: integer int64_t, unsigned uint64_t, any hprose::Value (a
// user id as an unsigned integer or a login token as text), bytes ByteString,
// trailing X Trailing<X> (each element travels as an argument of its own).
// Results ending in utils::Status take the call's failure; all other slots
// raise it as CallError.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "hprose/client.h"
#include "hprose/value.h"
#include "hulvoclient/records.h"
#include "hulvoclient/remote.h"
#include "utils/status.h"

namespace hulvoclient {

using AnyMap = std::map<std::string, hprose::Value>;
using TextMap = std::map<std::string, std::string>;
using Int64Map = std::map<int64_t, int64_t>;
using DataValueMap = std::map<int64_t, DataValue>;
using Int64List = std::vector<int64_t>;
using TextList = std::vector<std::string>;
using RowList = std::vector<TextMap>;
using NestedTextMap = std::map<std::string, TextMap>;

// X(slot name, (result type), argument types...)
#define HULVO_API_SLOTS(X) \
  X(Test, (std::string), std::string) \
  X(UserInfo, (std::string), hprose::Value) \
  X(UserInfoNoLoginData, (std::string), hprose::Value) \
  X(UserInfoWithoutCache, (std::string), uint64_t) \
  X(UserToken, (std::tuple<std::string, std::string>), uint64_t) \
  X(SetUserInfo, (std::string), hprose::Value, AnyMap) \
  X(SetUserApp, (std::string), hprose::Value, int64_t, int64_t) \
  X(SetDevicecode, (std::string), hprose::Value, std::string) \
  X(SetUserTireTime, (std::string), hprose::Value, int64_t) \
  X(PasswordByOld, (std::string), hprose::Value, std::string, std::string) \
  X(Password, (std::string), hprose::Value, std::string) \
  X(SecondPasswordByOld, (std::string), hprose::Value, std::string, std::string) \
  X(SecondPassword, (std::string), hprose::Value, std::string) \
  X(IsRegistered, (int64_t), std::string, int64_t) \
  X(Username, (std::string), hprose::Value, std::string) \
  X(RealAuth, (std::string), std::string, std::string) \
  X(Activate, (std::string), hprose::Value, AnyMap) \
  X(AddDeputyAccount, (utils::Status), uint64_t, std::string, std::string, Trailing<int64_t>) \
  X(DelDeputyAccount, (utils::Status), uint64_t, std::string, Trailing<int64_t>) \
  X(ResetDeputyAccountPassword, (utils::Status), std::string, std::string, Trailing<int64_t>) \
  X(GetDeputyAccounts, (TextList), uint64_t, Trailing<int64_t>) \
  X(GetUsernameByDeputyAccount, (std::tuple<uint64_t, std::string, std::string, int64_t, utils::Status>), std::string, std::string, Trailing<int64_t>) \
  X(GetUserIDByDeputyAccount, (std::tuple<uint64_t, std::string, int64_t, utils::Status>), std::string, Trailing<int64_t>) \
  X(CleanPhone, (utils::Status), uint64_t, std::string, Trailing<int64_t>) \
  X(Register, (std::tuple<int64_t, std::string>), AnyMap) \
  X(RegisterGuest, (std::tuple<int64_t, std::string>), AnyMap) \
  X(AddUserRelation, (utils::Status), uint64_t, uint64_t, Trailing<std::string>) \
  X(ThirdpartyLogin, (std::tuple<ThridpardyLoginData, std::string>), TextMap) \
  X(GuestLogin, (std::tuple<std::string, std::string>), std::string, std::string, int64_t) \
  X(GetProp, (Int64Map), hprose::Value, Int64List) \
  X(GetEffortEx, (std::tuple<std::string, Int64Map>), hprose::Value, Int64List, bool) \
  X(OpData, (std::tuple<std::string, DataValueMap>), std::string, hprose::Value, Int64Map, bool, int64_t, int64_t) \
  X(OpDataX, (std::tuple<std::string, DataValueMap>), std::string, std::string, hprose::Value, Int64Map, int64_t, TextList) \
  X(InsertSLS, (std::string), std::string, TextMap) \
  X(WriteKafka, (std::string), std::string, std::string, Trailing<int64_t>) \
  X(SmsCaptcha, (AnyMap), std::string, std::string) \
  X(HasBadWord, (std::string), std::string) \
  X(RemoveBadWord, (std::string), std::string) \
  X(LoadGiftData, (std::tuple<int64_t, std::string>)) \
  X(LockUser, (std::tuple<std::string, std::string>), uint64_t, Trailing<int64_t>) \
  X(UnlockUser, (std::string), uint64_t, std::string) \
  X(SAFPhone, (std::tuple<double, utils::Status>), std::string, Trailing<bool>) \
  X(RemoveSAFPhone, (bool), std::string) \
  X(RiskLevelPhone, (std::tuple<int64_t, double, utils::Status>), std::string) \
  X(ProcessRiskPhoneUser, (utils::Status), uint64_t, std::string) \
  X(QueryDangerPhone, (std::tuple<RowList, int64_t, utils::Status>), double, double, std::string, std::string, int64_t, int64_t, Trailing<int64_t>) \
  X(ProcessDangerPhone, (utils::Status), uint64_t, int8_t) \
  X(SystemServerInfo, (std::tuple<int64_t, std::string>), Trailing<int64_t>) \
  X(SystemUserCount, (std::tuple<int64_t, std::string>)) \
  X(InsertPromotionData, (std::string), AnyMap) \
  X(UpdatePromotionData, (std::string), uint64_t, AnyMap) \
  X(Procedure, (hprose::Value), std::string, Trailing<hprose::Value>) \
  X(RoomShell, (std::tuple<int64_t, std::string>), int64_t, int64_t, std::string, Trailing<std::string>) \
  X(Kick, (std::string), uint64_t, Trailing<bool>) \
  X(Dissolve, (std::string), uint64_t) \
  X(SysMsg, (std::string), TextMap) \
  X(CmdMsg, (std::string), hprose::Value, std::string) \
  X(LuaCMD, (std::tuple<int64_t, std::string>), TextMap) \
  X(MLuaCMD, (std::tuple<int64_t, std::string>), NestedTextMap) \
  X(Maintain, (void), bool, std::string) \
  X(PingIP, (std::tuple<bool, std::chrono::nanoseconds>), std::string, Trailing<int64_t>) \
  X(AesEncrypt, (std::tuple<ByteString, utils::Status>), ByteString, ByteString) \
  X(AesDecrypt, (std::tuple<ByteString, utils::Status>), ByteString, ByteString) \
  X(AesEncryptStr, (std::tuple<std::string, std::string>), std::string, std::string) \
  X(AesDecryptStr, (std::tuple<std::string, std::string>), std::string, std::string) \
  X(GetClubOnlineUsers, (std::tuple<std::string, Int64List>), int64_t) \
  X(GetClubOnlineUserWithLogoutTime, (std::tuple<std::string, std::map<int64_t, std::map<std::string, int64_t>>>), int64_t) \
  X(GetGameMatchData, (std::tuple<std::string, Int64List>), hprose::Value, std::string) \
  X(SetGameMatchData, (std::string), hprose::Value, std::string, int64_t, int64_t) \
  X(GetUserGameData, (std::tuple<std::string, TextMap>), uint64_t, std::string) \
  X(GetUserGameScore, (std::tuple<int64_t, std::string>), uint64_t, std::string) \
  X(ScoreRanking, (std::tuple<RowList, std::string>), std::string, int64_t) \
  X(ImportUserScore, (std::string), std::string, int64_t, Trailing<std::string>) \
  X(ImportUserHonor, (std::string), std::string) \
  X(GetPkgGameNames, (std::tuple<std::string, std::map<int64_t, std::string>>), int64_t, int64_t, int64_t, std::string) \
  X(IPInfoJSON, (std::string), std::string)

namespace api_detail {
// A result type is written in parentheses in the slot list, so that types
// with commas inside stay one macro argument; this takes them off again.
template <class T>
struct Unwrap;
template <class T>
struct Unwrap<void(T)> {
  using type = T;
};
template <>
struct Unwrap<void()> {
  using type = void;
};
}  // namespace api_detail

struct HulvoAPIs {
#define HULVO_DECLARE_SLOT(name, result, ...) \
  Remote<typename api_detail::Unwrap<void result>::type(__VA_ARGS__)> name{#name};
  HULVO_API_SLOTS(HULVO_DECLARE_SLOT)

  // Number of slots.
  static constexpr size_t kSlotCount = 76;

  // Binds every slot to the remote method of the same name of `client`, and
  // keeps the client alive as long as the table.
  void Bind(std::shared_ptr<const hprose::Client> client);

  // The slot names in slot order.
  static const std::vector<std::string>& SlotNames();

 private:
  std::shared_ptr<const hprose::Client> client_;
};

}  // namespace hulvoclient
