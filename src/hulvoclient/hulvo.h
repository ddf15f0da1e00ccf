#pragma once

// HULVO: the per-caller object through which the account service's operations
// are called. It is cheap (a reference to the shared operation table and a few
// fields) and belongs to one thread at a time: its operations write Msg and
// LastOpDataRet without locking.
//
// Every operation calls the slot of the same name once and shapes the result
// by the slot's rule:
//   pass          the slot's results unchanged                     Msg untouched
//   status        true when the slot's text is exactly "ok"        Msg = the text
//   user          a User decoded from the slot's JSON text         Msg untouched
//   status-first  slot (status, data) -> (data, status == "ok")    Msg = status
//   status-last   slot (data, status) -> (data, status == "ok")    Msg = status
//   code          slot (code, text)   -> (text, code == 0)         Msg = text
// A failed call raises CallError, except in the operations whose results end
// in utils::Status, which hand the failure back there.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "hulvoclient/api.h"
#include "hulvoclient/ipinfo.h"
#include "hulvoclient/records.h"
#include "hulvoclient/user.h"

namespace hulvoclient {

// The status text of success.
inline constexpr const char* kStatusOK = "ok";

class HULVO {
 public:
  // An object over `api`; a null table makes every call fail with
  // "account-service client is not connected".
  explicit HULVO(std::shared_ptr<const HulvoAPIs> api);

  // Status or error text of the last operation that keeps one.
  std::string Msg;
  // Result of the last successful OpData or OpDataX.
  DataValueMap LastOpDataRet;

  // Empties clientInfo and Msg and drops LastOpDataRet.
  HULVO& Reset();
  // clientInfo = "|app|channel|region", sent in the prefix of OpDataX calls.
  HULVO& SetClientInfo(int64_t appID, int64_t channelID, int64_t region);
  const std::string& ClientInfo() const { return clientInfo_; }

  // ---- user profile and tokens
  std::string Test(const std::string& str);
  User UserInfo(const hprose::Value& userIDorToken);
  User UserInfoNoLoginData(const hprose::Value& userIDorToken);
  User UserInfoWithoutCache(uint64_t userID);
  std::tuple<std::string, std::string> UserToken(uint64_t userID);

  // ---- account settings and passwords (status)
  // An empty params gives true without a call.
  bool SetUserInfo(const hprose::Value& userIDorToken, const AnyMap& params);
  bool SetUserApp(const hprose::Value& userIDorToken, int64_t appID, int64_t channelID);
  bool SetDevicecode(const hprose::Value& userIDorToken, const std::string& devicecode);
  bool SetUserTireTime(const hprose::Value& userIDorToken, int64_t tireTime);
  bool PasswordByOld(const hprose::Value& userIDorToken, const std::string& oldPass, const std::string& newPass);
  bool Password(const hprose::Value& userIDorToken, const std::string& pass);
  bool SecondPasswordByOld(const hprose::Value& userIDorToken, const std::string& oldPass,
                           const std::string& newPass);
  bool SecondPassword(const hprose::Value& userIDorToken, const std::string& pass);
  int64_t IsRegistered(const std::string& username, int64_t userfrom);
  bool Username(const hprose::Value& userIDorToken, const std::string& username);
  // Status -1 when the text set none; Msg = the text, or the decoder's error.
  RealauthResult RealAuth(const std::string& idcard, const std::string& realname);
  bool Activate(const hprose::Value& userIDorToken, const AnyMap& params);

  // ---- deputy accounts
  utils::Status AddDeputyAccount(uint64_t userID, const std::string& username, const std::string& passwordStr,
                                 const Trailing<int64_t>& userfrom = {});
  utils::Status DelDeputyAccount(uint64_t userID, const std::string& username,
                                 const Trailing<int64_t>& userfrom = {});
  utils::Status ResetDeputyAccountPassword(const std::string& username, const std::string& passwordStr,
                                           const Trailing<int64_t>& userfrom = {});
  TextList GetDeputyAccounts(uint64_t userID, const Trailing<int64_t>& userfrom = {});
  std::tuple<uint64_t, std::string, std::string, int64_t, utils::Status> GetUsernameByDeputyAccount(
      const std::string& username, const std::string& passwordStr, const Trailing<int64_t>& userfrom = {});
  std::tuple<uint64_t, std::string, int64_t, utils::Status> GetUserIDByDeputyAccount(
      const std::string& username, const Trailing<int64_t>& userfrom = {});
  utils::Status CleanPhone(uint64_t userID, const std::string& phone, const Trailing<int64_t>& userfrom = {});

  // ---- registration and login
  std::tuple<int64_t, std::string> Register(const AnyMap& params);
  std::tuple<int64_t, std::string> RegisterGuest(const AnyMap& params);
  utils::Status AddUserRelation(uint64_t userID, uint64_t friendID, const Trailing<std::string>& event = {});
  std::tuple<ThridpardyLoginData, std::string> ThirdpartyLogin(const TextMap& params);
  // Msg = status; none unless the status is "ok" and the user's ID is not 0.
  std::optional<User> GuestLogin(const std::string& username, const std::string& devicecode, int64_t userfrom);

