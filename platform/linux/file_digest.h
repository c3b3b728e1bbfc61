// SHA-256 of a whole file. The installer records one for every file the
// engine reads from a model it installs; the recognizer checks them before
// the engine reads a byte, because the engine takes many damaged files
// without complaint (a dictionary cut in half, flipped mixture weights) and
// would then report wrong words as a success.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace clipwright::linux_platform {

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// The size and SHA-256 of the regular file at `path`, or an errno value (0
// on success). Only a regular file is read (base::openRegularFile, so that a
// FIFO in its place cannot stall the caller): anything else gives EINVAL (a
// directory EISDIR). `stopRequested`, when
// given, is asked before every MiB read; true gives ECANCELED.
int digestFile(const std::string& path, FileDigest& digest,
               const std::function<bool()>& stopRequested = nullptr);

}  // namespace clipwright::linux_platform
