/*
 * Turns catalog JSON into checked Catalog values and merges those of several data directories.
 * File text goes through a size check to parseCatalog, where json::parse builds a tree and a
 * Reader walks it, throwing a CatalogError with a position at the first problem. readCatalogs
 * keeps that error beside the file it belongs to, loadReadableCatalogs merges what could be read,
 * and loadCatalog throws the first failure instead. Names stay unique through Catalog::add: a
 * repeat inside one file is an error, while across directories the earlier entry stands.
 */
#include "platform/linux/assets/catalog.h"

#include <algorithm>
#include <cerrno>

#include "platform/base/text.h"
#include "platform/error.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/json.h"

namespace clipwright::linux_platform {

bool Catalog::add(CatalogEntry entry) {
  // The index is the size before the push, so the third entry is stored as 2. A name already there
  // stops here, before the vector changes, which keeps both containers in step.
  if (!byName_.emplace(entry.tag, whisperModels.size()).second) return false;
  whisperModels.push_back(std::move(entry));
  return true;
}

// The result points into whisperModels, so a later add() can leave it dangling.
const CatalogEntry* Catalog::findWhisper(std::string_view name) const {
  const auto it = byName_.find(std::string(name));
  return it == byName_.end() ? nullptr : &whisperModels[it->second];
}

namespace {
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool isValidTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 35) return false;
  bool first = true;
  for (const std::string_view sub : base::split(tag, '-')) {
    if (sub.empty() || sub.size() > 8) return false;
    // Digits are allowed from the second subtag on, so "1de" fails and "de-1996" passes.
    for (const char c : sub)
      if (!(isAlpha(c) || (!first && isDigit(c)))) return false;
    if (first && sub.size() < 2) return false;
    first = false;
  }
  return true;
}

bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // Splitting first means that dots count only as a whole component: "a/../b" is refused, "a..b"
  // is not.
  for (const std::string_view part : base::split(path, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

namespace {

// Checks the tree from json::parse and builds the catalog from it. Its helpers return a checked
// value or throw through fail(), so callers go on without testing results. It holds only a
// reference to the file name, which must outlive it.
class Reader {
public:
  explicit Reader(const std::string& fileName) : fileName_(fileName) {}

  [[noreturn]] void fail(const json::Value& at, const std::string& cause) const {
    fail(at.position(), cause);
  }
  [[noreturn]] void fail(json::Position at, const std::string& cause) const {
    throw CatalogError(fileName_, at.line, at.column,
                       "cannot read the catalog " + fileName_ + ": line " +
                           std::to_string(at.line) + ", column " + std::to_string(at.column) +
                           ": " + cause);
  }

  // Run before the required() calls, so a misspelt name is reported as unknown rather than as
  // missing. The position is that of the member's value.
  void onlyMembers(const json::Value& object,
                   std::initializer_list<std::string_view> allowed) const {
    for (const auto& [name, value] : object.members()) {
      bool ok = false;
      for (std::string_view a : allowed) ok = ok || a == name;
      if (!ok) fail(value, "unknown member \"" + name + "\"");
    }
  }
  const json::Value& required(const json::Value& object, std::string_view key) const {
    const json::Value* v = object.find(key);
    if (!v) fail(object, "missing member \"" + std::string(key) + "\"");
    return *v;
  }
  std::string string(const json::Value& v, std::string_view key) const {
    if (!v.isString()) fail(v, "\"" + std::string(key) + "\" must be a string");
    return v.string();
  }
  std::string relativePath(const json::Value& v, std::string_view key) const {
    std::string p = string(v, key);
    if (!isSafeRelativePath(p))
      fail(v, "\"" + std::string(key) + "\" must be a relative path inside the model");
    return p;
  }
  long long integer(const json::Value& v, std::string_view key, long long min,
                    long long max) const {
    const auto n = v.isNumber() ? v.integer() : std::nullopt;
    if (!n || *n < min || *n > max)
      fail(v, "\"" + std::string(key) + "\" must be a whole number from " + std::to_string(min) +
                  " to " + std::to_string(max));
    return *n;
  }

  // A hub file: its path in the repository (and the model), size and SHA-256.
  CatalogFile hubFile(const json::Value& v) const {
    if (!v.isObject()) fail(v, "a file must be an object");
    onlyMembers(v, {"path", "sha256", "size"});
    CatalogFile f;
    f.path = relativePath(required(v, "path"), "path");
    const json::Value& sha = required(v, "sha256");
    f.sha256 = string(sha, "sha256");
    bool hex = f.sha256.size() == 64;
    for (const char c : f.sha256) hex = hex && (isDigit(c) || (c >= 'a' && c <= 'f'));
    if (!hex) fail(sha, "\"sha256\" must be 64 lowercase hexadecimal digits");
    // The range check makes the cast to unsigned lossless. 2^53 is 9007199254740992, up to which a
    // double holds every whole number exactly.
    f.size = std::uint64_t(integer(required(v, "size"), "size", 0, (1LL << 53)));
    return f;
  }

  // {"model": "whisper-tiny", "engine": "whisper", "repo": "openai/whisper-tiny",
  //  "revision": "main", "files": [{"path", "size", "sha256"}, ...]}
  CatalogEntry whisperEntry(const json::Value& v) const {
    onlyMembers(v, {"model", "engine", "repo", "revision", "files"});
    CatalogEntry e;
    const json::Value& name = required(v, "model");
    e.tag = string(name, "model");
    if (!isValidTag(e.tag))
      fail(name, "\"model\" must be a name of letters and hyphens such as \"whisper-tiny\"");
    const json::Value& engine = required(v, "engine");
    if (string(engine, "engine") != "whisper") fail(engine, "\"engine\" must be \"whisper\"");
    const json::Value& repo = required(v, "repo");
    e.repo = string(repo, "repo");
    const std::vector<std::string_view> parts = base::split(e.repo, '/');
    // The count refuses "name" and "a/b/c"; the path check refuses "../x" and an empty half such
    // as "owner/".
    if (parts.size() != 2 || !isSafeRelativePath(e.repo))
      fail(repo, "\"repo\" must name a hub repository as \"owner/name\"");
    const json::Value& revision = required(v, "revision");
    e.revision = string(revision, "revision");
    // The files are fetched from the main branch (hubFileUrl), so that is
    // the one revision a catalog may name.
    if (e.revision != "main") fail(revision, "\"revision\" must be \"main\"");
    const json::Value& files = required(v, "files");
    if (!files.isArray() || files.array().empty())
      fail(files, "\"files\" must be a non-empty array");
    for (const json::Value& f : files.array()) {
      e.files.push_back(hubFile(f));
      // The bound leaves out the file just added: with three files, 0 and 1 are compared with 2.
      for (std::size_t i = 0; i + 1 < e.files.size(); ++i)
        if (e.files[i].path == e.files.back().path)
          fail(f, "a second file at \"" + e.files.back().path + "\"");
    }
    return e;
  }

  // A model an earlier version offered: PocketSphinx's, named by its
  // locale's "tag". Nothing of it is read.
  static bool isEarlierEntry(const json::Value& v) {
    // An entry with both "model" and "tag" is not skipped; it goes on to whisperEntry, which
    // refuses "tag" as unknown.
    return v.isObject() && !v.find("model") && v.find("tag");
  }

  CatalogEntry entry(const json::Value& v) const {
    if (!v.isObject()) fail(v, "a model must be an object");
    return whisperEntry(v);
  }

  Catalog catalog(const json::Value& root) const {
    if (!root.isObject()) fail(root, "the catalog must be an object");
    onlyMembers(root, {"format", "models"});
    const json::Value& format = required(root, "format");
    if (integer(format, "format", 1, 1) != 1) fail(format, "unsupported format");
    const json::Value& models = required(root, "models");
    if (!models.isArray()) fail(models, "\"models\" must be an array");
    Catalog c;
    for (const json::Value& m : models.array()) {
      if (isEarlierEntry(m)) continue;
      CatalogEntry e = entry(m);
      // Copied first, as e.tag cannot be relied on after the move.
      const std::string name = e.tag;
      if (!c.add(std::move(e))) fail(m, "a second model named \"" + name + "\"");
    }
    return c;
  }

private:
  const std::string& fileName_;
};

}  // namespace

Catalog parseCatalog(std::string_view text, const std::string& fileName) {
  Reader reader(fileName);
  json::Value root;
  try {
    root = json::parse(text);
  } catch (const json::ParseError& e) {
    // Gives syntax errors the same type and wording as the Reader's own, so callers meet a single
    // kind of error.
    reader.fail(e.position(), e.what());
  }
  return reader.catalog(root);
}

namespace {
// Throws the error for a catalog whose first kMaxCatalogBytes are `text`
// and which goes on past them, naming where the limit is crossed.
[[noreturn]] void refuseOversized(std::string_view text, const std::string& path) {
  const std::string_view kept = text.substr(0, kMaxCatalogBytes);
  const std::size_t lastNewline = kept.rfind('\n');
  const std::size_t line = 1 + std::size_t(std::count(kept.begin(), kept.end(), '\n'));
  // Columns count bytes from 1. With the last newline at kept.size() - 4, the first byte past the
  // limit is column 4; without a newline it is kept.size() + 1.
  const std::size_t column =
      lastNewline == std::string_view::npos ? kept.size() + 1 : kept.size() - lastNewline;
  Reader(path).fail(json::Position{line, column},
                    "the catalog is larger than " + std::to_string(kMaxCatalogBytes) + " bytes");
}
}  // namespace

std::vector<CatalogReading> readCatalogs(const std::vector<std::string>& dataDirs) {
  std::vector<CatalogReading> readings;
  for (const std::string& dir : dataDirs) {
    const std::string path = dir + "/" + kCatalogRelativePath;
    std::string text;
    // One byte more than the limit is asked for, so a file of exactly the limit can be told from a
    // larger one without reading all of it.
    if (const int e = files::readFile(path, text, kMaxCatalogBytes + 1)) {
      // A data directory whose path is too long for the system cannot hold
      // a catalog, just like one that does not exist.
      if (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG) continue;
      readings.push_back(
          {path,
           {},
           CatalogError(path, 0, 0,
                        "cannot read the catalog " + path + ": " + files::systemMessage(e))});
      continue;
    }
    CatalogReading reading{path, {}, std::nullopt};
    try {
      if (text.size() > kMaxCatalogBytes) refuseOversized(text, path);
      reading.catalog = parseCatalog(text, path);
    } catch (const CatalogError& error) {
      // Caught inside the loop so that the directories after it are still read; reading.catalog
      // stays empty, since the throw comes before its assignment.
      reading.failure = error;
    }
    readings.push_back(std::move(reading));
  }
  return readings;
}

ReadableCatalogs loadReadableCatalogs(const std::vector<std::string>& dataDirs) {
  ReadableCatalogs result;
  for (CatalogReading& reading : readCatalogs(dataDirs)) {
    if (reading.failure) {
      // Only the Error part is stored, so file(), line() and column() are lost here; the message
      // still names the file.
      if (!result.failure) result.failure = *reading.failure;
      continue;
    }
    // A false from add() needs no handling: it means an earlier directory already gave that name.
    for (CatalogEntry& e : reading.catalog.whisperModels) result.catalog.add(std::move(e));
  }
  return result;
}

Catalog loadCatalog(const std::vector<std::string>& dataDirs) {
  ReadableCatalogs loaded = loadReadableCatalogs(dataDirs);
  // Thrown as an Error, so a handler for CatalogError does not catch it.
  if (loaded.failure) throw *loaded.failure;
  return std::move(loaded.catalog);
}

}  // namespace clipwright::linux_platform
