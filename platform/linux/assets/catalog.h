// The model catalog: which Whisper models can be installed, from which hub
// repository, and what each of their files must be. Catalogs are JSON
// files named clipwright-speech/catalog.json in the data directories; the
// format is described in README.md ("Models and the catalog").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform {

// One file of a model: its path in the hub repository, which is also its
// path inside the model, and what it must be.
struct CatalogFile {
  // Where it is fetched from: left empty by the catalog, whose files are
  // fetched from the hub (hubFileUrl, download.h) so that HF_ENDPOINT
  // applies; the installer fills it in for download().
  std::string url;
  std::string sha256;                 // 64 lowercase hexadecimal digits
  std::optional<std::uint64_t> size;  // bytes; a catalog always gives it
  std::string path;
};

// A Whisper model the catalog offers.
struct CatalogEntry {
  // Its name ("whisper-tiny"): the only catalog text that names a path in
  // the store.
  std::string tag;
  std::vector<CatalogFile> files;
  // The model hub's repository ("openai/whisper-tiny") and the revision its
  // files are fetched from ("main", the one hubFileUrl names).
  std::string repo = {};
  std::string revision = {};
};

struct Catalog {
  std::vector<CatalogEntry> whisperModels;  // one per name, in the order added; add() them
  // Appends `entry` unless its name is there already (then false).
  bool add(CatalogEntry entry);
  const CatalogEntry* findWhisper(std::string_view name) const;

private:
  std::unordered_map<std::string, std::size_t> byName_;  // index into whisperModels
};

// True when `tag` has the shape of a BCP 47 tag ("de", "de-DE",
// "zh-Hant-TW"): letters, digits and hyphens only, so it is always a safe
// single path component.
bool isValidTag(std::string_view tag);

// True for a relative path of ordinary components: no leading '/', no empty,
// "." or ".." component.
bool isSafeRelativePath(std::string_view path);

// The error of a catalog that cannot be read or is malformed: an Error
// (kAssetDomain, kCatalogUnreadable) whose message names the file, and for a
// malformed one the line and column, which it also keeps on their own for a
// listing that shows them apart.
class CatalogError : public Error {
public:
  CatalogError(std::string file, std::size_t line, std::size_t column, std::string message)
      : Error(kAssetDomain, kCatalogUnreadable, std::move(message)),
        file_(std::move(file)),
        line_(line),
        column_(column) {}
  const std::string& file() const { return file_; }
  // 1-based; 0 for a catalog that could not be read at all.
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

private:
  std::string file_;
  std::size_t line_, column_;
};

// Parses one catalog. `fileName` names the file in error messages. Throws a
// CatalogError naming the file, line and column. The entries of models an
// earlier version offered (PocketSphinx's, named by a "tag" rather than a
// "model") are skipped unread, so a user's catalog written for it still
// gives its Whisper models.
Catalog parseCatalog(std::string_view text, const std::string& fileName);

// Reads <dir>/clipwright-speech/catalog.json from each of `dataDirs`, in
// order; a missing file is skipped, and an earlier directory's entry for a
// tag wins over a later one. Throws the error of the first catalog that
// exists but cannot be read or is malformed.
Catalog loadCatalog(const std::vector<std::string>& dataDirs);

// The same reading, but a catalog that cannot be read only leaves its error
// behind: `catalog` merges the readable ones, `failure` is the error of the
// first one that could not be read. A user's broken catalog thus takes away
// only what it might have listed.
struct ReadableCatalogs {
  Catalog catalog;
  std::optional<Error> failure;
};
ReadableCatalogs loadReadableCatalogs(const std::vector<std::string>& dataDirs);

// Each catalog of `dataDirs` that exists, on its own and in order: its
// entries, or the error that kept it from being read.
struct CatalogReading {
  std::string path;
  Catalog catalog;
  std::optional<CatalogError> failure;
};
std::vector<CatalogReading> readCatalogs(const std::vector<std::string>& dataDirs);

inline constexpr const char* kCatalogRelativePath = "clipwright-speech/catalog.json";

// A catalog file larger than this is refused (at the position of its first
// byte past the limit): real catalogs are a few kilobytes, and one of this
// size still reads in well under a second.
inline constexpr std::size_t kMaxCatalogBytes = std::size_t{4} << 20;

}  // namespace clipwright::linux_platform
