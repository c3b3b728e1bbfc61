// The few file system operations the catalog, the store and the installer
// share. Each reports failure as an errno value so the caller can build the
// message it needs where the failure happens.
#pragma once

#include <string>

namespace clipwright::linux_platform::files {

// strerror, safe to call from any thread.
std::string systemMessage(int error);

// The whole file, or an errno value (0 on success).
int readFile(const std::string& path, std::string& contents);

// Creates `path` and its missing parents (mode 0755).
int makeDirectories(const std::string& path);

// Removes `path` and everything under it without following links; a missing
// path is success.
int removeTree(const std::string& path);

// Writes `contents` to a new file and flushes it to disk.
int writeFileSynced(const std::string& path, const std::string& contents);

// Flushes every file and directory under `root` (and `root`) to disk. Fails
// with ELOOP when the tree holds anything but regular files and
// directories.
int syncTree(const std::string& root);

// Flushes one directory's entries to disk.
int syncDirectory(const std::string& path);

enum class Kind { missing, file, directory, other };
Kind kindOf(const std::string& path);  // lstat: links are `other`

}  // namespace clipwright::linux_platform::files
