#include "app/json_value.h"

#include <utility>
#include <vector>

#include "utils/utf8.h"

namespace app::jsonvalue {

namespace {

constexpr size_t kMaxErrorText = 256;

std::string ShortParseError(std::string_view msg) {
  if (msg.starts_with("[json.exception.")) {
    size_t close = msg.find("] ");
    if (close != std::string_view::npos) msg.remove_prefix(close + 2);
  }
  std::string out = "json: ";
  if (msg.size() <= kMaxErrorText) {
    out.append(msg);
    return out;
  }
  size_t cut = kMaxErrorText;
  while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  out.append(msg.substr(0, cut));
  out.append("...");
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `i`, or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool IsHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The text with every escaped surrogate that is not part of a pair written
// as an escaped U+FFFD, which is how the standard decoder reads it; empty
// when there is none.
std::string ReplaceLoneSurrogates(std::string_view s) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    int u = EscapedUnit(s, i);
    if (u < 0) {
      ++i;  // some other escape: skip the escaped character
      continue;
    }
    if (IsHigh(u) && IsLow(EscapedUnit(s, i + 6))) {
      i += 11;
      continue;
    }
    if (IsHigh(u) || IsLow(u)) {
      out.append(s.substr(copied, i - copied));
      out.append("\\ufffd");
      copied = i + 6;
    }
    i += 5;
  }
  if (copied == 0) return {};
  out.append(s.substr(copied));
  return out;
}

// The text as the standard decoder reads it: every byte of an invalid UTF-8
// sequence and every unpaired escaped surrogate stands for U+FFFD. `buffer`
// holds the copy when one is needed.
std::string_view CleanText(std::string_view text, std::string* buffer) {
  if (!utils::IsValidUtf8(text)) {
    *buffer = utils::ToValidUtf8(text);
    text = *buffer;
  }
  if (text.find("\\u") != std::string_view::npos) {
    std::string replaced = ReplaceLoneSurrogates(text);
    if (!replaced.empty()) {
      *buffer = std::move(replaced);
      text = *buffer;
    }
  }
  return text;
}

// Members of the top-level object, one level deep.
class MemberWalker : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit MemberWalker(MemberFn member) : member_(std::move(member)) {}

  bool null() override { return Scalar(nullptr); }
  bool boolean(bool v) override { return Scalar(v); }
  bool number_integer(number_integer_t v) override { return Scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(v); }
  bool string(string_t& v) override { return Scalar(std::move(v)); }
  bool binary(binary_t&) override { return Scalar(nullptr); }  // not produced by text JSON

  bool start_object(std::size_t) override { return Open(nlohmann::json::object()); }
  bool start_array(std::size_t) override { return Open(nlohmann::json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = ShortParseError(e.what());
    return false;
  }

  const std::string& error() const { return error_; }
  // Kind of a top-level value that is not an object; empty for an object.
  const std::string& top_kind() const { return top_kind_; }

 private:
  bool Scalar(nlohmann::json v) {
    if (depth_ == 0) {
      top_kind_ = std::string(KindName(v));
    } else if (depth_ == 1 && top_kind_.empty()) {
      member_(key_, v);
    }
    return true;
  }
  bool Open(nlohmann::json empty) {
    if (depth_ == 0 && !empty.is_object()) top_kind_ = "array";
    if (depth_ == 1 && top_kind_.empty()) member_(key_, empty);
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  MemberFn member_;
  int depth_ = 0;
  std::string key_;
  std::string error_;
  std::string top_kind_;
};

// The whole document as one value, as nlohmann's own DOM builder makes it (a
// repeated member name keeps the last value), with the depth counted: an
// array or object that would open level kMaxDepth + 1 ends the parse.
class DepthLimitedBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  bool number_float(number_float_t v, const string_t&) override { return Put(v); }
  bool string(string_t& v) override { return Put(std::move(v)); }
  bool binary(binary_t& v) override { return Put(nlohmann::json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return Open(nlohmann::json::object()); }
  bool start_array(std::size_t) override { return Open(nlohmann::json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = ShortParseError(e.what());
    return false;
  }

  const std::string& error() const { return error_; }
  nlohmann::json& root() { return root_; }

 private:
  // Places the value in the innermost open container (or as the document)
  // and gives where it now lives.
  nlohmann::json* Place(nlohmann::json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    nlohmann::json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    nlohmann::json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Put(nlohmann::json v) {
    Place(std::move(v));
    return true;
  }
  // Only the innermost container grows, and none of its elements is on the
  // stack while it does, so the pointers held stay valid.
  bool Open(nlohmann::json empty) {
    if (open_.size() >= kMaxDepth) {
      error_ = "json: exceeded max depth of 10000 nested arrays and objects";
      return false;
    }
    open_.push_back(Place(std::move(empty)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

utils::Result<nlohmann::json> Parse(std::string_view text) {
  std::string buffer;
  text = CleanText(text, &buffer);
  DepthLimitedBuilder builder;
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
      return utils::Status::InvalidArgument(builder.error().empty() ? "json: invalid document" : builder.error());
    }
  } catch (const nlohmann::json::exception& e) {
    return utils::Status::InvalidArgument(ShortParseError(e.what()));
  }
  return std::move(builder.root());
}

utils::Status WalkObject(std::string_view text, const MemberFn& member, std::string* top_kind) {
  std::string buffer;
  text = CleanText(text, &buffer);
  // Members are only handed over once the whole text is known to be valid,
  // so that a syntax error anywhere wins over what the members would report.
  std::vector<std::pair<std::string, nlohmann::json>> members;
  MemberWalker walker([&](const std::string& k, const nlohmann::json& v) { members.emplace_back(k, v); });
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &walker);
  if (!ok) {
    return utils::Status::InvalidArgument(walker.error().empty() ? "json: invalid document" : walker.error());
  }
  *top_kind = walker.top_kind();
  for (const auto& [k, v] : members) member(k, v);
  return utils::Status::Ok();
}

std::string_view KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

std::string NumberText(const nlohmann::json& v) { return v.dump(); }

std::string Dump(const nlohmann::json& v) {
  if (!v.is_structured() || v.empty()) return v.dump();
  struct Level {
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
  };
  std::string out;
  std::vector<Level> open;
  auto enter = [&](const nlohmann::json& node) {
    out.push_back(node.is_object() ? '{' : '[');
    open.push_back(Level{&node, node.cbegin()});
  };
  enter(v);
  while (!open.empty()) {
    Level& level = open.back();
    const nlohmann::json& node = *level.node;
    if (level.next == node.cend()) {
      out.push_back(node.is_object() ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (level.next != node.cbegin()) out.push_back(',');
    if (node.is_object()) {
      out.append(nlohmann::json(level.next.key()).dump());  // the key escaped as a string
      out.push_back(':');
    }
    const nlohmann::json& child = *level.next;
    ++level.next;
    if (child.is_structured() && !child.empty()) {
      enter(child);  // `level` is not used past here: the vector may move
    } else {
      out.append(child.dump());  // a scalar or an empty container: no recursion
    }
  }
  return out;
}

}  // namespace app::jsonvalue
