#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/status.h"

namespace utils {

// MD5 of the text's bytes as 32 lower-case hex digits.
std::string Md5Sum(std::string_view text);

// Decodes one JSON document into a generic value (objects, arrays, numbers,
// strings, booleans, null). A failure is returned, never written: the caller
// knows whether and how to tell it (hulvoclient::LogJsonDecodeError writes
// the account client's line).
Result<nlohmann::json> JsonDecodeWithError(std::string_view str);

// Decodes into a target that nlohmann can fill (from_json / adl_serializer).
// On a type mismatch the target may be partly filled.
template <class T>
Status JsonDecodeWithError(std::string_view str, T* target) {
  auto doc = JsonDecodeWithError(str);
  if (!doc.ok()) return doc.status();
  try {
    doc.value().get_to(*target);
  } catch (const nlohmann::json::exception& e) {
    return Status::InvalidArgument(e.what());
  }
  return Status::Ok();
}

}  // namespace utils
