/*
 * Turns single read, pread and write calls, which may transfer only part of what was asked, into
 * whole transfers. Both bounded reads share one loop and differ only in the call they pass to it;
 * readAll repeats readUpTo with a fixed buffer.
 */
#include "platform/base/fd_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace clipwright::base {

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this, a write that takes nothing would repeat for ever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

// The loop of readUpTo and readUpToAt: `readSome(to, want, done)` reads at
// most `want` bytes into `to`, `done` bytes in, as read(2) would.
template <typename ReadSome>
int readLoop(void* data, std::size_t size, std::size_t& count, ReadSome readSome) {
  count = 0;
  while (count < size) {
    const ssize_t n = readSome(static_cast<char*>(data) + count, size - count, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    count += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

int readUpTo(int fd, void* data, std::size_t size, std::size_t& count) {
  return readLoop(data, size, count,
                  [fd](char* to, std::size_t want, std::size_t) { return ::read(fd, to, want); });
}

int readUpToAt(int fd, std::int64_t offset, void* data, std::size_t size, std::size_t& count) {
  return readLoop(data, size, count, [fd, offset](char* to, std::size_t want, std::size_t done) {
    // Each round adds what is already in: from offset 8 with 2 bytes read, the next call asks at
    // 10.
    return ::pread(fd, to, want, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
  });
}

int readAll(int fd, std::string& contents, std::size_t maxBytes) {
  char buffer[65536];
  for (std::size_t read = 0; read < maxBytes;) {
    const std::size_t want = std::min(sizeof buffer, maxBytes - read);
    std::size_t got = 0;
    const int error = readUpTo(fd, buffer, want, got);
    // Appended before the error is looked at, so bytes read ahead of a failure still reach the
    // caller.
    contents.append(buffer, got);
    read += got;
    if (error) return error;
    // readUpTo comes back short without an error only at the end of the input.
    if (got < want) break;
  }
  return 0;
}

}  // namespace clipwright::base
