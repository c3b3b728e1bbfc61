// Unpacking a downloaded archive (any format and filter libarchive reads)
// into a model's directory. Only regular files and directories are taken;
// every entry lands inside the destination or the archive is refused: a path
// that is absolute or has a ".." component fails before anything is written
// for it, and libarchive itself refuses ".." and writing through symbolic
// links (SECURE_NODOTDOT, SECURE_SYMLINKS) as a second line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace clipwright::linux_platform {

struct UnpackOptions {
  int stripComponents = 0;  // leading path components dropped from every entry
  // Receives the fraction of the archive read so far.
  std::function<void(double fraction)> progress;
  // Asked before every entry and data block; true ends the unpacking in an
  // Error (kInstallAborted).
  std::function<bool()> stopRequested;
  // The most the archive may unpack to: `sizeFactor` times its own size,
  // and at least `minimumLimit` bytes. A file counts with its apparent size
  // (the size its header declares, or the furthest byte of its data, of a
  // sparse file too), and each entry 512 bytes besides, so a flood of empty
  // entries is bounded too.
  std::uint64_t sizeFactor = 32;
  std::uint64_t minimumLimit = std::uint64_t{16} << 20;
};

// Unpacks `archivePath` into `destination`, an existing directory given as an
// absolute path without symbolic links (a realpath). Throws an Error
// (kAssetDomain): kArchiveUnsafe for an entry the model must not hold,
// kDownloadCorrupt for a damaged archive, kInstallFailed for the file system,
// kInstallAborted when stopped. What was written before a failure is left to
// the caller's working directory.
void unpackArchive(const std::string& tag, const std::string& archivePath,
                   const std::string& destination, const UnpackOptions& options);

// An entry's path with `strip` leading components removed ("" when nothing
// is left); throws kArchiveUnsafe for a path that could leave the model.
std::string strippedEntryPath(const std::string& tag, const std::string& original, int strip);

}  // namespace clipwright::linux_platform
