#include "utils/coding.h"

#include <openssl/evp.h>

namespace utils {

std::string Md5Sum(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first with leading zeros kept: byte 0x0A becomes "0a", so each byte takes
    // exactly two digits.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

Result<nlohmann::json> JsonDecodeWithError(std::string_view str) {
  nlohmann::json doc = nlohmann::json::parse(str, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Parse again with exceptions on, only to get the parser's message (the
    // value is never used: this parse always throws).
    try {
      const nlohmann::json again = nlohmann::json::parse(str);
    } catch (const nlohmann::json::exception& e) {
      return Status::InvalidArgument(e.what());
    }
    return Status::InvalidArgument("invalid JSON document");
  }
  return doc;
}

}  // namespace utils
