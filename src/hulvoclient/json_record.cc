#include "hulvoclient/json_record.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/cap_text.h"
#include "utils/coding.h"
#include "xlog/plain_logger.h"

namespace hulvoclient {

namespace {

using Json = nlohmann::json;
using utils::Slot;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A field without a "json" tag is found by its member name, as the entries of DataValue are.
std::string_view JsonKey(const utils::FieldInfo& info) {
  std::string_view key = info.Tag("json");
  return key.empty() ? std::string_view(info.name) : key;
}

// Index of the field for a document key: the exact key first, then the key in
// another letter case; -1 when none.
int FindField(const utils::RecordType& type, std::string_view key) {
  // The exact pass covers the whole table before the folded one starts, so an earlier field that
  // differs only in case cannot take a key that a later field matches exactly.
  size_t n = type.count();
  for (size_t i = 0; i < n; ++i) {
    if (JsonKey(type.info(i)) == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    if (EqualFold(JsonKey(type.info(i)), key)) return static_cast<int>(i);
  }
  return -1;
}

// The decoding of DecodeJsonText without a document tree: one SAX pass
// records the values on a flat tape (a container before its members, each
// member's values contiguous), then the record is filled from the tape by the
// same rules and in the same order as from a document: the members of an
// object by their keys in byte order, the last of equal keys only. Nothing is
// filled when the text is not JSON. The tape is kept per thread, so a reply
// costs no allocation beyond the strings it fills.
struct Node {
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string str;  // the string value
  std::string key;  // the key, for a member of an object
  uint32_t end = 0;  // one past the node's last descendant
};

class Tape {
 public:
  std::vector<Node> nodes;
  size_t used = 0;
  // Members of the objects being filled, sorted; a stack of ranges.
  std::vector<uint32_t> order;

  Node& Add(Node::Kind kind) {
    if (used == nodes.size()) nodes.emplace_back();
    Node& n = nodes[used];
    n.kind = kind;
    n.end = static_cast<uint32_t>(++used);
    n.key.clear();
    return n;
  }
  // Whatever a large document left behind is given back.
  void Reset() {
    size_t bytes = 0;
    for (size_t k = 0; k < used; ++k) bytes += nodes[k].str.capacity() + nodes[k].key.capacity();
    if (used > 4096 || bytes > (1u << 20)) {
      std::vector<Node>().swap(nodes);
      std::vector<uint32_t>().swap(order);
    }
    used = 0;
  }
};

class TapeBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit TapeBuilder(Tape& t) : t_(t) {}
  std::string error;

  bool null() override { return Value(Node::Kind::kNull); }
  bool boolean(bool v) override {
    Value(Node::Kind::kBool);
    t_.nodes[t_.used - 1].b = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    Value(Node::Kind::kInt);
    t_.nodes[t_.used - 1].i = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value(Node::Kind::kUint);
    t_.nodes[t_.used - 1].u = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t&) override {
    Value(Node::Kind::kFloat);
    t_.nodes[t_.used - 1].f = v;
    return true;
  }
  bool string(string_t& v) override {
    Value(Node::Kind::kString);
    t_.nodes[t_.used - 1].str.assign(v);
    return true;
  }
  bool binary(binary_t&) override { return Value(Node::Kind::kNull); }  // not produced by a JSON text
  bool start_object(std::size_t) override { return Open(Node::Kind::kObject); }
  bool key(string_t& k) override {
    key_.assign(k);
    has_key_ = true;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Node::Kind::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool Value(Node::Kind kind) {
    Node& n = t_.Add(kind);
    if (has_key_) {
      n.key.swap(key_);
      has_key_ = false;
    }
    return true;
  }
  bool Open(Node::Kind kind) {
    Value(kind);
    open_.push_back(static_cast<uint32_t>(t_.used - 1));
    return true;
  }
  bool Close() {
    t_.nodes[open_.back()].end = static_cast<uint32_t>(t_.used);
    open_.pop_back();
    return true;
  }

  Tape& t_;
  std::string key_;
  bool has_key_ = false;
  std::vector<uint32_t> open_;
};

const char* NodeKind(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kString: return "string";
    case Node::Kind::kBool: return "bool";
    case Node::Kind::kArray: return "array";
    case Node::Kind::kObject: return "object";
    case Node::Kind::kNull: return "null";
    default: return "number";
  }
}

bool IsNumber(const Node& n) {
  return n.kind == Node::Kind::kInt || n.kind == Node::Kind::kUint || n.kind == Node::Kind::kFloat;
}

// The number as a document would write it back.
std::string NumberText(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kInt: return Json(n.i).dump();
    case Node::Kind::kUint: return Json(n.u).dump();
    default: return Json(n.f).dump();
  }
}

class TapeFiller {
 public:
  explicit TapeFiller(Tape& t) : t_(t) {}
  void Fill(uint32_t at, const Slot& s, const std::string& path);
  utils::Status first() const { return first_; }

