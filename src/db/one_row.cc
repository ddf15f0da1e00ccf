/*
 * Keeps a row as one flat buffer of records in name order. Find and Set walk it from the start
 * with Read and stop at the first name not below the wanted one. Append skips that search, so its
 * caller must supply names ascending and distinct, or later lookups miss columns.
 */
#include "db/one_row.h"

#include <cstring>

#include "db/name_order.h"

namespace db {

namespace {

// Two 64-bit lengths, then the bytes of both: column id with text 42 takes 16 + 2 + 2 = 20 bytes.
void WriteRecord(char* at, std::string_view column, std::string_view text) {
  const uint64_t lengths[2] = {column.size(), text.size()};
  std::memcpy(at, lengths, sizeof lengths);
  at += sizeof lengths;
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!column.empty()) std::memcpy(at, column.data(), column.size());
  if (!text.empty()) std::memcpy(at + column.size(), text.data(), text.size());
}

}  // namespace

// The views point into the buffer and die when it changes.
OneRow::Record OneRow::Read(const char* at) {
  uint64_t lengths[2];
  std::memcpy(lengths, at, sizeof lengths);  // the buffer keeps no alignment
  const char* name = at + kHead;
  const char* text = name + lengths[0];
  return Record{{std::string_view(name, lengths[0]), std::string_view(text, lengths[1])}, text + lengths[1]};
}

bool OneRow::Find(std::string_view column, std::string_view* text) const {
  const char* const end = buf_.data() + buf_.size();
  for (const char* at = buf_.data(); at != end;) {
    const Record r = Read(at);
    const int c = CompareNames(r.column.first, column);
    if (c == 0) {
      if (text != nullptr) *text = r.column.second;
      return true;
    }
    if (c > 0) break;  // past the place it would have
    at = r.end;
  }
  return false;
}

void OneRow::Set(std::string_view column, std::string_view text) {
  const char* const begin = buf_.data();
  const char* const end = begin + buf_.size();
  const char* at = begin;
  size_t replaced = 0;
  while (at != end) {
    const Record r = Read(at);
    const int c = CompareNames(r.column.first, column);
    if (c == 0) replaced = static_cast<size_t>(r.end - at);
    if (c >= 0) break;
    at = r.end;
  }
  // The new record is made apart: column or text may lie in this buffer.
  std::string record(RecordSize(column, text), '\0');
  WriteRecord(record.data(), column, text);
  // With replaced at 0 this is a pure insertion; an existing record is never 0 bytes long, as its
  // lengths alone take 16.
  buf_.replace(static_cast<size_t>(at - begin), replaced, record);
  if (replaced == 0) ++size_;
}

void OneRow::Append(std::string_view column, std::string_view text) {
  const size_t at = buf_.size();
  buf_.resize(at + RecordSize(column, text));
  WriteRecord(buf_.data() + at, column, text);
  ++size_;
}

std::map<std::string, std::string, std::less<>> OneRow::map() const {
  std::map<std::string, std::string, std::less<>> m;
  for (const auto& [column, text] : *this) m.emplace(column, text);
  return m;
}

}  // namespace db
