/*
 * Folds a batch of stream messages onto user rows in memory and builds the SQL texts around that
 * fold. ParseRow turns a result row of SelectSql's query into a Row, the Apply overloads change it
 * message by message, and UpsertSql writes out the final values, with AppliedSql recording the
 * messages' places. No state is kept between calls, so the caller must apply a user's messages in
 * stream order to the same Row. ParseRow's indices and UpsertSql's value order both follow
 * kColumns, so a column change has to touch all three.
 */
#include "batch_fold.h"

#include <charconv>

#include "app/applied.h"
#include "app/calendar_day.h"
#include "app/game_tally.h"
#include "app/store.h"
#include "db/literal.h"

namespace bench::batch {
namespace {

namespace users = app::store::users;

template <typename T>
void AppendNumber(std::string& out, T v) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion fits
  // and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendText(std::string& out, std::string_view s) {
  out.push_back('\'');
  // Quote escapes the content only, the enclosing quotes are added here: it's becomes 'it''s'.
  out.append(db::Quote(s));
  out.push_back('\'');
}

template <typename T>
bool ParseNumber(const std::optional<std::string_view>& f, T* v) {
  if (!f || f->empty()) return false;
  auto [end, ec] = std::from_chars(f->data(), f->data() + f->size(), *v);
  // The number must fill the whole field: "12x" stops at the x and is refused, as is "-1" for an
  // unsigned column.
  return ec == std::errc() && end == f->data() + f->size();
}

bool ParseText(const std::optional<std::string_view>& f, std::string* v) {
  if (!f) return false;
  v->assign(*f);
  return true;
}

}  // namespace

void Apply(Row& row, const Login& m) {
  // A new day resets the day's counts.
  if (!app::sameDay(row.lastlogintime, m.time)) {
    row.ad_today = 0;
    row.onlinetime_today = 0;
    row.share_today = 0;
  }
  row.appid = m.app;
  row.channelid = m.channel;
  // Stored only after the day check above has read the old time; the user's next login in the
  // batch is compared with this one.
  row.lastlogintime = m.time;
  row.platform = m.platform;
  row.productid = m.product;
}

void Apply(Row& row, const GameExit& m) {
  // The day's counts add up within a day and start again on a new one.
  const bool game_day = app::sameDay(row.lastgametime, m.exittime);
  // Overwritten only after game_day is taken, or every exit would look like a second one on the
  // same day.
  row.lastgametime = m.exittime;
  // A missing tally (null or empty) starts with this game alone.
  row.oftengames = row.oftengames && !row.oftengames->empty()
                       ? app::processPlayGames(*row.oftengames, m.game, m.rounds)
                       : app::seedPlayGames(m.game, m.rounds);
  row.onlinetime += m.played;
  row.onlinetime_today = game_day ? row.onlinetime_today + m.played : m.played;
  row.rounds += m.rounds;
  // With 5 rounds today, an exit of 2 on the same day gives 7; an exit of 3 on the next day gives
  // 3.
  row.rounds_today = game_day ? row.rounds_today + m.rounds : m.rounds;
}

void Apply(Row& row, const Promotion& m) {
  row.ad += m.ad_add;
  row.share_today = m.share_today;
}

// On false the row may already be partly filled, so the caller must discard it.
bool ParseRow(const std::vector<std::optional<std::string_view>>& f, Row* row) {
  if (f.size() != kColumnCount) return false;
  if (!ParseNumber(f[0], &row->id) || !ParseNumber(f[1], &row->appid) || !ParseNumber(f[2], &row->channelid) ||
      !ParseNumber(f[3], &row->productid) || !ParseNumber(f[4], &row->platform) ||
      !ParseText(f[5], &row->lastlogintime) || !ParseNumber(f[6], &row->ad_today) ||
      !ParseNumber(f[7], &row->share_today) || !ParseNumber(f[8], &row->onlinetime_today) ||
      !ParseNumber(f[9], &row->ad) || !ParseNumber(f[10], &row->onlinetime) || !ParseNumber(f[11], &row->rounds) ||
      !ParseNumber(f[12], &row->rounds_today) || !ParseText(f[13], &row->lastgametime)) {
    return false;
  }
  if (f[14]) {
    row->oftengames.emplace(*f[14]);
  } else {
    // A reused Row would otherwise keep the previous user's tally.
    row->oftengames.reset();
  }
  return true;
}

std::string SelectSql(const std::vector<uint64_t>& ids) {
  std::string out = "SELECT ";
  out += kColumns;
  out += " FROM ";
  out += users::kTable;
  out += " WHERE id IN (";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendNumber(out, ids[i]);
  }
  out.push_back(')');
  return out;
}

std::string UpsertSql(const std::vector<const Row*>& rows) {
  std::string out = "INSERT INTO ";
  out += users::kTable;
  out += " (";
  out += kColumns;
  out += ") VALUES ";
  out.reserve(out.size() + rows.size() * 160 + 400);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = *rows[i];
    out += i > 0 ? ",(" : "(";
    AppendNumber(out, r.id);
    // A braced list needs one element type, so the unsigned and signed columns take separate
    // loops, still in kColumns order.
    for (uint64_t v : {r.appid, r.channelid}) {
      out.push_back(',');
      AppendNumber(out, v);
    }
    for (int64_t v : {r.productid, r.platform}) {
      out.push_back(',');
      AppendNumber(out, v);
    }
    out.push_back(',');
    AppendText(out, r.lastlogintime);
    for (int64_t v : {r.ad_today, r.share_today, r.onlinetime_today, r.ad, r.onlinetime, r.rounds, r.rounds_today}) {
      out.push_back(',');
      AppendNumber(out, v);
    }
    out.push_back(',');
    AppendText(out, r.lastgametime);
    out.push_back(',');
    if (r.oftengames) {
      AppendText(out, *r.oftengames);
    } else {
      out += "NULL";
    }
    out.push_back(')');
  }
  // Every column but the key takes the row's new value.
  out += " ON DUPLICATE KEY UPDATE ";
  std::string_view cols(kColumns);
  // In "id, appid, ..." the comma is at 2, so 4 characters go and the list starts at appid.
  cols.remove_prefix(cols.find(',') + 2);  // past "id, "
  bool first = true;
  while (!cols.empty()) {
    const size_t comma = cols.find(',');
    const std::string_view col = cols.substr(0, comma);
    if (!first) out.push_back(',');
    first = false;
    out.append(col);
    out += "=VALUES(";
    out.append(col);
    out.push_back(')');
    // The last column has no comma: substr has taken the whole rest, and npos must not reach
    // remove_prefix.
    if (comma == std::string_view::npos) break;
    cols.remove_prefix(comma + 2);
  }
  return out;
}

std::string AppliedSql(const std::vector<Record>& records) {
  std::string out = "INSERT INTO ";
  out += app::applied::kTable;
  out += " (topic, partition_no, offset_no) VALUES ";
  out.reserve(out.size() + records.size() * 40);
  for (size_t i = 0; i < records.size(); ++i) {
    out += i > 0 ? ",(" : "(";
    AppendText(out, records[i].topic);
    out.push_back(',');
    AppendNumber(out, records[i].partition);
    out.push_back(',');
    AppendNumber(out, records[i].offset);
    out.push_back(')');
  }
  return out;
}

}  // namespace bench::batch
