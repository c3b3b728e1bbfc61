#include "platform/linux/assets/store.h"

#include <dirent.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/base/executable_dir.h"
#include "platform/base/file_status.h"
#include "platform/base/text.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/json.h"
#include "platform/linux/assets/model_check.h"
#include "platform/linux/assets/staging.h"

namespace clipwright::linux_platform {

namespace {

// Unset, empty and relative values all give nullopt; the first character of an empty value is its
// terminator, not a slash.
std::optional<std::string> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::string(v);
}

// HOME wins, then the password database, then "/", so callers get an absolute path in every case.
// The found pw_dir points into the local buffer and is copied into the returned string before that
// buffer goes.
std::string homeDirectory() {
  if (auto home = absoluteEnv("HOME")) return *home;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return "/";
}

// "/data//" becomes "/data", while a lone "/" stays as it is.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::optional<std::string> executableShareDir() {
  const std::optional<std::string> dir = base::executableDirectory();
  if (!dir) return std::nullopt;
  return *dir + "/../share";
}

// The manifest an install left in `root`, parsed; none when it is missing,
// unreadable or not JSON: not a model this tool installed completely.
std::optional<json::Value> readManifest(const std::string& root) {
  std::string text;
  // A manifest is a few hundred bytes; anything far larger is not one.
  constexpr std::size_t kMaxManifestBytes = 1 << 20;
  if (files::readFile(root + "/" + kManifestName, text, kMaxManifestBytes + 1) != 0 ||
      text.size() > kMaxManifestBytes)
    return std::nullopt;
  try {
    return json::parse(text);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

// One entry of a manifest's "files" as the file under `root` it names; none
// when its path is not a safe relative one or its size or SHA-256 is
// missing or malformed.
std::optional<ModelFileDigest> fileDigestOf(const json::Value& file, const std::string& root) {
  const json::Value* path = file.isObject() ? file.find("path") : nullptr;
  const json::Value* size = file.isObject() ? file.find("size") : nullptr;
  const json::Value* sha = file.isObject() ? file.find("sha256") : nullptr;
  if (!path || !path->isString() || !isSafeRelativePath(path->string()) || !size ||
      !size->integer() || *size->integer() < 0 || !sha || !sha->isString() ||
      sha->string().size() != 64)
    return std::nullopt;
  return ModelFileDigest{root + "/" + path->string(), std::uint64_t(*size->integer()),
                         sha->string()};
}

}  // namespace

ModelLocations locationsFromEnvironment() {
  ModelLocations locations;
  const std::string dataHome = withoutTrailingSlashes(
      absoluteEnv("XDG_DATA_HOME").value_or(homeDirectory() + "/.local/share"));
  locations.storeDir = dataHome + "/clipwright-speech/models";

  std::vector<std::string> dirs{dataHome};
  if (auto share = executableShareDir()) dirs.push_back(*share);
#ifdef CLIPWRIGHT_BUILD_TREE_DATA_DIR
  // A binary of a build tree: the source tree's share/, fixed when it was
  // built. An installed copy has its own share/ first; this one is then
  // usually absent and skipped.
  dirs.push_back(CLIPWRIGHT_BUILD_TREE_DATA_DIR);
#endif
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  // An XDG_DATA_DIRS that is set but empty counts as unset.
  const std::string list = (dataDirs && *dataDirs) ? dataDirs : "/usr/local/share:/usr/share";
  for (const std::string_view dir : base::split(list, ':'))
    if (!dir.empty() && dir[0] == '/') dirs.push_back(withoutTrailingSlashes(std::string(dir)));
  // The same directory reached twice (the executable installed in /usr/bin)
  // is read once, at its first place.
  std::vector<std::string> seen;
  for (const std::string& dir : dirs) {
    // realpath returns null for a directory that does not exist; its spelling then serves as the
    // key, so it stays in the list. The key is only for comparing: /usr/bin/../share and
    // /usr/share share the key /usr/share, and the first spelling is the one kept.
    char* real = ::realpath(dir.c_str(), nullptr);
    const std::string key = real ? real : dir;
    std::free(real);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    locations.catalogDirs.push_back(dir);
  }
  return locations;
}

std::optional<InstalledModel> storedWhisperModel(const std::string& storeDir,
                                                 const std::string& name) {
  if (!isValidTag(name)) return std::nullopt;
  const std::string root = storeDir + "/" + name;
  const std::optional<json::Value> read = readManifest(root);
  if (!read || !read->isObject()) return std::nullopt;
  const json::Value& manifest = *read;
  const json::Value* model = manifest.find("model");
  const json::Value* engine = manifest.find("engine");
  const json::Value* files = manifest.find("files");
  if (!model || !model->isString() || model->string() != name || !engine || !engine->isString() ||
      engine->string() != "whisper" || !files || !files->isArray() || files->array().empty())
    return std::nullopt;
  InstalledModel installed;
  installed.modelDir = root;
  installed.stampFile = stampFileFor(storeDir, root);
  for (const json::Value& file : files->array()) {
    std::optional<ModelFileDigest> digest = fileDigestOf(file, root);
    if (!digest || base::fileSize(digest->path) != std::optional<std::uint64_t>(digest->size))
      return std::nullopt;
    installed.digests.push_back(std::move(*digest));
  }
  return installed;
}

std::vector<EarlierModel> earlierVersionModels(const std::string& storeDir) {
  std::vector<EarlierModel> models;
  DIR* dir = ::opendir(storeDir.c_str());
  if (!dir) return models;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!isValidTag(name)) continue;  // hidden entries of the installer, and anything else
    const std::string root = storeDir + "/" + name;
    if (base::entryKind(root) != base::FileKind::directory) continue;
    // What that version's manifest always held: the locale's tag, which is
    // the folder's name. A Whisper model's manifest names its "model".
    const std::optional<json::Value> manifest = readManifest(root);
    const json::Value* tag = manifest && manifest->isObject() ? manifest->find("tag") : nullptr;
    if (!tag || !tag->isString() || tag->string() != name || manifest->find("model")) continue;
    EarlierModel model{name, root, std::nullopt};
    std::uint64_t bytes = 0;
    if (files::treeBytes(root, bytes) == 0) model.bytes = bytes;
    models.push_back(std::move(model));
  }
  return models;
}

