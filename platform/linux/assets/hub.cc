#include "platform/linux/assets/hub.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/base/file_status.h"
#include "platform/linux/assets/files.h"

namespace clipwright::linux_platform {

namespace {

std::optional<std::string> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  std::string path = v;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool holdsFiles(const std::string& snapshot, const CatalogEntry& entry) {
  for (const CatalogFile& file : entry.files) {
    const std::optional<std::uint64_t> size = base::fileSize(snapshot + "/" + file.path);
    if (base::fileKind(snapshot + "/" + file.path) != base::FileKind::file || !size ||
        size != file.size)
      return false;
  }
  return true;
}

}  // namespace

std::string hubCacheFromEnvironment() {
  if (auto cache = absoluteEnv("HF_HUB_CACHE")) return *cache;
  if (auto home = absoluteEnv("HF_HOME")) return *home + "/hub";
  if (auto cache = absoluteEnv("XDG_CACHE_HOME")) return *cache + "/huggingface/hub";
  const std::string home = absoluteEnv("HOME").value_or("");
  return home + "/.cache/huggingface/hub";
}

std::optional<std::string> hubSnapshot(const std::string& cacheDir, const CatalogEntry& entry) {
  if (entry.repo.empty() || cacheDir.empty()) return std::nullopt;
  std::string folder = "models--" + entry.repo;
  for (std::size_t at; (at = folder.find('/')) != std::string::npos;) folder.replace(at, 1, "--");
  const std::string repoDir = cacheDir + "/" + folder;
  const std::string snapshots = repoDir + "/snapshots";

  std::vector<std::string> candidates;
  std::string named;
  // A ref holds a commit hash and nothing else (the client writes no
  // newline); anything that is not one safe name is ignored.
  if (files::readFile(repoDir + "/refs/" + entry.revision, named, 256) == 0) {
    while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
    if (!named.empty() && isSafeRelativePath(named) && named.find('/') == std::string::npos)
      candidates.push_back(named);
  }
  std::vector<std::string> others;
  if (DIR* dir = ::opendir(snapshots.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != named) others.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(others.begin(), others.end());
  candidates.insert(candidates.end(), others.begin(), others.end());
  for (const std::string& commit : candidates) {
    const std::string snapshot = snapshots + "/" + commit;
    if (base::fileKind(snapshot) == base::FileKind::directory && holdsFiles(snapshot, entry))
      return snapshot;
  }
  return std::nullopt;
}

}  // namespace clipwright::linux_platform
