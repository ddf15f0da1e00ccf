#pragma once

// The store the handlers fold events into: every table and column the core
// reads or writes, named once, and the two database handles they go through.
//
// promotion.users holds one row per user, addressed only by `id` (id=?) and
// inserted only with INSERT IGNORE, so a row that exists is never replaced.
// main.apps and users.share are read through the same handle as
// promotion.users; tusertableex lies in the database of the second handle and
// is named without a schema.
//
// The names are character arrays so that they convert to std::string (map
// keys of the column values) and to std::string_view alike.

namespace db {
class Database;
}  // namespace db

namespace app::store {

// ---- promotion.users (default handle) ----
namespace users {
inline constexpr char kTable[] = "promotion.users";
inline constexpr char kWhereId[] = "id=?";

inline constexpr char kId[] = "id";
// Latest login.
inline constexpr char kAppId[] = "appid";
inline constexpr char kChannelId[] = "channelid";
inline constexpr char kProductId[] = "productid";
inline constexpr char kPlatform[] = "platform";
inline constexpr char kLastLoginTime[] = "lastlogintime";
// Daily counters, reset at the first login of a new day.
inline constexpr char kAdToday[] = "ad_today";
inline constexpr char kShareToday[] = "share_today";
inline constexpr char kOnlineTimeToday[] = "onlinetime_today";
// Registration.
inline constexpr char kRegAppId[] = "reg_appid";
inline constexpr char kRegChannelId[] = "reg_channelid";
inline constexpr char kRegProductId[] = "reg_productid";
inline constexpr char kRegPlatform[] = "reg_platform";
inline constexpr char kSource[] = "source";
inline constexpr char kRegTime[] = "regtime";
inline constexpr char kDeviceCode[] = "devicecode";
// Profile from the account service and share statistics.
inline constexpr char kSex[] = "sex";
inline constexpr char kAge[] = "age";
inline constexpr char kRegion[] = "region";
inline constexpr char kLoginDays[] = "logindays";
inline constexpr char kAd[] = "ad";
inline constexpr char kShare[] = "share";
inline constexpr char kFission[] = "fission";
// Game activity.
inline constexpr char kOnlineTime[] = "onlinetime";
inline constexpr char kRounds[] = "rounds";
inline constexpr char kRoundsToday[] = "rounds_today";
inline constexpr char kLastGameTime[] = "lastgametime";
inline constexpr char kOftenGames[] = "oftengames";
inline constexpr char kRegPlayGame[] = "reg_playgame";
inline constexpr char kRegGameTime[] = "reg_gametime";

// Column list of the enter/exit handler's read of the row.
inline constexpr char kGameReadColumns[] = "lastgametime, reg_playgame, oftengames";
}  // namespace users

// ---- main.apps (default handle): app and channel to product and platform ----
namespace apps {
inline constexpr char kTable[] = "main.apps";
inline constexpr char kAppId[] = "app_id";
inline constexpr char kChannelId[] = "channel_id";
inline constexpr char kProductId[] = "product_id";
inline constexpr char kPlatformId[] = "platform_id";
// The lookup is a plain query with this fixed text, not a built statement.
inline constexpr char kLookupSql[] =
    "SELECT product_id, platform_id FROM main.apps WHERE app_id=? AND channel_id=?";
}  // namespace apps

// ---- users.share (default handle): share statistics as a JSON object ----
namespace share {
inline constexpr char kTable[] = "users.share";
inline constexpr char kWhereUserId[] = "userid=?";
inline constexpr char kUserId[] = "userid";
inline constexpr char kData[] = "data";
}  // namespace share

// ---- tusertableex (second handle): the platform's user table ----
namespace usertableex {
inline constexpr char kTable[] = "tusertableex";
inline constexpr char kWhereUserId[] = "UserID=?";
inline constexpr char kUserId[] = "UserID";
inline constexpr char kHomePage[] = "HomePage";
}  // namespace usertableex

// The handle of promotion.users, main.apps and users.share: the data-access
// package's default handle. Null until start-up has opened it.
db::Database* DefaultDB();

// The handle of tusertableex: the second database of the configuration.
// Null until start-up has opened it.
db::Database* MainDB();

}  // namespace app::store
