// Whole reads and writes on a descriptor: the loops over partial transfers
// and EINTR that every reader and writer of files, pipes and standard output
// needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace clipwright::base {

// Writes all of `bytes` to `fd`, retrying partial writes and EINTR. Returns
// 0, or the errno value of the write that failed (EIO for a write that took
// nothing). Never raises SIGPIPE's default action itself: the process
// decides that (the tool ignores SIGPIPE).
int writeAll(int fd, std::string_view bytes);

// Reads from `fd` into `data` until `size` bytes are in or the input ends,
// retrying partial reads and EINTR; `count` is what was read, less than
// `size` only at the end of the input. Returns 0, or the errno value of the
// read that failed (`count` then holds what came before it).
int readUpTo(int fd, void* data, std::size_t size, std::size_t& count);

// The same from `offset` in the file on `fd` (pread), leaving the
// descriptor's own offset alone: for readers that share one open file, each
// at a position of its own.
int readUpToAt(int fd, std::int64_t offset, void* data, std::size_t size, std::size_t& count);

// Appends what `fd` holds up to its end, or up to `maxBytes` of it, to
// `contents`. Returns 0 or the errno value of the read that failed.
int readAll(int fd, std::string& contents, std::size_t maxBytes = std::string::npos);

}  // namespace clipwright::base