 private:
  void Mismatch(const std::string& what, const Slot& s, const std::string& path) {
    if (!first_.ok()) return;
    first_ = utils::Status::Internal("json: cannot unmarshal " + what + " into " +
                                  (path.find('.') == std::string::npos ? "value" : "field " + path) + " of type " +
                                  s.type_name);
  }
  // The members of the object at `at` in the order of a document's: by key,
  // the last of equal keys only; `visit(member index)` for each.
  template <class F>
  void Members(uint32_t at, F&& visit);
  void FillRecord(uint32_t at, void* record, const utils::RecordType& type, const std::string& path);

  Tape& t_;
  utils::Status first_;
};

template <class F>
void TapeFiller::Members(uint32_t at, F&& visit) {
  const size_t base = t_.order.size();
  for (uint32_t k = at + 1; k < t_.nodes[at].end; k = t_.nodes[k].end) t_.order.push_back(k);
  const std::vector<Node>& nodes = t_.nodes;
  std::stable_sort(t_.order.begin() + static_cast<long>(base), t_.order.end(),
                   [&nodes](uint32_t a, uint32_t b) { return nodes[a].key < nodes[b].key; });
  const size_t end = t_.order.size();
  for (size_t k = base; k < end; ++k) {
    const uint32_t m = t_.order[k];
    if (k + 1 < end && t_.nodes[t_.order[k + 1]].key == t_.nodes[m].key) continue;  // a later one wins
    visit(m);
  }
  t_.order.resize(base);
}

void TapeFiller::FillRecord(uint32_t at, void* record, const utils::RecordType& type, const std::string& path) {
  Members(at, [&](uint32_t m) {
    int i = FindField(type, t_.nodes[m].key);
    if (i < 0) return;
    Fill(m, type.slot(record, static_cast<size_t>(i)), path + "." + std::string(JsonKey(type.info(i))));
  });
}

void TapeFiller::Fill(uint32_t at, const Slot& s, const std::string& path) {
  const Node& n = t_.nodes[at];
  if (n.kind == Node::Kind::kNull) return;  // null leaves the member as it was
  switch (s.kind) {
    case Slot::Kind::kText:
      if (n.kind == Node::Kind::kString) s.text() = n.str;
      else Mismatch(NodeKind(n), s, path);
      return;
    case Slot::Kind::kBool:
      if (n.kind == Node::Kind::kBool) s.SetBool(n.b);
      else Mismatch(NodeKind(n), s, path);
      return;
    case Slot::Kind::kInt:
    case Slot::Kind::kUint: {
      bool stored = false;
      if (n.kind == Node::Kind::kUint) stored = s.SetUint(n.u);
      else if (n.kind == Node::Kind::kInt) stored = s.SetInt(n.i);
      if (!stored) Mismatch(IsNumber(n) ? "number " + NumberText(n) : std::string(NodeKind(n)), s, path);
      return;
    }
    case Slot::Kind::kFloat:
      if (n.kind == Node::Kind::kFloat) s.SetFloat(n.f);
      else if (n.kind == Node::Kind::kUint) s.SetFloat(static_cast<double>(n.u));
      else if (n.kind == Node::Kind::kInt) s.SetFloat(static_cast<double>(n.i));
      else Mismatch(NodeKind(n), s, path);
      return;
    case Slot::Kind::kList:
      if (n.kind != Node::Kind::kArray) {
        Mismatch(NodeKind(n), s, path);
        return;
      }
      s.list_clear(s.ptr);
      for (uint32_t k = at + 1; k < t_.nodes[at].end; k = t_.nodes[k].end) Fill(k, s.list_append(s.ptr), path);
      return;
    case Slot::Kind::kMap:
      if (n.kind != Node::Kind::kObject) {
        Mismatch(NodeKind(n), s, path);
        return;
      }
      Members(at, [&](uint32_t m) { Fill(m, s.map_insert(s.ptr, t_.nodes[m].key), path); });
      return;
    case Slot::Kind::kRecord:
      if (n.kind != Node::Kind::kObject) {
        Mismatch(NodeKind(n), s, path);
        return;
      }
      FillRecord(at, s.ptr, *s.record, path);
      return;
    case Slot::Kind::kOptionalRecord:
      if (n.kind != Node::Kind::kObject) {
        Mismatch(NodeKind(n), s, path);
        return;
      }
      FillRecord(at, s.make_present(s.ptr), *s.record, path);
      return;
  }
}

}  // namespace

utils::Status DecodeJsonText(std::string_view text, const utils::Slot& record) {
  if (text.empty()) return utils::Status::Internal("unexpected end of JSON input");
  thread_local Tape tape;
  struct Done {
    Tape& t;
    ~Done() { t.Reset(); }
  } done{tape};
  TapeBuilder builder(tape);
  if (!Json::sax_parse(text, &builder)) {
    // As every failure here: an answer of the service that cannot be read.
    return utils::Status::Internal(builder.error.empty() ? "invalid JSON document" : builder.error);
  }
  TapeFiller f(tape);
  f.Fill(0, record, record.type_name);
  return f.first();
}

void LogJsonDecodeError(std::string_view text, const utils::Status& error) {
  // The reply is outside input: a line shows at most its first kilobyte.
  xlog::PlainStderr().Printf("Json Decode[%s] Error:%s", utils::CapText(text),
                             utils::CapText(error.message(), utils::kShownErrorBytes));
}

}  // namespace hulvoclient
