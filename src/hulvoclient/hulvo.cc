/*
 * Forwards the operations to slots of the shared table api_ and shapes the answers with a few
 * private helpers, which split status from data and record the text in Msg. Profile and
 * geolocation answers arrive as JSON text and are decoded here. An object carries state from one
 * operation to the next: Msg, LastOpDataRet and the client information that OpDataX sends, so
 * SetClientInfo has to come before the OpDataX calls that need it. Msg is meaningful only right
 * after an operation that writes it, because the others leave the earlier text standing.
 */
#include "hulvoclient/hulvo.h"

#include "hulvoclient/json_record.h"
#include "utils/query_escape.h"
#include "utils/format.h"

namespace hulvoclient {

namespace {

// The table of an object made without an instance: nothing bound, so every
// call fails with kNotBoundError.
const std::shared_ptr<const HulvoAPIs>& UnboundTable() {
  // Built once, on first use, even when several threads arrive together; later unbound objects
  // share it instead of each holding an empty table.
  static const std::shared_ptr<const HulvoAPIs> table = std::make_shared<HulvoAPIs>();
  return table;
}

// Gives no sign of a decoding failure. A caller that must tell a real user from an empty one has
// to look at the ID, as GuestLogin does.
User DecodeUser(const std::string& json) {
  User u;
  JsonDecode(json, &u);
  return u;
}

}  // namespace

// Replacing null here keeps api_ non-null for the object's whole life, which is why the operations
// dereference it without a check.
HULVO::HULVO(std::shared_ptr<const HulvoAPIs> api) : api_(api ? std::move(api) : UnboundTable()) {}

// The operation table stays, so the object remains usable. ClientPool does not call this: whoever
// takes a pooled object and needs a clean Msg or client information resets it first.
HULVO& HULVO::Reset() {
  clientInfo_.clear();
  Msg.clear();
  LastOpDataRet.clear();
  return *this;
}

// Replaces the whole text, so values of an earlier call do not linger: (7, 12, 3) gives "|7|12|3".
// It stays in force for later OpDataX calls until it is set again or Reset empties it.
HULVO& HULVO::SetClientInfo(int64_t appID, int64_t channelID, int64_t region) {
  clientInfo_ = utils::Sprintf("|%d|%d|%d", appID, channelID, region);
  return *this;
}

// ------------------------------------------------------------------ rules

bool HULVO::StatusRule(const std::string& status) {
  // Written on success too, so Msg then reads "ok". The comparison is exact: "OK" or "ok " counts
  // as a failure.
  Msg = status;
  return status == kStatusOK;
}

// The data comes back even when the status is a failure, so the caller must test the bool first:
// ("busy", list) gives (list, false) with Msg "busy". Taking r by value lets the data be moved out
// instead of copied.
template <class T>
std::tuple<T, bool> HULVO::StatusFirst(std::tuple<std::string, T> r) {
  Msg = std::get<0>(r);
  return {std::move(std::get<1>(r)), Msg == kStatusOK};
}

// The mirror image for slots that put the status second: (1500, "ok") gives (1500, true). Choose
// between the two helpers by the order of the slot's tuple.
template <class T>
std::tuple<T, bool> HULVO::StatusLast(std::tuple<T, std::string> r) {
  Msg = std::get<1>(r);
  return {std::move(std::get<0>(r)), Msg == kStatusOK};
}

// One text serves as result and as Msg, whether it is data or an error: (0, "abc") gives ("abc",
// true), (3, "no room") gives ("no room", false).
std::tuple<std::string, bool> HULVO::Code(std::tuple<int64_t, std::string> r) {
  Msg = std::get<1>(r);
  return {Msg, std::get<0>(r) == 0};
}

// Writes one of the two fields and leaves the other: success does not clear an old Msg, and
// failure does not clear LastOpDataRet, which then still holds the map of an earlier success. Test
// the bool before reading either.
bool HULVO::OpDataStatus(std::tuple<std::string, DataValueMap> r) {
  if (std::get<0>(r) == kStatusOK) {
    LastOpDataRet = std::move(std::get<1>(r));
    return true;
  }
  Msg = std::get<0>(r);
  return false;
}

// ------------------------------------------------------- user profile

std::string HULVO::Test(const std::string& str) { return api_->Test(str); }
User HULVO::UserInfo(const hprose::Value& userIDorToken) { return DecodeUser(api_->UserInfo(userIDorToken)); }
User HULVO::UserInfoNoLoginData(const hprose::Value& userIDorToken) {
  return DecodeUser(api_->UserInfoNoLoginData(userIDorToken));
}
User HULVO::UserInfoWithoutCache(uint64_t userID) { return DecodeUser(api_->UserInfoWithoutCache(userID)); }
std::tuple<std::string, std::string> HULVO::UserToken(uint64_t userID) { return api_->UserToken(userID); }

// ------------------------------------------------- settings, passwords

bool HULVO::SetUserInfo(const hprose::Value& userIDorToken, const AnyMap& params) {
  // Returns before StatusRule runs, so Msg keeps its earlier text here instead of becoming "ok".
  if (params.empty()) return true;
  return StatusRule(api_->SetUserInfo(userIDorToken, params));
}
bool HULVO::SetUserApp(const hprose::Value& userIDorToken, int64_t appID, int64_t channelID) {
  return StatusRule(api_->SetUserApp(userIDorToken, appID, channelID));
}
bool HULVO::SetDevicecode(const hprose::Value& userIDorToken, const std::string& devicecode) {
  return StatusRule(api_->SetDevicecode(userIDorToken, devicecode));
}
bool HULVO::SetUserTireTime(const hprose::Value& userIDorToken, int64_t tireTime) {
  return StatusRule(api_->SetUserTireTime(userIDorToken, tireTime));
}
// The old password goes before the new one. Both are strings, so a swapped call would still
// compile.
bool HULVO::PasswordByOld(const hprose::Value& userIDorToken, const std::string& oldPass,
                          const std::string& newPass) {
  return StatusRule(api_->PasswordByOld(userIDorToken, oldPass, newPass));
}
bool HULVO::Password(const hprose::Value& userIDorToken, const std::string& pass) {
  return StatusRule(api_->Password(userIDorToken, pass));
}
bool HULVO::SecondPasswordByOld(const hprose::Value& userIDorToken, const std::string& oldPass,
                                const std::string& newPass) {
  return StatusRule(api_->SecondPasswordByOld(userIDorToken, oldPass, newPass));
}
bool HULVO::SecondPassword(const hprose::Value& userIDorToken, const std::string& pass) {
  return StatusRule(api_->SecondPassword(userIDorToken, pass));
}
// The number is handed on uninterpreted and Msg is not written, unlike the status operations
// around it.
int64_t HULVO::IsRegistered(const std::string& username, int64_t userfrom) {
  return api_->IsRegistered(username, userfrom);
}
bool HULVO::Username(const hprose::Value& userIDorToken, const std::string& username) {
  return StatusRule(api_->Username(userIDorToken, username));
}

RealauthResult HULVO::RealAuth(const std::string& idcard, const std::string& realname) {
  RealauthResult r;
  // Has to precede the decoding, which may leave the field alone; -1 then shows that the text
  // carried no status.
  r.Status = -1;
  Msg = api_->RealAuth(idcard, realname);
  utils::Status st = JsonDecodeWithError(Msg, &r);
  // After a good decode Msg keeps the raw answer text; a decoder error overwrites it, and the raw
  // text is then no longer available to the caller.
  if (!st.ok()) Msg = st.message();
  return r;
}

// Empty params are still sent, unlike in SetUserInfo.
bool HULVO::Activate(const hprose::Value& userIDorToken, const AnyMap& params) {
  return StatusRule(api_->Activate(userIDorToken, params));
}

// ------------------------------------------------------ deputy accounts

utils::Status HULVO::AddDeputyAccount(uint64_t userID, const std::string& username, const std::string& passwordStr,
                                      const Trailing<int64_t>& userfrom) {
  // An empty userfrom is passed on as empty, here and in the other deputy account operations; no
  // default is filled in on this side.
  return api_->AddDeputyAccount(userID, username, passwordStr, userfrom);
}
utils::Status HULVO::DelDeputyAccount(uint64_t userID, const std::string& username,
                                      const Trailing<int64_t>& userfrom) {
  return api_->DelDeputyAccount(userID, username, userfrom);
}
utils::Status HULVO::ResetDeputyAccountPassword(const std::string& username, const std::string& passwordStr,
                                                const Trailing<int64_t>& userfrom) {
  return api_->ResetDeputyAccountPassword(username, passwordStr, userfrom);
}
// There is no Status in this result, so a failed call raises CallError here, while the
// neighbouring operations return it.
TextList HULVO::GetDeputyAccounts(uint64_t userID, const Trailing<int64_t>& userfrom) {
  return api_->GetDeputyAccounts(userID, userfrom);
}
// Test the Status at the end before using the four values in front of it.
std::tuple<uint64_t, std::string, std::string, int64_t, utils::Status> HULVO::GetUsernameByDeputyAccount(
    const std::string& username, const std::string& passwordStr, const Trailing<int64_t>& userfrom) {
  return api_->GetUsernameByDeputyAccount(username, passwordStr, userfrom);
}
std::tuple<uint64_t, std::string, int64_t, utils::Status> HULVO::GetUserIDByDeputyAccount(
    const std::string& username, const Trailing<int64_t>& userfrom) {
  return api_->GetUserIDByDeputyAccount(username, userfrom);
}
utils::Status HULVO::CleanPhone(uint64_t userID, const std::string& phone, const Trailing<int64_t>& userfrom) {
  return api_->CleanPhone(userID, phone, userfrom);
}

// -------------------------------------------------- registration, login

std::tuple<int64_t, std::string> HULVO::Register(const AnyMap& params) { return api_->Register(params); }
// The pair has the shape Code accepts but does not go through it: the number is not turned into a
// bool and Msg is not written, so the caller interprets both parts. Register works the same way.
std::tuple<int64_t, std::string> HULVO::RegisterGuest(const AnyMap& params) { return api_->RegisterGuest(params); }
utils::Status HULVO::AddUserRelation(uint64_t userID, uint64_t friendID, const Trailing<std::string>& event) {
  return api_->AddUserRelation(userID, friendID, event);
}
std::tuple<ThridpardyLoginData, std::string> HULVO::ThirdpartyLogin(const TextMap& params) {
  return api_->ThirdpartyLogin(params);
}

// Two different failures give an empty result, and Msg tells them apart: a status other than "ok"
// is the service's refusal, while "ok" means the answer held no user with a nonzero ID.
std::optional<User> HULVO::GuestLogin(const std::string& username, const std::string& devicecode,
                                      int64_t userfrom) {
  auto [json, status] = api_->GuestLogin(username, devicecode, userfrom);
  Msg = status;
  // Checked before decoding, so the text that comes with a refusal is not parsed.
  if (status != kStatusOK) return std::nullopt;
  User u = DecodeUser(json);
  if (u.ID == 0) return std::nullopt;
  return u;
}

// ------------------------------------------- statistics, promotion data

Int64Map HULVO::GetProp(const hprose::Value& userIDorToken, const Int64List& dataID) {
  return api_->GetProp(userIDorToken, dataID);
}

std::optional<Int64Map> HULVO::GetEffortEx(const hprose::Value& userIDorToken, const Int64List& dataID,
                                           bool daily) {
  auto [status, data] = api_->GetEffortEx(userIDorToken, dataID, daily);
  // The explicit move matters: data is a structured binding, which a return statement would
  // otherwise copy, map and all.
  if (status == kStatusOK) return std::move(data);
  Msg = status;
  return std::nullopt;
}

// The slot takes a fixed argument list, so the defaults are sent explicitly when extArg is short.
// Because extArg is positional, setting a later value requires giving those before it: {0, 12}
// sends false, 12, 0.
bool HULVO::OpData(const std::string& opType, const hprose::Value& userIDorToken, const Int64Map& data,
                   const Trailing<int64_t>& extArg) {
  bool mustLogined = true;
  int64_t actiondataid = 0;
  int64_t allowDeuctInGame = 0;
  if (!extArg.empty()) {
    // Only exactly 1 means true; {0} and {2} both give false, although leaving extArg out gives
    // true.
    mustLogined = extArg[0] == 1;
    if (extArg.size() > 1) actiondataid = extArg[1];
    if (extArg.size() > 2) allowDeuctInGame = extArg[2];
  }
  return OpDataStatus(api_->OpData(opType, userIDorToken, data, mustLogined, actiondataid, allowDeuctInGame));
}

bool HULVO::OpDataX(const std::string& opType, const hprose::Value& userIDorToken, const Int64Map& data,
                    const TextList& ext, const Trailing<int64_t>& extArg) {
  int64_t options = 0;
  // Unlike in OpData, positions carry no meaning: the values are merged as bits, so {1, 4} and {4,
  // 1} both give 5, and a repeated bit counts once. A fourth value is ignored: {1, 2, 4, 8} gives
  // 7. No values give 0.
  for (size_t i = 0; i < extArg.size() && i < 3; ++i) options |= extArg[i];
  // The client information goes first; the pipeline moves it into the
  // authentication prefix, so the service receives the other five.
  return OpDataStatus(api_->OpDataX(clientInfo_, opType, userIDorToken, data, options, ext));
}

// The slot's text is returned without being compared with "ok" or stored in Msg, so judging it is
// up to the caller. WriteKafka does the same.
std::string HULVO::InsertSLS(const std::string& table, const TextMap& data) { return api_->InsertSLS(table, data); }
std::string HULVO::WriteKafka(const std::string& topic, const std::string& val, const Trailing<int64_t>& ts) {
  return api_->WriteKafka(topic, val, ts);
}

bool HULVO::SmsCaptcha(const std::string& phone, const std::string& code) {
  AnyMap answer = api_->SmsCaptcha(phone, code);
  // An answer of another size is rejected before its entries are looked at, so Msg keeps its
  // earlier text.
  if (answer.size() != 2) return false;
  auto success = answer.find("success");
  // The order of the tests matters: the iterator is checked before it is dereferenced, and the
  // kind before AsBool. A number 1 or a text "true" is therefore not a success.
  if (success != answer.end() && success->second.kind() == hprose::Value::Kind::kBool && success->second.AsBool())
    return true;
  auto msg = answer.find("msg");
  if (msg != answer.end()) {
    const hprose::Value& m = msg->second;
    // A text replaces Msg and an empty value clears it; a value of another kind leaves Msg as it
    // was, and so does a missing entry.
    if (m.kind() == hprose::Value::Kind::kString) Msg = m.AsString();
    else if (m.kind() == hprose::Value::Kind::kEmpty) Msg.clear();
  }
  return false;
}

std::string HULVO::HasBadWord(const std::string& str) { return api_->HasBadWord(str); }
std::string HULVO::RemoveBadWord(const std::string& str) { return api_->RemoveBadWord(str); }
std::tuple<std::string, bool> HULVO::LoadGiftData() { return Code(api_->LoadGiftData()); }

// A key that arrives with a status other than "ok" is dropped, so the caller cannot mistake it for
// a lock it holds; Msg says why.
std::tuple<std::string, bool> HULVO::LockUser(uint64_t userID, const Trailing<int64_t>& lockTimeout) {
  auto [key, status] = api_->LockUser(userID, lockTimeout);
  Msg = status;
  if (status == kStatusOK) return {key, true};
  return {"", false};
}

bool HULVO::UnlockUser(uint64_t userID, const std::string& key) { return StatusRule(api_->UnlockUser(userID, key)); }

// ------------------------------------------------------------ risk checks

std::tuple<double, utils::Status> HULVO::SAFPhone(const std::string& phone, const Trailing<bool>& onlyDB) {
  return api_->SAFPhone(phone, onlyDB);
}
// The bool is the slot's own answer, not derived from a status text, so Msg gives no reason for
// false.
bool HULVO::RemoveSAFPhone(const std::string& phone) { return api_->RemoveSAFPhone(phone); }
std::tuple<int64_t, double, utils::Status> HULVO::RiskLevelPhone(const std::string& phone) {
  return api_->RiskLevelPhone(phone);
}
utils::Status HULVO::ProcessRiskPhoneUser(uint64_t userID, const std::string& phone) {
  return api_->ProcessRiskPhoneUser(userID, phone);
}
// Bounds and paging values are forwarded as given, each minimum before its maximum; nothing is
// clamped or reordered here.
std::tuple<RowList, int64_t, utils::Status> HULVO::QueryDangerPhone(double minScore, double maxScore,
                                                                   const std::string& minTime,
                                                                   const std::string& maxTime, int64_t offset,
                                                                   int64_t count, const Trailing<int64_t>& status) {
  return api_->QueryDangerPhone(minScore, maxScore, minTime, maxTime, offset, count, status);
}
// Here status is an input, the value to send; the outcome is the returned utils::Status.
utils::Status HULVO::ProcessDangerPhone(uint64_t userID, int8_t status) {
  return api_->ProcessDangerPhone(userID, status);
}

// ------------------------------------------------ servers, rooms, commands

std::tuple<std::string, bool> HULVO::SystemServerInfo(const Trailing<int64_t>& id) {
  return Code(api_->SystemServerInfo(id));
}
std::tuple<std::string, bool> HULVO::SystemUserCount() { return Code(api_->SystemUserCount()); }
bool HULVO::InsertPromotionData(const AnyMap& data) { return StatusRule(api_->InsertPromotionData(data)); }
bool HULVO::UpdatePromotionData(uint64_t userID, const AnyMap& data) {
  return StatusRule(api_->UpdatePromotionData(userID, data));
}
// The result has no fixed type, so check its kind() before an accessor such as AsString, as
// SmsCaptcha does.
hprose::Value HULVO::Procedure(const std::string& procName, const Trailing<hprose::Value>& args) {
  return api_->Procedure(procName, args);
}
// The room goes before the server; both are plain integers, so the compiler would accept them
// swapped.
std::tuple<std::string, bool> HULVO::RoomShell(int64_t roomID, int64_t serverID, const std::string& cmdTag,
                                               const Trailing<std::string>& params) {
  return Code(api_->RoomShell(roomID, serverID, cmdTag, params));
}
bool HULVO::Kick(uint64_t userID, const Trailing<bool>& isClosure) { return StatusRule(api_->Kick(userID, isClosure)); }
bool HULVO::Dissolve(uint64_t userID) { return StatusRule(api_->Dissolve(userID)); }
bool HULVO::SysMsg(const TextMap& params) { return StatusRule(api_->SysMsg(params)); }
bool HULVO::CmdMsg(const hprose::Value& userIDorToken, const TextMap& msgMap) {
  // Unlike SysMsg, which passes its map as it is, this slot takes a single text: {"b": "2", "a":
  // "x y"} is sent as "a=x+y&b=2".
  return StatusRule(api_->CmdMsg(userIDorToken, EncodeQuery(msgMap)));
}
std::tuple<std::string, bool> HULVO::LuaCMD(const TextMap& params) { return Code(api_->LuaCMD(params)); }
std::tuple<std::string, bool> HULVO::MLuaCMD(const NestedTextMap& params) { return Code(api_->MLuaCMD(params)); }
// Nothing is returned and Msg is not written, so an exception is the only sign of failure.
void HULVO::Maintain(bool isMaintain, const std::string& msg) { api_->Maintain(isMaintain, msg); }
std::tuple<bool, std::chrono::nanoseconds> HULVO::PingIP(const std::string& host, const Trailing<int64_t>& timeout) {
  return api_->PingIP(host, timeout);
}

// ------------------------------------------------------------ encryption

std::tuple<ByteString, utils::Status> HULVO::AesEncrypt(const ByteString& content, const ByteString& key) {
  return api_->AesEncrypt(content, key);
}
std::tuple<ByteString, utils::Status> HULVO::AesDecrypt(const ByteString& ciphertext, const ByteString& key) {
  return api_->AesDecrypt(ciphertext, key);
}
std::tuple<std::string, bool> HULVO::AesEncryptStr(const std::string& content, const std::string& key) {
  // Both elements are strings, so StatusFirst would compile here too, but it would take the
  // encrypted text for the status.
  return StatusLast(api_->AesEncryptStr(content, key));
}
// The service's refusal shows as false with its text in Msg, while a failed remote call raises
// CallError; AesDecrypt returns its failure in the Status instead.
std::tuple<std::string, bool> HULVO::AesDecryptStr(const std::string& ciphertext, const std::string& key) {
  return StatusLast(api_->AesDecryptStr(ciphertext, key));
}

// --------------------------------------------------------- clubs, games

std::tuple<Int64List, bool> HULVO::GetClubOnlineUsers(int64_t clubID) {
  return StatusFirst(api_->GetClubOnlineUsers(clubID));
}
std::tuple<std::map<int64_t, std::map<std::string, int64_t>>, bool> HULVO::GetClubOnlineUserWithLogoutTime(
    int64_t clubID) {
  return StatusFirst(api_->GetClubOnlineUserWithLogoutTime(clubID));
}
std::tuple<Int64List, bool> HULVO::GetGameMatchData(const hprose::Value& userIDorToken,
                                                    const std::string& gameShortName) {
  return StatusFirst(api_->GetGameMatchData(userIDorToken, gameShortName));
}
bool HULVO::SetGameMatchData(const hprose::Value& userIDorToken, const std::string& gameShortName, int64_t dataid,
                             int64_t value) {
  return StatusRule(api_->SetGameMatchData(userIDorToken, gameShortName, dataid, value));
}
std::tuple<TextMap, bool> HULVO::GetUserGameData(uint64_t userID, const std::string& gameShortName) {
  return StatusFirst(api_->GetUserGameData(userID, gameShortName));
}
std::tuple<int64_t, bool> HULVO::GetUserGameScore(uint64_t userID, const std::string& gameShortName) {
  // The bool separates a real zero from a failure: (0, "ok") gives (0, true), while (0, "no data")
  // gives (0, false).
  return StatusLast(api_->GetUserGameScore(userID, gameShortName));
}
std::tuple<RowList, bool> HULVO::ScoreRanking(const std::string& gameShortName, int64_t limit) {
  return StatusLast(api_->ScoreRanking(gameShortName, limit));
}
bool HULVO::ImportUserScore(const std::string& mysqlTable, int64_t limit, const Trailing<std::string>& suffix) {
  return StatusRule(api_->ImportUserScore(mysqlTable, limit, suffix));
}
bool HULVO::ImportUserHonor(const std::string& mysqlTable) { return StatusRule(api_->ImportUserHonor(mysqlTable)); }
std::tuple<std::map<int64_t, std::string>, bool> HULVO::GetPkgGameNames(int64_t productID, int64_t appID,
                                                                         int64_t channelID,
                                                                         const std::string& version) {
  return StatusFirst(api_->GetPkgGameNames(productID, appID, channelID, version));
}

// ------------------------------------------------------- IP geolocation

std::string HULVO::IPInfoJSON(const std::string& ip) { return api_->IPInfoJSON(ip); }

// The type needs its namespace here, since inside the class the plain name IPInfo means this
// method.
hulvoclient::IPInfo HULVO::IPInfo(const std::string& ip) {
  hulvoclient::IPInfo info;
  // A decoder error is not reported, so an unreadable answer shows only in the fields of info; a
  // failed call still raises CallError.
  JsonDecode(api_->IPInfoJSON(ip), &info);
  return info;
}

// ------------------------------------------------------------ query text

std::string EncodeQuery(const TextMap& values) {
  std::string out;
  for (const auto& [k, v] : values) {  // std::map: ascending key order
    // A nonempty out means a pair was already written, because even an empty key with an empty
    // value adds "=". No separator leads or trails, and an empty map gives an empty text.
    if (!out.empty()) out.push_back('&');
    // Escaping both parts keeps a "&" or "=" inside them from being read as a separator: the value
    // "a&b" becomes "a%26b".
    utils::AppendQueryEscaped(out, k);
    out.push_back('=');
    utils::AppendQueryEscaped(out, v);
  }
  return out;
}

}  // namespace hulvoclient
