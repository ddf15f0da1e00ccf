// The in-memory image of a promotion.users row (see fold.h): the table's
// column types, and each statement value as the server would store it.

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "app/flat_json.h"
#include "app/fold.h"
#include "utils/format.h"

namespace app::fold {

namespace {

// The column types of deploy/schema.sql.
enum class Kind {
  kUnsigned,  // BIGINT UNSIGNED NOT NULL
  kSigned,    // BIGINT NOT NULL
  kTiny,      // TINYINT NOT NULL
  kVarchar,   // VARCHAR(chars) NOT NULL, utf8mb4
  kText,      // TEXT NULL, utf8mb4
};

struct ColumnType {
  const char* name;
  Kind kind;
  size_t chars = 0;  // kVarchar: the most characters it holds
};

// In kUserColumns order.
constexpr ColumnType kTypes[kUserColumnCount] = {
    {"id", Kind::kUnsigned},
    {"appid", Kind::kUnsigned},
    {"channelid", Kind::kUnsigned},
    {"productid", Kind::kSigned},
    {"platform", Kind::kSigned},
    {"lastlogintime", Kind::kVarchar, 32},
    {"ad_today", Kind::kSigned},
    {"share_today", Kind::kSigned},
    {"onlinetime_today", Kind::kSigned},
    {"reg_appid", Kind::kUnsigned},
    {"reg_channelid", Kind::kUnsigned},
    {"reg_productid", Kind::kSigned},
    {"reg_platform", Kind::kSigned},
    {"source", Kind::kVarchar, 255},
    {"regtime", Kind::kVarchar, 32},
    {"devicecode", Kind::kVarchar, 255},
    {"sex", Kind::kTiny},
    {"age", Kind::kSigned},
    {"region", Kind::kSigned},
    {"logindays", Kind::kSigned},
    {"ad", Kind::kSigned},
    {"share", Kind::kSigned},
    {"fission", Kind::kSigned},
    {"onlinetime", Kind::kSigned},
    {"rounds", Kind::kSigned},
    {"rounds_today", Kind::kSigned},
    {"lastgametime", Kind::kVarchar, 32},
    {"oftengames", Kind::kText},
    {"reg_playgame", Kind::kText},
    {"reg_gametime", Kind::kSigned},
};

constexpr size_t kIdColumn = 0;
// A TEXT column holds at most this many bytes.
constexpr size_t kTextBytes = 65535;

bool IsNumber(Kind k) { return k == Kind::kUnsigned || k == Kind::kSigned || k == Kind::kTiny; }

// The column's place in kTypes, or -1.
int IndexOf(std::string_view name) {
  for (size_t i = 0; i < kUserColumnCount; ++i) {
    if (name == kTypes[i].name) return static_cast<int>(i);
  }
  return -1;
}

// A value as a column would store it, or why that is not known.
struct Conversion {
  bool known = false;
  db::Value value;
  std::string why;
};

Conversion Known(db::Value v) { return Conversion{true, std::move(v), {}}; }
Conversion Unknown(std::string why) { return Conversion{false, {}, std::move(why)}; }

// An integer into a number column, when it fits without being clamped.
Conversion FromInteger(const ColumnType& t, __int128 x) {
  switch (t.kind) {
    case Kind::kUnsigned:
      if (x >= 0 && x <= static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
        return Known(static_cast<uint64_t>(x));
      }
      break;
    case Kind::kSigned:
      if (x >= std::numeric_limits<int64_t>::min() && x <= std::numeric_limits<int64_t>::max()) {
        return Known(static_cast<int64_t>(x));
      }
      break;
    case Kind::kTiny:
      if (x >= -128 && x <= 127) return Known(static_cast<int64_t>(x));
      break;
    default:
      return Unknown(utils::Sprintf("a number for the text column %s", t.name));
  }
  return Unknown(utils::Sprintf("a number out of the range of column %s", t.name));
}

// The characters of a valid UTF-8 text.
size_t Characters(std::string_view s) {
  size_t n = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A text into a text column, when it is stored byte for byte.
Conversion FromText(const ColumnType& t, const std::string& s) {
  if (IsNumber(t.kind)) return Unknown(utils::Sprintf("a text for the number column %s", t.name));
  if (!flatjson::IsValidUtf8(s)) return Unknown(utils::Sprintf("a text not valid UTF-8 for column %s", t.name));
  if (t.kind == Kind::kVarchar ? Characters(s) > t.chars : s.size() > kTextBytes) {
    return Unknown(utils::Sprintf("a text too long for column %s", t.name));
  }
  return Known(s);
}

// A statement value (not an increment) as the column would store it.
Conversion Convert(const ColumnType& t, const db::Value& v) {
  const auto& s = v.storage();
  if (std::holds_alternative<std::monostate>(s)) {
    if (t.kind == Kind::kText) return Known(db::Value());
    return Unknown(utils::Sprintf("NULL for the NOT NULL column %s", t.name));
  }
  if (const bool* b = v.If<bool>()) {
    if (!IsNumber(t.kind)) return Unknown(utils::Sprintf("a boolean for the text column %s", t.name));
    return FromInteger(t, *b ? 1 : 0);
  }
  if (const std::string* text = v.If<std::string>()) return FromText(t, *text);
  if (const double* d = v.If<double>()) {
    // An integral double of at most 53 bits reads back as that integer.
    if (IsNumber(t.kind) && std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) <= 9007199254740992.0) {
      return FromInteger(t, static_cast<__int128>(*d));
    }
    return Unknown(utils::Sprintf("a floating-point number for column %s", t.name));
  }
  if (v.If<float>() != nullptr || v.If<db::Bytes>() != nullptr || v.If<db::Unsupported>() != nullptr ||
      v.If<db::IncVal>() != nullptr) {
    return Unknown(utils::Sprintf("a value of type %s for column %s", db::TypeName(v), t.name));
  }
  // An integer of any width.
  __int128 x = 0;
  std::visit(
      [&x](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) x = static_cast<__int128>(i);
      },
      s);
  if (IsNumber(t.kind)) return FromInteger(t, x);
  // A decimal number into a text column is its digits.
  char buf[48];
  std::string digits;
  if (x < 0) {
    digits = std::to_string(static_cast<int64_t>(x));
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(x));
    digits.assign(buf, r.ptr);
  }
  return FromText(t, digits);
}

