#include "platform/linux/assets/test_archive.h"

#include <openssl/evp.h>

#include "platform/base/text.h"

namespace clipwright::testing {

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return base::hexDigits(digest, length);
}

}  // namespace clipwright::testing
