/*
 * Feeds both message bodies through one OpenSSL SHA-256 context and returns an empty string when
 * any step of it fails.
 */
#include "common/body_digest.hpp"

#include <openssl/evp.h>

#include <memory>

namespace quillmarsh {

std::string body_digest(std::string_view text_body, std::string_view html_body) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  // The size prefix fixes where each body ends: "ab" and "c" hash as 2:ab1:c, but "a" and "bc" as
  // 1:a2:bc.
  for (std::string_view part : {text_body, html_body}) {
    const std::string size = std::to_string(part.size()) + ":";
    ok = ok && EVP_DigestUpdate(context.get(), size.data(), size.size()) == 1 &&
         EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
  }
  if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so 0x3F becomes "3f".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace quillmarsh