// `base` + amount as a number column `t` would store it; `base` is the
// stored value of the column added to.
Conversion Increment(const ColumnType& t, const ColumnType& base_type, const db::Value& base, int64_t amount) {
  // The statement writes the amount with its sign; the least amount has no
  // signed literal and is read as another type.
  if (amount == std::numeric_limits<int64_t>::min()) return Unknown("an increment of the least 64-bit amount");
  if (base.IsNull()) return Convert(t, db::Value());  // NULL + n is NULL
  if (!IsNumber(base_type.kind)) return Unknown(utils::Sprintf("an increment of the text column %s", base_type.name));
  if (!IsNumber(t.kind)) return Unknown(utils::Sprintf("a number for the text column %s", t.name));
  __int128 sum = amount;
  if (const uint64_t* u = base.If<uint64_t>()) {
    sum += *u;
    // Unsigned arithmetic: the server refuses a result below 0 or beyond 64 bits.
    if (sum < 0 || sum > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
      return Unknown(utils::Sprintf("an increment that overflows column %s", base_type.name));
    }
  } else if (const int64_t* i = base.If<int64_t>()) {
    sum += *i;
    if (sum < std::numeric_limits<int64_t>::min() || sum > std::numeric_limits<int64_t>::max()) {
      return Unknown(utils::Sprintf("an increment that overflows column %s", base_type.name));
    }
  } else {
    return Unknown(utils::Sprintf("an increment of column %s", base_type.name));
  }
  return FromInteger(t, sum);
}

// A field's text as a read gives it, as column `t` holds it.
bool ParseField(const ColumnType& t, const std::optional<std::string_view>& field, db::Value* out) {
  if (!field.has_value()) {
    if (t.kind != Kind::kText) return false;
    *out = db::Value();
    return true;
  }
  const std::string_view text = *field;
  switch (t.kind) {
    case Kind::kUnsigned: {
      uint64_t u = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), u);
      if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
      *out = db::Value(u);
      return true;
    }
    case Kind::kSigned:
    case Kind::kTiny: {
      int64_t i = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), i);
      if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
      if (t.kind == Kind::kTiny && (i < -128 || i > 127)) return false;
      *out = db::Value(i);
      return true;
    }
    case Kind::kVarchar:
    case Kind::kText:
      *out = db::Value(text);
      return true;
  }
  return false;
}

const db::Value& Null() {
  static const db::Value null;
  return null;
}

}  // namespace

utils::Result<UserImage> UserImage::FromFields(std::span<const std::optional<std::string_view>> fields) {
  if (fields.size() != kUserColumnCount) {
    return utils::Status::InvalidArgument(
        utils::Sprintf("a row of promotion.users has %d columns, not %d", kUserColumnCount, fields.size()));
  }
  UserImage img;
  img.exists_ = true;
  img.columns_.resize(kUserColumnCount);
  for (size_t i = 0; i < kUserColumnCount; ++i) {
    if (!ParseField(kTypes[i], fields[i], &img.columns_[i])) {
      return utils::Status::InvalidArgument(
          utils::Sprintf("column %s of promotion.users does not read as its type", kTypes[i].name));
    }
  }
  return img;
}