  // ---- statistics and promotion data
  Int64Map GetProp(const hprose::Value& userIDorToken, const Int64List& dataID);
  // The map when the status is "ok" (Msg untouched); otherwise Msg = status and none.
  std::optional<Int64Map> GetEffortEx(const hprose::Value& userIDorToken, const Int64List& dataID, bool daily);
  // extArg: mustLogined (1 = true), actiondataid, allowDeuctInGame; none: true, 0, 0.
  bool OpData(const std::string& opType, const hprose::Value& userIDorToken, const Int64Map& data,
              const Trailing<int64_t>& extArg = {});
  // options = bitwise or of up to three extArg values; clientInfo travels in the prefix.
  bool OpDataX(const std::string& opType, const hprose::Value& userIDorToken, const Int64Map& data,
               const TextList& ext, const Trailing<int64_t>& extArg = {});
  std::string InsertSLS(const std::string& table, const TextMap& data);
  std::string WriteKafka(const std::string& topic, const std::string& val, const Trailing<int64_t>& ts = {});
  // True when the answer has exactly two entries and "success" is true.
  bool SmsCaptcha(const std::string& phone, const std::string& code);
  std::string HasBadWord(const std::string& str);
  std::string RemoveBadWord(const std::string& str);
  std::tuple<std::string, bool> LoadGiftData();
  // (key, true) when the status is "ok", else ("", false); Msg = status.
  std::tuple<std::string, bool> LockUser(uint64_t userID, const Trailing<int64_t>& lockTimeout = {});
  bool UnlockUser(uint64_t userID, const std::string& key);

  // ---- risk checks of phone numbers
  std::tuple<double, utils::Status> SAFPhone(const std::string& phone, const Trailing<bool>& onlyDB = {});
  bool RemoveSAFPhone(const std::string& phone);
  std::tuple<int64_t, double, utils::Status> RiskLevelPhone(const std::string& phone);
  utils::Status ProcessRiskPhoneUser(uint64_t userID, const std::string& phone);
  std::tuple<RowList, int64_t, utils::Status> QueryDangerPhone(double minScore, double maxScore,
                                                              const std::string& minTime,
                                                              const std::string& maxTime, int64_t offset,
                                                              int64_t count, const Trailing<int64_t>& status = {});
  utils::Status ProcessDangerPhone(uint64_t userID, int8_t status);

  // ---- servers, rooms and commands
  std::tuple<std::string, bool> SystemServerInfo(const Trailing<int64_t>& id = {});
  std::tuple<std::string, bool> SystemUserCount();
  bool InsertPromotionData(const AnyMap& data);
  bool UpdatePromotionData(uint64_t userID, const AnyMap& data);
  hprose::Value Procedure(const std::string& procName, const Trailing<hprose::Value>& args = {});
  std::tuple<std::string, bool> RoomShell(int64_t roomID, int64_t serverID, const std::string& cmdTag,
                                          const Trailing<std::string>& params = {});
  bool Kick(uint64_t userID, const Trailing<bool>& isClosure = {});
  bool Dissolve(uint64_t userID);
  bool SysMsg(const TextMap& params);
  // msgMap travels as a URL query text, pairs sorted by key.
  bool CmdMsg(const hprose::Value& userIDorToken, const TextMap& msgMap);
  std::tuple<std::string, bool> LuaCMD(const TextMap& params);
  std::tuple<std::string, bool> MLuaCMD(const NestedTextMap& params);
  void Maintain(bool isMaintain, const std::string& msg);
  std::tuple<bool, std::chrono::nanoseconds> PingIP(const std::string& host, const Trailing<int64_t>& timeout = {});

  // ---- encryption
  std::tuple<ByteString, utils::Status> AesEncrypt(const ByteString& content, const ByteString& key);
  std::tuple<ByteString, utils::Status> AesDecrypt(const ByteString& ciphertext, const ByteString& key);
  std::tuple<std::string, bool> AesEncryptStr(const std::string& content, const std::string& key);
  std::tuple<std::string, bool> AesDecryptStr(const std::string& ciphertext, const std::string& key);

  // ---- clubs and games
  std::tuple<Int64List, bool> GetClubOnlineUsers(int64_t clubID);
  std::tuple<std::map<int64_t, std::map<std::string, int64_t>>, bool> GetClubOnlineUserWithLogoutTime(
      int64_t clubID);
  std::tuple<Int64List, bool> GetGameMatchData(const hprose::Value& userIDorToken, const std::string& gameShortName);
  bool SetGameMatchData(const hprose::Value& userIDorToken, const std::string& gameShortName, int64_t dataid,
                        int64_t value);
  std::tuple<TextMap, bool> GetUserGameData(uint64_t userID, const std::string& gameShortName);
  std::tuple<int64_t, bool> GetUserGameScore(uint64_t userID, const std::string& gameShortName);
  std::tuple<RowList, bool> ScoreRanking(const std::string& gameShortName, int64_t limit);
  bool ImportUserScore(const std::string& mysqlTable, int64_t limit, const Trailing<std::string>& suffix = {});
  bool ImportUserHonor(const std::string& mysqlTable);
  std::tuple<std::map<int64_t, std::string>, bool> GetPkgGameNames(int64_t productID, int64_t appID,
                                                                    int64_t channelID, const std::string& version);

  // ---- IP geolocation
  std::string IPInfoJSON(const std::string& ip);
  // The slot IPInfoJSON, decoded; never absent.
  hulvoclient::IPInfo IPInfo(const std::string& ip);

 private:
  bool StatusRule(const std::string& status);
  template <class T>
  std::tuple<T, bool> StatusFirst(std::tuple<std::string, T> r);
  template <class T>
  std::tuple<T, bool> StatusLast(std::tuple<T, std::string> r);
  std::tuple<std::string, bool> Code(std::tuple<int64_t, std::string> r);
  bool OpDataStatus(std::tuple<std::string, DataValueMap> r);

  std::shared_ptr<const HulvoAPIs> api_;
  std::string clientInfo_;
};

// The URL query text of CmdMsg: key=value pairs sorted by key, both
// percent-encoded as in a URL query (space as "+"), joined by "&".
std::string EncodeQuery(const TextMap& values);

}  // namespace hulvoclient
