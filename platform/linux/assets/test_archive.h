// Model archives and checksums made by tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace clipwright::testing {

struct ArchiveItem {
  enum class Type { file, directory, symlink, hardlink, fifo };
  std::string path;
  Type type = Type::file;
  std::string contents;    // a file's bytes, unless `sourceFile` is set
  std::string sourceFile;  // read the file's bytes from here
  std::string linkTarget;  // symlink and hardlink
  // A sparse file (type file): `apparentSize` bytes long, holes but for
  // `contents` at `dataOffset`. -1: not sparse.
  std::int64_t apparentSize = -1;
  std::int64_t dataOffset = 0;
};

// A tar archive of `items` in this order, gzip-compressed when `gzip`.
std::string makeTar(const std::vector<ArchiveItem>& items, bool gzip = true);

// The lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256Hex(const std::string& bytes);

// The items of a small fake model under `top/` (a top directory to strip):
// top/hmm/mdef, top/lm.bin, top/words.dict.
std::vector<ArchiveItem> fakeModelItems(const std::string& top = "pkg");

// Debian's en-us model (pocketsphinx-en-us) as archive items under `top/`:
// top/en-us/…, top/en-us.lm.bin, top/cmudict-en-us.dict.
std::vector<ArchiveItem> debianModelItems(const std::string& top = "pkg");

}  // namespace clipwright::testing