const db::Value& UserImage::Get(std::string_view column) const {
  const int i = IndexOf(column);
  if (!exists_ || i < 0) return Null();
  return columns_[static_cast<size_t>(i)];
}

std::string UserImage::Text(std::string_view column) const {
  const db::Value& v = Get(column);
  if (v.IsNull()) return {};
  if (const std::string* s = v.If<std::string>()) return *s;
  return db::ValueText(v);
}

std::string_view UserImage::TextView(size_t i) const {
  if (!exists_) return {};
  const std::string* s = columns_[i].If<std::string>();
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

GameRow UserImage::Game() const {
  return GameRow{TextView(static_cast<size_t>(IndexOf("lastgametime"))),
                 TextView(static_cast<size_t>(IndexOf("reg_playgame"))),
                 TextView(static_cast<size_t>(IndexOf("oftengames")))};
}

std::string_view UserImage::LastLoginTime() const { return TextView(static_cast<size_t>(IndexOf("lastlogintime"))); }

UserImage::Applied UserImage::NotExact(std::string why) {
  known_ = false;
  return Applied{false, false, std::move(why)};
}

UserImage::Applied UserImage::Update(const db::SBValues& vals) {
  if (!known_) return NotExact("the row is not known");
  std::vector<db::Value> next = exists_ ? columns_ : std::vector<db::Value>();
  bool assigned[kUserColumnCount] = {};
  // The assignments in the order the statement writes them, left to right.
  for (const auto& [name, v] : vals) {
    const int at = IndexOf(name);
    if (at < 0) return NotExact(utils::Sprintf("the unknown column %s", name));
    const ColumnType& t = kTypes[at];
    Conversion s;
    if (const db::IncVal* inc = v.If<db::IncVal>()) {
      const int base = inc->BaseField.empty() ? at : IndexOf(inc->BaseField);
      if (base < 0) return NotExact(utils::Sprintf("the unknown column %s", inc->BaseField));
      // Whether a later assignment reads the new value or the old one is the
      // server's setting.
      if (base != at && assigned[base]) {
        return NotExact(utils::Sprintf("column %s added to after its assignment", kTypes[base].name));
      }
      if (!exists_) {
        assigned[at] = true;
        continue;
      }
      s = Increment(t, kTypes[base], next[static_cast<size_t>(base)], inc->Val);
    } else {
      s = Convert(t, v);
    }
    if (!s.known) return NotExact(std::move(s.why));
    assigned[at] = true;
    if (exists_) next[static_cast<size_t>(at)] = std::move(s.value);
  }
  if (!exists_) return Applied{};  // no row to change
  Applied a;
  a.changed = next != columns_;
  columns_ = std::move(next);
  return a;
}

UserImage::Applied UserImage::InsertIgnore(const db::SBValues& vals) {
  if (!known_) return NotExact("the row is not known");
  std::vector<db::Value> row(kUserColumnCount);
  // The defaults: numbers 0, texts empty, the nullable texts NULL.
  for (size_t i = 0; i < kUserColumnCount; ++i) {
    switch (kTypes[i].kind) {
      case Kind::kUnsigned:
        row[i] = db::Value(uint64_t{0});
        break;
      case Kind::kSigned:
      case Kind::kTiny:
        row[i] = db::Value(int64_t{0});
        break;
      case Kind::kVarchar:
        row[i] = db::Value(std::string());
        break;
      case Kind::kText:
        break;
    }
  }
  bool has_id = false;
  // Every value is checked, also for a row that exists: what the server
  // makes of a value it cannot store as given, here or elsewhere, is its
  // setting's.
  for (const auto& [name, v] : vals) {
    const int at = IndexOf(name);
    if (at < 0) return NotExact(utils::Sprintf("the unknown column %s", name));
    const ColumnType& t = kTypes[at];
    // An insert stores an increment's amount.
    const db::IncVal* inc = v.If<db::IncVal>();
    Conversion s = inc != nullptr ? Convert(t, db::Value(inc->Val)) : Convert(t, v);
    if (!s.known) return NotExact(std::move(s.why));
    if (static_cast<size_t>(at) == kIdColumn) has_id = true;
    row[static_cast<size_t>(at)] = std::move(s.value);
  }
  if (exists_) {
    // The row stays as it is; a row of another id would be another row.
    if (has_id && row[kIdColumn] != columns_[kIdColumn]) return NotExact("an insert of another id");
    return Applied{};
  }
  if (!has_id) return NotExact("an insert without id");
  exists_ = true;
  columns_ = std::move(row);
  return Applied{true, true, {}};
}

std::vector<db::Value> UserImage::Values() const { return exists_ ? columns_ : std::vector<db::Value>(); }

}  // namespace app::fold
