// What is at a path, for the places that only need to know whether a file or
// directory is there (and how large a file is) before they open it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace clipwright::base {

enum class FileKind { missing, file, directory, other };

// stat(2): a link counts as what it points to; anything that cannot be
// stat'ed (absent, no permission) is `missing`.
FileKind fileKind(const std::string& path);
// lstat(2): a link itself is `other`.
FileKind entryKind(const std::string& path);

// The size of what `path` names (following links), when it can be stat'ed.
std::optional<std::uint64_t> fileSize(const std::string& path);

}  // namespace clipwright::base
