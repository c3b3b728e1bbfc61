/*
 * Joins downloaded parts into one file and inflates gzip data up to a byte limit, working in
 * blocks of at most 1 MiB. Both jobs insist on a target that does not exist yet: an exclusive open
 * or a no-replace rename makes it, so an existing file is left as it was. Failures travel
 * differently: joinParts returns errno values, while gunzipFile throws and passes errno values
 * through failInstall. A finished target is closed explicitly, so that an error from closing
 * reaches the caller too.
 */
#include "platform/linux/assets/assemble.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/fd_io.h"
#include "platform/error.h"
#include "platform/linux/assets/install_errors.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform {

namespace {

constexpr std::size_t kBuffer = 1 << 20;

base::Fd openNew(const std::string& path) {
  return base::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
}

// Writes all of `data`; returns 0 or an errno value.
int writeAll(int fd, const unsigned char* data, std::size_t size) {
  return base::writeAll(fd, std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace

// Above 2^40 the product is replaced by the largest value, so multiplying cannot wrap round to a
// small limit. 1 MiB scales to 20 MiB and is raised to 64 MiB; 4 MiB gives 80 MiB.
std::uint64_t decompressionLimit(std::uint64_t compressedBytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::uint64_t scaled =
      compressedBytes > (std::uint64_t(1) << 40) ? std::uint64_t(-1) : compressedBytes * 20;
  return std::clamp<std::uint64_t>(scaled, 64 * kMiB, 4096 * kMiB);
}

int joinParts(const std::vector<std::string>& parts, const std::string& target,
              const std::function<bool()>& stopRequested) {
  if (parts.empty()) {
    base::Fd out = openNew(target);
    if (!out) return errno;
    return out.close();
  }
  // The first part becomes the target, so its bytes are not copied.
  if (::renameat2(AT_FDCWD, parts[0].c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    return errno;
  // O_APPEND puts new bytes after those of the first part, which are already in the renamed file.
  base::Fd out(::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!out) return errno;
  std::vector<unsigned char> buffer(kBuffer);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    {
      base::Fd in(::open(parts[i].c_str(), O_RDONLY | O_CLOEXEC));
      if (!in) return errno;
      for (;;) {
        // Also asked before the read that finds the end of a part, so even an empty part asks
        // once.
        if (stopRequested && stopRequested()) return ECANCELED;
        std::size_t n = 0;
        if (const int e = base::readUpTo(in.get(), buffer.data(), buffer.size(), n)) return e;
        if (n == 0) break;
        if (const int e = writeAll(out.get(), buffer.data(), n)) return e;
      }
    }
    // A part goes only after all its bytes have been written to the target and its descriptor is
    // closed.
    if (::unlink(parts[i].c_str()) != 0) return errno;
  }
  return out.close();
}

std::uint64_t gunzipFile(const std::string& source, const std::string& target, std::uint64_t limit,
                         const std::string& tag, const std::string& path,
                         const std::function<void(double)>& progress,
                         const std::function<bool()>& stopRequested) {
  const std::string corrupt = "the " + tag + " model download is corrupt: \"" + path + "\" ";
  auto undecompressable = [&](const std::string& detail) {
    return Error(kAssetDomain, kDownloadCorrupt, corrupt + "cannot be decompressed: " + detail);
  };

  base::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) failInstall(tag, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) failInstall(tag, errno);
  const double sourceBytes = st.st_size > 0 ? double(st.st_size) : 1.0;
  base::Fd out = openNew(target);
  if (!out) failInstall(tag, errno);

  z_stream z{};
  // 16 + MAX_WBITS: gzip framing only, with its CRC-32 and length checked.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) failInstall(tag, ENOMEM);
  // Frees the zlib state on every way out, thrown errors included. It is declared after
  // inflateInit2 succeeded, so it has a set-up stream to end.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  std::vector<unsigned char> input(kBuffer), output(kBuffer);
  std::uint64_t consumed = 0, written = 0;
  // Tells the two ends of input apart: between members the file is complete, inside one it was cut
  // short.
  bool inMember = false;  // inside a gzip member that has not ended yet
  bool sawMember = false;
  for (;;) {
    // Once per output block: a block of input can make many of them.
    if (stopRequested && stopRequested()) failAborted(tag);
    // Input is refilled only once inflate has used it up; a full output block can leave input over
    // for the next round.
    if (z.avail_in == 0) {
      std::size_t n = 0;
      if (const int e = base::readUpTo(in.get(), input.data(), input.size(), n))
        failInstall(tag, e);
      if (n == 0) break;
      consumed += std::uint64_t(n);
      z.next_in = input.data();
      z.avail_in = uInt(n);
      if (progress) progress(double(consumed) / sourceBytes);
    }
    if (!inMember) {
      // A new member starts here; one that ended leaves the stream to reset.
      if (sawMember && inflateReset(&z) != Z_OK)
        throw undecompressable("cannot restart the stream");
      inMember = sawMember = true;
    }
    z.next_out = output.data();
    z.avail_out = uInt(output.size());
    const int r = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = output.size() - z.avail_out;
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
      throw undecompressable(z.msg ? z.msg : "not gzip data");
    // Tested before writing, and by subtraction so that no sum can overflow. With limit 100 and 80
    // written, a block of 30 exceeds the remaining 20 and is refused.
    if (produced > limit - std::min(limit, written))
      throw Error(kAssetDomain, kDownloadCorrupt,
                  corrupt + "decompresses to more than " + std::to_string(limit) + " bytes");
    if (const int e = writeAll(out.get(), output.data(), produced)) failInstall(tag, e);
    written += produced;
    // Input left after a member's end stays in `z` and is read as the next member, so trailing
    // garbage fails as a bad header.
    if (r == Z_STREAM_END) inMember = false;
  }
  if (!sawMember) throw undecompressable("empty file");
  if (inMember) throw undecompressable("the gzip data ends early");
  if (const int e = out.close()) failInstall(tag, e);
  return written;
}

}  // namespace clipwright::linux_platform
