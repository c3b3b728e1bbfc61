// Opening a file for reading only when it is a regular file: for every
// reader of a path that anyone may have put anything at (an audio file, a
// catalog, a model's files), where a FIFO would block the reader for ever
// and a device should never be opened at all.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/base/fd.h"

namespace clipwright::base {

// Returned for a path that holds neither a regular file nor a directory (a
// FIFO, a device, a socket).
inline constexpr int kNotRegularFile = -1;

// Opens `path` for reading, and only when it is a regular file. A first look
// (stat, following links) opens nothing else; the descriptor, opened without
// blocking, close-on-exec and never as a controlling terminal, is judged
// again, since the path may change in between. Returns 0 with `fd` set; for
// anything but a regular file, EISDIR (a directory) or kNotRegularFile, with
// what was found in `found` when it is given; else the errno value of the
// failed open.
[[nodiscard]] int openRegularFile(const std::string& path, Fd& fd, mode_t* found = nullptr);

}  // namespace clipwright::base
