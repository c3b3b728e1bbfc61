// Opening the audio file of a run: once, by the tool, and only when it is a
// regular file, so that a FIFO or a device never blocks the run and a path
// that changes afterwards changes nothing. Everything that reads the audio
// later (the probe, every worker) reads this one open file at offsets of
// its own.
#pragma once

#include <string>

#include "platform/base/fd.h"

namespace clipwright::linux_platform {

// Opens `path` for reading, and only when it is a regular file
// (base::openRegularFile: a device is never opened, a FIFO never waited
// for). Throws an Error (audio domain): `cannot open audio file "/x/y.m4a":
// No such file or directory`, `... it is a FIFO, not a regular file`.
base::Fd openAudioDescriptor(const std::string& path);

// Throws unless `fd` is open on a regular file; its size in bytes.
std::int64_t regularFileSize(int fd, const std::string& path);

}  // namespace clipwright::linux_platform
