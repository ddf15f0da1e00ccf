#pragma once
// The batch replay's fold and statements: a user's row as read, the stream's
// messages applied to it in memory with the column effects of the service's
// handlers (login, enterexit, promotion), and the texts of the statements
// that read a batch's rows and write them back with the batch's
// applied-message records.
//
// The fold covers what core_bench's stream holds: users whose rows exist,
// logins whose product is known, game exits outside the registration day,
// and the stream's one promotion message ("@+ad" and "share_today").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench::batch {

// The columns of promotion.users that the stream's messages read or write,
// in the order of Row's members; the batch reads and writes exactly these.
inline constexpr char kColumns[] =
    "id, appid, channelid, productid, platform, lastlogintime, ad_today, share_today, onlinetime_today, ad, "
    "onlinetime, rounds, rounds_today, lastgametime, oftengames";
inline constexpr int kColumnCount = 15;

struct Row {
  uint64_t id = 0;
  uint64_t appid = 0, channelid = 0;
  int64_t productid = 0, platform = 0;
  std::string lastlogintime;
  int64_t ad_today = 0, share_today = 0, onlinetime_today = 0, ad = 0, onlinetime = 0, rounds = 0,
          rounds_today = 0;
  std::string lastgametime;
  std::optional<std::string> oftengames;  // NULL in the table when absent

  bool operator==(const Row&) const = default;
};

// A login with its product as main.apps gives it (product id, platform code).
struct Login {
  std::string_view time;
  uint64_t app = 0, channel = 0;
  int64_t product = 0, platform = 0;
};

// A game exit (rounds above 0) on a day other than the user's registration day.
struct GameExit {
  std::string_view exittime;
  int64_t game = 0, rounds = 0, played = 0;
};

// The promotion message {"id":..,"__action__":"update","@+ad":N,"share_today":S}.
struct Promotion {
  int64_t ad_add = 0;
  int64_t share_today = 0;
};

// Each one changes `row` as the handler's UPDATE would.
void Apply(Row& row, const Login& m);
void Apply(Row& row, const GameExit& m);
void Apply(Row& row, const Promotion& m);

// One result row of kColumns, each field null or its text. False when a
// field count, a null in a NOT NULL column or a number is wrong.
bool ParseRow(const std::vector<std::optional<std::string_view>>& fields, Row* row);

// "SELECT <kColumns> FROM promotion.users WHERE id IN (1,2,...)"; ids must
// not be empty.
std::string SelectSql(const std::vector<uint64_t>& ids);

// One multi-row INSERT ... ON DUPLICATE KEY UPDATE of every column of the
// rows (which exist, so each one updates its row); rows must not be empty.
std::string UpsertSql(const std::vector<const Row*>& rows);

// An applied-message record: the message's place in its topic.
struct Record {
  std::string_view topic;
  int32_t partition = 0;
  int64_t offset = 0;
};

// One multi-row INSERT of the records into promotion.consumer_applied;
// records must not be empty.
std::string AppliedSql(const std::vector<Record>& records);

}  // namespace bench::batch
