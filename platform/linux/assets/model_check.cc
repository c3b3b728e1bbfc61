/*
 * Decides whether a model's files match their catalogued sizes and SHA-256 digests, and remembers
 * successful hashes in a small text file of stamps. verifyModelFiles loads that map with
 * readStamps, compares a fresh stat of each file with its stored stamp, and calls hashFile for
 * those that differ. The map goes back to disk through writeStamps when something in it changed.
 * recordStamps fills the same file without hashing, so its caller must already have hashed the
 * files. Failure to read or write stamps costs a rehash and is not reported as an error.
 */
#include "platform/linux/assets/model_check.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/base/fd_io.h"
#include "platform/base/regular_file.h"
#include "platform/base/text.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform {

namespace {

// Identity of a file as it was hashed. The digest is a field too, so the defaulted comparison
// fails when the catalog expects a different SHA-256 for an unchanged file, and that file is
// hashed again.
struct Stamp {
  std::string sha256;
  std::uint64_t size = 0, device = 0, inode = 0;
  std::int64_t mtimeSeconds = 0, mtimeNanoseconds = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const struct stat& st, const std::string& sha256) {
  return Stamp{sha256,
               std::uint64_t(st.st_size),
               std::uint64_t(st.st_dev),
               std::uint64_t(st.st_ino),
               std::int64_t(st.st_mtim.tv_sec),
               std::int64_t(st.st_mtim.tv_nsec)};
}

constexpr const char* kStampHeader = "clipwright-stamps 1";
// Bounds how much of the stamp file is read, 1,048,576 bytes; files listed past that point count
// as unknown.
constexpr std::size_t kMaxStampBytes = 1 << 20;

// One line per file: sha256 size device inode mtime-s mtime-ns path (the
// path last, so that it may hold spaces; never a newline).
std::map<std::string, Stamp> readStamps(const std::string& stampFile) {
  std::map<std::string, Stamp> stamps;
  base::Fd fd;
  // No stamp file, an unreadable one or one with another header all give an empty map, which makes
  // verifyModelFiles hash the files instead of failing.
  if (stampFile.empty() || base::openRegularFile(stampFile, fd) != 0) return stamps;
  std::string text(kMaxStampBytes, '\0');
  std::size_t n = 0;
  if (base::readUpTo(fd.get(), text.data(), text.size(), n) != 0) return stamps;
  text.resize(n);
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kStampHeader) return stamps;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Stamp s;
    // A line with a missing or non-numeric field, or a digest that is not 64 characters long (32
    // bytes in hexadecimal), is skipped without dropping the lines after it.
    if (!(fields >> s.sha256 >> s.size >> s.device >> s.inode >> s.mtimeSeconds >>
          s.mtimeNanoseconds) ||
        s.sha256.size() != 64)
      continue;
    std::string path;
    fields.get();  // the space before the path
    std::getline(fields, path);
    // Only absolute paths are accepted; a path listed twice keeps its last stamp.
    if (!path.empty() && path[0] == '/') stamps[path] = s;
  }
  return stamps;
}

// Replaces the stamp file whole (a new file renamed over it), so that
// another process reads the old stamps or the new, never a mixture.
void writeStamps(const std::string& stampFile, const std::map<std::string, Stamp>& stamps) {
  if (stampFile.empty()) return;
  const std::size_t slash = stampFile.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  // The store itself may not exist yet (a model found in the hub cache).
  const std::string dir = stampFile.substr(0, slash);
  // Creates the parents in turn, ignoring errors because a parent may already exist: for "/a/b/c"
  // it tries "/", "/a" and "/a/b". The last folder is made below, where an error other than EEXIST
  // does end the write.
  for (std::size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1))
    ::mkdir(dir.substr(0, at).c_str(), 0755);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
  std::string text = std::string(kStampHeader) + "\n";
  for (const auto& [path, s] : stamps) {
    // A path with a newline would break into a second, bogus line, so that file goes unrecorded
    // and is hashed again at the next check.
    if (path.find('\n') != std::string::npos) continue;
    text += s.sha256 + " " + std::to_string(s.size) + " " + std::to_string(s.device) + " " +
            std::to_string(s.inode) + " " + std::to_string(s.mtimeSeconds) + " " +
            std::to_string(s.mtimeNanoseconds) + " " + path + "\n";
  }
  // The temporary file lies in the target's own folder, since rename cannot cross file systems.
  // mkstemp overwrites the six X's in place, hence the mutable string.
  std::string temp = stampFile + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return;
  const bool written = base::writeAll(fd, text) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), stampFile.c_str()) != 0) ::unlink(temp.c_str());
}

struct Hashed {
  int error = 0;
  std::string sha256;
  std::optional<Stamp> stamp;  // when the file did not change while it was hashed
};

