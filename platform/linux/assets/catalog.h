// The model catalog: which locales can be installed, from where, and where
// the recognizer's files are inside an installed model. Catalogs are JSON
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
#include "platform/linux/model_inventory.h"

namespace clipwright::linux_platform {

// One download: a whole file, or one part of a file fetched in parts.
struct CatalogPart {
  std::string url;                    // http or https
  std::string sha256;                 // 64 lowercase hexadecimal digits
  std::optional<std::uint64_t> size;  // bytes, when the catalog knows
};

enum class Decompression { none, gzip };

struct CatalogFile {
  // A file fetched whole: where from, and what it must be.
  std::string url;                    // http or https
  std::string sha256;                 // 64 lowercase hexadecimal digits
  std::optional<std::uint64_t> size;  // bytes, when the catalog knows
  bool unpack = false;                // an archive to unpack into `path`
  int stripComponents = 0;            // leading path components dropped from entries
  // A plain file: its path inside the model. An archive: the directory it
  // unpacks into ("" for the model's root).
  std::string path;
  // A file fetched in parts instead (url and sha256 are then empty): each
  // part checked on its own, then joined in order.
  std::vector<CatalogPart> parts;
  // A plain file stored decompressed; the checksums and sizes above are
  // those of the downloaded bytes.
  Decompression decompress = Decompression::none;
};

// The downloads of `file`, in order: its parts, or the file itself.
std::vector<CatalogPart> downloadsOf(const CatalogFile& file);

struct CatalogEntry {
  // A PocketSphinx model: the canonical BCP 47 tag of its locale. A Whisper
  // model: its name ("whisper-tiny"). Either way the only catalog text that
  // names a path in the store.
  std::string tag;
  std::vector<CatalogFile> files;
  // PocketSphinx: relative to the model's root.
  std::string acousticModel;
  std::string languageModel;
  std::string dictionary;
  ModelEngine engine = ModelEngine::kPocketSphinx;
  // Whisper: the model hub's repository ("openai/whisper-tiny") and the
  // revision its files are fetched from ("main", the one hubFileUrl names).
  // Its files carry no URL: each is fetched from the hub (hubFileUrl,
  // download.h) at install, so that HF_ENDPOINT applies.
  std::string repo = {};
  std::string revision = {};
};

struct Catalog {
  std::vector<CatalogEntry> entries;        // one per tag, in the order added; add() them
  std::vector<CatalogEntry> whisperModels;  // one per name, in the order added
  // Appends `entry` to the list of its engine unless its tag (or name) is
  // there already (then false).
  bool add(CatalogEntry entry);
  const CatalogEntry* find(std::string_view tag) const;
  const CatalogEntry* findWhisper(std::string_view name) const;

private:
  std::unordered_map<std::string, std::size_t> byTag_;   // index into entries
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
// CatalogError naming the file, line and column.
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
