// The few file system operations the catalog, the store and the installer
// share. Each reports failure as an errno value so the caller can build the
// message it needs where the failure happens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/regular_file.h"

namespace clipwright::linux_platform::files {

// The text of an errno value (clipwright::systemMessage) or of this file's
// own codes (kNotRegularFile).
std::string systemMessage(int error);

// Returned for a path that names neither a regular file nor a directory
// (a FIFO, a device, a socket); systemMessage() says so.
inline constexpr int kNotRegularFile = base::kNotRegularFile;

// The whole file, or at most `maxBytes` of it, or an errno value (0 on
// success). Only a regular file is read (base::openRegularFile, so a FIFO
// cannot hang the caller): a directory gives EISDIR, anything else
// kNotRegularFile.
int readFile(const std::string& path, std::string& contents,
             std::size_t maxBytes = std::string::npos);

// Creates `path` and its missing parents (mode 0755).
int makeDirectories(const std::string& path);

// Removes `path` and everything under it without following links; a missing
// path is success.
int removeTree(const std::string& path);

// The bytes of the regular files at `path`: the file itself, or every one
// in the tree below the directory (links are not followed, except `path`
// itself). 0 or the errno value of the first entry that could not be read.
int treeBytes(const std::string& path, std::uint64_t& bytes);

// Writes `contents` to a new file and flushes it to disk.
int writeFileSynced(const std::string& path, const std::string& contents);

// Flushes every file and directory under `root` (and `root`) to disk. Fails
// with ELOOP when the tree holds anything but regular files and
// directories. A large file is flushed a few MiB at a time, and
// `stopRequested`, when given, is asked between them and between files;
// true gives ECANCELED.
int syncTree(const std::string& root, const std::function<bool()>& stopRequested = nullptr);

// Flushes one directory's entries to disk.
int syncDirectory(const std::string& path);

}  // namespace clipwright::linux_platform::files
