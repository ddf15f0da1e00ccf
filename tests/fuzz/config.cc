// The configuration content decoded into the service's configuration record,
// as at start-up and on every reload: YAML and JSON namespaces (parsed into
// generic values, scalars typed) and plain namespaces (keys and texts), then
// the generic decoder into cfg::Config under the tag "yaml", then the
// configuration dump of the "load config" line.
//
// Input: without a leading "=== " line, the whole input is the content of the
// namespace "promotion-consumer.yaml" (the deployed set-up: one YAML
// namespace). Otherwise each line "=== <name>" starts a namespace; the lines
// up to the next one are the "content" of a name containing ".yaml" or
// ".json", and "key=value" lines of any other name. Each input is decoded in
// both modes: one-namespace mode (the first namespace is the record) and
// namespace mode (each namespace is a member of the record by its name).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cfg/config.h"
#include "cfg/dump.h"
#include "tesmar/cache.h"
#include "tesmar/decode.h"

namespace {

constexpr std::string_view kHeader = "=== ";

void AddNamespace(tesmar::namespaceCache& caches, std::string_view name, std::string_view body) {
  auto c = caches.mustGetCache(std::string(name));
  if (name.find(".yaml") != std::string_view::npos || name.find(".json") != std::string_view::npos) {
    c->set("content", std::string(body));
    return;
  }
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    c->set(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
}

void Fill(tesmar::namespaceCache& caches, std::string_view in) {
  if (!in.starts_with(kHeader)) {
    AddNamespace(caches, "promotion-consumer.yaml", in);
    return;
  }
  while (in.starts_with(kHeader)) {
    size_t nl = in.find('\n');
    std::string_view name = in.substr(kHeader.size(), nl == std::string_view::npos ? in.npos : nl - kHeader.size());
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    size_t next = in.find("\n=== ");
    std::string_view body = in.substr(0, next);
    in = next == std::string_view::npos ? std::string_view() : in.substr(next + 1);
    AddNamespace(caches, name, body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tesmar::namespaceCache caches;
  Fill(caches, std::string_view(reinterpret_cast<const char*>(data), size));
  for (const bool one_namespace_mode : {true, false}) {
    cfg::Config record;
    utils::Status st = tesmar::decode(caches, utils::RecordSlot(record), one_namespace_mode, "yaml");
    (void)st.message();
    (void)cfg::DumpOneLine(record);
  }
  return 0;
}
