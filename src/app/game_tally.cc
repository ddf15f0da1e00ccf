#include "app/game_tally.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "app/flat_json.h"
#include "utils/convert.h"
#include "utils/format.h"

namespace app {
namespace {

using Tally = std::map<int64_t, int64_t>;

// Decodes a stored tally by the standard rules for an object of integer keys
// and integer values: a text that is not JSON, or JSON null, leaves the tally
// empty; a key that is not a decimal integer drops its entry; a value that is
// not an integer keeps its entry with 0. The decoder's error is not needed.
Tally decodeTally(std::string_view text) {
  Tally tally;
  auto outcome = flatjson::DecodeObject(text, "map[int]int",
                                        [&tally](const std::string& key, const flatjson::Value& v) {
                                          int64_t id = 0;
                                          int64_t n = 0;
                                          std::string err = flatjson::TakeInt64(v, "int", &n);
                                          if (!utils::ParseInt64(key, &id)) {
                                            return "json: cannot unmarshal number " + key +
                                                   " into value of type int";
                                          }
                                          tally[id] = n;
                                          return err;
                                        });
  if (outcome.syntax_error) tally.clear();
  return tally;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The single-pair form {12:3}: "{", digits, ":", digits, "}" and nothing else.
bool decodeSinglePair(std::string_view text, Tally* tally) {
  if (text.size() < 5 || text.front() != '{' || text.back() != '}') return false;
  std::string_view inner = text.substr(1, text.size() - 2);
  size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view id = inner.substr(0, colon);
  std::string_view count = inner.substr(colon + 1);
  if (!allDigits(id) || !allDigits(count)) return false;
  (*tally)[utils::Atoi(id)] = utils::Atoi(count);
  return true;
}

std::string encodeTally(const Tally& tally) {
  // Keys in ascending order of their decimal text.
  std::vector<std::pair<std::string, int64_t>> entries;
  entries.reserve(tally.size());
  for (const auto& [id, n] : tally) entries.emplace_back(std::to_string(id), n);
  std::sort(entries.begin(), entries.end());
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    out.append(entries[i].first);
    out.append("\":");
    out.append(std::to_string(entries[i].second));
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::string processPlayGames(std::string_view gameJSON, int64_t gameID, int64_t rounds) {
  Tally tally = decodeTally(gameJSON);
  if (tally.empty()) decodeSinglePair(gameJSON, &tally);
  // Counts wrap around like the platform's integers instead of overflowing.
  int64_t& n = tally[gameID];
  n = static_cast<int64_t>(static_cast<uint64_t>(n) + static_cast<uint64_t>(rounds));
  return encodeTally(tally);
}

std::string seedPlayGames(int64_t gameID, int64_t rounds) {
  return utils::Sprintf("{\"%d\":%d}", gameID, rounds);
}

}  // namespace app
