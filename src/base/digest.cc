/*
 * Hashes in one OpenSSL call and hex-encodes the leading digest bytes; an n above 32 gives the
 * full 64 digits.
 */
#include "digest.h"

#include <openssl/evp.h>

#include "hex.h"

namespace mail {

std::string sha256Prefix(std::string_view data, std::size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (std::size_t i = 0; i < n && i < len; ++i) appendHex(out, digest[i]);
  return out;
}

}  // namespace mail
