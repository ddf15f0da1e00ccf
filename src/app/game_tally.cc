#include "app/game_tally.h"

#include <algorithm>
#include <charconv>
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
                                        [&tally](std::string_view key, const flatjson::Value& v) {
                                          int64_t id = 0;
                                          int64_t n = 0;
                                          std::string err = flatjson::TakeInt64(v, "int", &n);
                                          if (!utils::ParseInt64(key, &id)) {
                                            return "json: cannot unmarshal number " + std::string(key) +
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

// Counts wrap around like the platform's integers instead of overflowing.
int64_t addWrapping(int64_t n, int64_t rounds) {
  return static_cast<int64_t>(static_cast<uint64_t>(n) + static_cast<uint64_t>(rounds));
}

// Whether `s` is an integer exactly as std::to_string writes one that fits
// in 64 bits: no sign but "-", no leading zero, no "-0".
bool canonicalInt(std::string_view s, int64_t* v) {
  const size_t first = !s.empty() && s[0] == '-' ? 1 : 0;
  if (first == s.size()) return false;
  if (s[first] == '0' && (s.size() > first + 1 || first == 1)) return false;
  for (size_t i = first; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The usual stored tally is one that encodeTally wrote: keys and counts as
// std::to_string writes them, keys in strictly ascending order of their
// text, no blanks. Decoding such a text and encoding it again gives it back
// unchanged, so the game's new count is spliced into the text instead.
// False, with *out untouched, for any other text.
bool spliceWritten(std::string_view text, int64_t gameID, int64_t rounds, std::string* out) {
  char key_buf[24];
  const auto key_end = std::to_chars(key_buf, key_buf + sizeof key_buf, gameID).ptr;
  const std::string_view game_key(key_buf, static_cast<size_t>(key_end - key_buf));

  size_t i = 0;
  const size_t n = text.size();
  if (n < 2 || text[0] != '{') return false;
  ++i;
  std::string_view previous;
  bool first = true;
  size_t insert_at = std::string_view::npos;  // where the game's entry goes when it is new
  size_t count_start = 0, count_end = 0;      // the game's count when it has one
  bool found = false;
  if (text[i] != '}') {
    for (;;) {
      if (i >= n || text[i] != '"') return false;
      const size_t entry = i++;
      const size_t key_start = i;
      while (i < n && text[i] != '"') ++i;
      if (i >= n) return false;
      const std::string_view key = text.substr(key_start, i - key_start);
      ++i;
      int64_t unused;
      if (!canonicalInt(key, &unused) || (!first && !(previous < key))) return false;
      if (i >= n || text[i] != ':') return false;
      ++i;
      const size_t value_start = i;
      while (i < n && text[i] != ',' && text[i] != '}') ++i;
      if (i >= n || !canonicalInt(text.substr(value_start, i - value_start), &unused)) return false;
      if (key == game_key) {
        found = true;
        count_start = value_start;
        count_end = i;
      } else if (insert_at == std::string_view::npos && game_key < key) {
        insert_at = entry;
      }
      previous = key;
      first = false;
      if (text[i] == '}') break;
      ++i;
    }
  }
  if (i + 1 != n) return false;  // text[i] is the closing brace, the last byte

  out->reserve(n + 48);
  if (found) {
    int64_t count = 0;
    canonicalInt(text.substr(count_start, count_end - count_start), &count);
    out->append(text.substr(0, count_start));
    utils::AppendInt(*out, addWrapping(count, rounds));
    out->append(text.substr(count_end));
    return true;
  }
  auto appendEntry = [&] {
    out->push_back('"');
    out->append(game_key);
    out->append("\":");
    utils::AppendInt(*out, addWrapping(0, rounds));
  };
  if (insert_at != std::string_view::npos) {
    out->append(text.substr(0, insert_at));
    appendEntry();
    out->push_back(',');
    out->append(text.substr(insert_at));
  } else {
    out->append(text.substr(0, i));  // up to the closing brace
    if (!first) out->push_back(',');
    appendEntry();
    out->push_back('}');
  }
  return true;
}

}  // namespace

std::string processPlayGames(std::string_view gameJSON, int64_t gameID, int64_t rounds) {
  if (std::string out; spliceWritten(gameJSON, gameID, rounds, &out)) return out;
  Tally tally = decodeTally(gameJSON);
  if (tally.empty()) decodeSinglePair(gameJSON, &tally);
  int64_t& n = tally[gameID];
  n = addWrapping(n, rounds);
  return encodeTally(tally);
}

std::string seedPlayGames(int64_t gameID, int64_t rounds) {
  return utils::Sprintf("{\"%d\":%d}", gameID, rounds);
}

}  // namespace app
