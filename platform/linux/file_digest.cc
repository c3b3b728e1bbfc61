/*
 * Streams a regular file through OpenSSL's SHA-256 in reads of at most 1 MiB, so memory use stays
 * the same whatever the file's size. The caller's digest is written only after the hash is
 * finished, so any error return leaves it as it was.
 */
#include "platform/linux/file_digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/base/fd_io.h"
#include "platform/base/regular_file.h"
#include "platform/base/text.h"

namespace clipwright::linux_platform {

int digestFile(const std::string& path, FileDigest& digest,
               const std::function<bool()>& stopRequested) {
  base::Fd fd;
  if (const int error = base::openRegularFile(path, fd))
    return error == base::kNotRegularFile ? EINVAL : error;

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return ENOMEM;
  std::vector<unsigned char> buffer(1 << 20);
  std::uint64_t size = 0;
  for (;;) {
    if (stopRequested && stopRequested()) return ECANCELED;
    std::size_t n = 0;
    if (const int e = base::readUpTo(fd.get(), buffer.data(), buffer.size(), n)) return e;
    // A read of zero bytes is the end of the file. `size` counts the bytes hashed, so size and
    // digest describe the same data.
    if (n == 0) break;
    EVP_DigestUpdate(sha.get(), buffer.data(), n);
    size += n;
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(sha.get(), bytes, &length) != 1) return ENOMEM;
  digest.size = size;
  digest.sha256 = base::hexDigits(bytes, length);
  return 0;
}

}  // namespace clipwright::linux_platform