int removeStoredModel(const std::string& storeDir, const std::string& tag) {
  if (!isValidTag(tag)) return EINVAL;
  // Held until the function returns, so the rename, the deletion and the sweep of leftovers all
  // happen under one lock.
  const TagLock lock(storeDir, tag, true);
  if (!lock.held()) return lock.error();
  const std::string model = storeDir + "/" + tag;
  if (base::entryKind(model) != base::FileKind::directory) return ENOENT;
  // Named as an install's working directory, so that whatever a removal cut
  // short leaves is cleared like an install's leftovers.
  std::string work = storeDir + "/.partial-" + tag + "-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on work names the directory really made.
  if (!::mkdtemp(work.data())) return errno;
  // Both paths lie under the store, which lets a plain rename move the model in one step.
  if (::rename(model.c_str(), (work + "/removed").c_str()) != 0) {
    // Saved first, because rmdir may overwrite errno.
    const int error = errno;
    ::rmdir(work.c_str());
    return error;
  }
  // A failed sync does not stop the deletion, since the model has already left its place; the
  // error is kept and takes precedence over one from removeTree.
  const int synced = files::syncDirectory(storeDir);
  const int removed = files::removeTree(work);
  removeStaleWorkingDirectories(storeDir, tag);
  return synced ? synced : removed;
}

int engineFiles(const CatalogEntry& entry, const std::string& root,
                std::vector<RecordedFile>& recorded, const std::function<bool()>& stopRequested) {
  // Each file is a download checked against the catalog's digest as it
  // arrived, and moved within the install's private directory since:
  // hashing its gigabyte again would find the same.
  recorded.clear();
  for (const CatalogFile& file : entry.files) {
    if (stopRequested && stopRequested()) return ECANCELED;
    const std::optional<std::uint64_t> size = base::fileSize(root + "/" + file.path);
    if (!size) return ENOENT;
    if (file.size && *size != *file.size) return EIO;
    recorded.push_back(RecordedFile{file.path, FileDigest{*size, file.sha256}});
  }
  return 0;
}

std::string manifestFor(const CatalogEntry& entry, const std::vector<RecordedFile>& files) {
  std::string text = "{\n  \"model\": " + json::quote(entry.tag) +
                     ",\n  \"engine\": \"whisper\",\n  \"repo\": " + json::quote(entry.repo) +
                     ",\n  \"files\": [";
  for (std::size_t i = 0; i < files.size(); ++i)
    text += std::string(i ? "," : "") + "\n    {\"path\": " + json::quote(files[i].path) +
            ", \"size\": " + std::to_string(files[i].digest.size) + ", \"sha256\": \"" +
            files[i].digest.sha256 + "\"}";
  return text + "\n  ]\n}\n";
}

}  // namespace clipwright::linux_platform
