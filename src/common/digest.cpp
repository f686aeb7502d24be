/*
 * Hashes bytes with OpenSSL's one-shot digest call and spells the result as hexadecimal text.
 */
#include "common/digest.hpp"

#include <openssl/evp.h>

namespace common {

std::string md5_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // The high half goes first: byte 0x0A becomes "0a".
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

}  // namespace common