// Works on one open descriptor from start to end, so the digest and both fstat calls concern the
// same file even if the path is replaced meanwhile.
Hashed hashFile(const std::string& path, const std::function<bool()>& stopRequested) {
  Hashed result;
  base::Fd fd;
  if (const int error = base::openRegularFile(path, fd)) {
    // The caller passes the error to systemMessage like an errno value, so the one special code is
    // mapped to EINVAL.
    result.error = error == base::kNotRegularFile ? EINVAL : error;
    return result;
  }
  struct stat before {
  }, after{};
  if (::fstat(fd.get(), &before) != 0) {
    result.error = errno;
    return result;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    result.error = ENOMEM;
    return result;
  }
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    // ECANCELED is how verifyModelFiles tells an interruption from a read error, which it would
    // report as a damaged model.
    if (stopRequested && stopRequested()) {
      result.error = ECANCELED;
      return result;
    }
    std::size_t n = 0;
    if (const int e = base::readUpTo(fd.get(), buffer.data(), buffer.size(), n)) {
      result.error = e;
      return result;
    }
    if (n == 0) break;
    EVP_DigestUpdate(sha.get(), buffer.data(), n);
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(sha.get(), bytes, &length) != 1) {
    result.error = ENOMEM;
    return result;
  }
  result.sha256 = base::hexDigits(bytes, length);
  // Equal metadata before and after the read suggests that nobody wrote to the file meanwhile. If
  // it differs, the digest is still returned but without a stamp, so the next check hashes the
  // file again.
  if (::fstat(fd.get(), &after) == 0 && stampOf(before, "") == stampOf(after, ""))
    result.stamp = stampOf(after, result.sha256);
  return result;
}

Error damaged(const InstalledModel& model, const std::string& cause) {
  return Error(kAssetDomain, kModelDamaged,
               "cannot use the Whisper model in \"" + model.modelDir + "\": " + cause);
}

}  // namespace

std::string stampFileFor(const std::string& storeDir, const std::string& modelDir) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(modelDir.data(), modelDir.size(), bytes, &length, EVP_sha256(), nullptr);
  // 16 of the digest's 32 bytes give the 32 digits. Hashing the folder's path yields a flat file
  // name without slashes and keeps the stamps of different model folders apart.
  return storeDir + "/.stamps/" + base::hexDigits(bytes, 16);
}

std::optional<Error> verifyModelFiles(const InstalledModel& model,
                                      const std::function<bool()>& stopRequested) {
  std::map<std::string, Stamp> stamps = readStamps(model.stampFile);
  // Set when the map differs from what was read, so that a run where all stamps match writes
  // nothing.
  bool changed = false;
  std::optional<Error> failure;
  for (const ModelFileDigest& expected : model.digests) {
    const std::string quoted = "\"" + expected.path + "\"";
    struct stat st {};
    if (::stat(expected.path.c_str(), &st) != 0) {
      failure = damaged(
          model,
          quoted + (errno == ENOENT ? " is missing" : " cannot be read: " + systemMessage(errno)));
      break;
    }
    if (!S_ISREG(st.st_mode)) {
      failure = damaged(model, quoted + " is not a regular file");
      break;
    }
    // Size is compared before any hashing, so a truncated file fails at the cost of one stat.
    if (std::uint64_t(st.st_size) != expected.size) {
      failure =
          damaged(model, quoted + " holds " + std::to_string(st.st_size) + " bytes, not the " +
                             std::to_string(expected.size) + " of the catalogued file");
      break;
    }
    const auto known = stamps.find(expected.path);
    if (known != stamps.end() && known->second == stampOf(st, expected.sha256)) continue;

    const Hashed now = hashFile(expected.path, stopRequested);
    if (now.error == ECANCELED) {
      failure = Error(kAssetDomain, kInstallAborted,
                      "cannot check the Whisper model in \"" + model.modelDir + "\": interrupted");
      break;
    }
    if (now.error) {
      failure = damaged(model, quoted + " cannot be read: " + systemMessage(now.error));
      break;
    }
    if (now.sha256 != expected.sha256) {
      if (known != stamps.end()) {
        stamps.erase(known);
        changed = true;
      }
      failure = damaged(model, quoted + " is damaged: its SHA-256 is not the catalogued file's");
      break;
    }
    if (now.stamp) {
      stamps[expected.path] = *now.stamp;
      changed = true;
    }
  }
  // Written on failure too: files hashed before the failing one keep their new stamps and need no
  // second hashing next time.
  if (changed) writeStamps(model.stampFile, stamps);
  return failure;
}

void recordStamps(const std::string& stampFile, const std::vector<ModelFileDigest>& digests) {
  std::map<std::string, Stamp> stamps = readStamps(stampFile);
  for (const ModelFileDigest& d : digests) {
    struct stat st {};
    // A file that is gone or has another size gets no new stamp; an older entry for its path stays
    // in the map.
    if (::stat(d.path.c_str(), &st) != 0 || std::uint64_t(st.st_size) != d.size) continue;
    stamps[d.path] = stampOf(st, d.sha256);
  }
  writeStamps(stampFile, stamps);
}

}  // namespace clipwright::linux_platform
