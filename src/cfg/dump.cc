/*
 * Renders a configuration record as text by walking its field tables, so no section needs printing
 * code of its own. DumpSlot picks the form by the kind of value and, for nested values, recurses
 * through DumpFields, DumpMap or itself. Masking is decided in DumpFields and DumpMap, before a
 * value is handed to DumpSlot, which knows nothing of secrets. DumpOneLine then folds the finished
 * text into a single line.
 */
#include "cfg/dump.h"

#include <nlohmann/json.hpp>

#include "utils/format.h"

namespace cfg {

namespace {

using Kind = utils::Slot::Kind;

// The key names apply even without a "secret" tag, so a section that lacks the tag still has these
// fields masked.
bool IsSecret(const utils::FieldInfo& info) {
  if (info.Tag("secret") == "true") return true;
  std::string_view key = info.Tag("yaml");
  return key == "pass" || key == "authkey" || key == "access_key_secret";
}

// JSON quoting escapes line feeds inside a value, so the raw ones in the dump come from the layout
// alone. The replace handler substitutes invalid UTF-8, on which dump would otherwise throw.
std::string Quote(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

void DumpSlot(std::string& out, const utils::Slot& s, int depth);

// A map, key by key; with `mask_secrets` (client settings) the value of a
// secret setting is masked.
void DumpMap(std::string& out, const utils::Slot& s, int depth, bool mask_secrets) {
  out.append(s.type_name);
  out.push_back('{');
  bool first = true;
  for (const std::string& key : s.map_keys(s.ptr)) {
    if (!first) out.append(", ");
    first = false;
    out.append(Quote(key));
    out.append(": ");
    if (mask_secrets && kafka::IsSecretSetting(key)) {
      out.append(Quote(kSecretMask));
    } else {
      DumpSlot(out, s.map_insert(s.ptr, key), depth);
    }
  }
  out.push_back('}');
}

// Fields stand one level deeper than the closing brace: at depth 0 they get two spaces and the
// brace none. The last field has a trailing comma too.
void DumpFields(std::string& out, const utils::RecordType& type, void* record, int depth) {
  out.append("{\n");
  for (size_t i = 0; i < type.count(); ++i) {
    const utils::FieldInfo& info = type.info(i);
    Indent(out, depth + 1);
    out.append(info.name);
    out.append(": ");
    if (IsSecret(info)) {
      out.append(Quote(kSecretMask));
    } else if (info.Tag("secret_keys") == "kafka") {
      DumpMap(out, type.slot(record, i), depth + 1, true);
    } else {
      DumpSlot(out, type.slot(record, i), depth + 1);
    }
    out.append(",\n");
  }
  Indent(out, depth);
  out.push_back('}');
}

void DumpSlot(std::string& out, const utils::Slot& s, int depth) {
  switch (s.kind) {
    case Kind::kText:
      out.append(Quote(s.text()));
      return;
    case Kind::kBool:
      out.append(s.GetBool() ? "true" : "false");
      return;
    case Kind::kInt:
      utils::AppendInt(out, s.GetInt());
      return;
    case Kind::kUint:
      utils::AppendUint(out, s.GetUint());
      return;
    case Kind::kFloat:
      utils::AppendFloat(out, s.GetFloat());
      return;
    case Kind::kList: {
      out.append(s.type_name);
      out.push_back('{');
      size_t n = s.list_size(s.ptr);
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.append(", ");
        // Elements follow each other on the same line, so the depth does not grow.
        DumpSlot(out, s.list_at(s.ptr, i), depth);
      }
      out.push_back('}');
      return;
    }
    case Kind::kRecord:
      out.append(s.type_name);
      DumpFields(out, *s.record, s.ptr, depth);
      return;
    case Kind::kOptionalRecord: {
      void* record = s.get(s.ptr);
      if (record == nullptr) {
        out.append("nil");
        return;
      }
      out.append("&");
      out.append(s.record->type_name);
      DumpFields(out, *s.record, record, depth);
      return;
    }
    case Kind::kMap: {
      DumpMap(out, s, depth, false);
      return;
    }
  }
}

}  // namespace

std::string DumpRecord(const utils::Slot& record) {
  std::string out;
  // An optional record gets its "&" in DumpSlot; a plain one gets it here, so both look alike at
  // the top.
  if (record.kind == Kind::kRecord) out.push_back('&');
  DumpSlot(out, record, 0);
  return out;
}

std::string DumpOneLine(const Config& record) {
  // The dump only reads; the slot interface is not const.
  std::string text = DumpRecord(utils::RecordSlot(const_cast<Config&>(record)));
  std::string out;
  // Each line feed grows by one byte as "##", so the spare 64 bytes cover 64 of them; beyond that
  // the string may reallocate.
  out.reserve(text.size() + 64);
  for (char c : text) {
    if (c == '\n') {
      out.append("##");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace cfg
