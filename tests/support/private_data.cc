/*
 * Builds a throwaway directory tree and derives from it the environment that points a run into it.
 * The constructor fixes the paths and the destructor deletes the tree, so an object must outlive
 * the runs that use it. Catalogs go into whichever data directory the caller names.
 */
#include "tests/support/private_data.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace clipwright::testing {

std::string testModelFolder() {
  const char* folder = std::getenv("CLIPWRIGHT_TEST_WHISPER_TINY");
  if (folder != nullptr && folder[0] != '\0') return folder;
  return "(CLIPWRIGHT_TEST_WHISPER_TINY is not set: the test lacks the whisper_tiny fixture)";
}

PrivateData::PrivateData() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative or empty TMPDIR falls back to /tmp, so the paths built on the root are absolute.
  std::string pattern =
      std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/clipwright-data-XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern + " failed");
  root_ = pattern;
  dataHome_ = root_ + "/data-home";
  systemData_ = root_ + "/system-data";
  home_ = root_ + "/home";
  runtime_ = root_ + "/runtime";
  for (const std::string& dir : {dataHome_, systemData_, home_, runtime_})
    std::filesystem::create_directories(dir);
  // create_directories leaves the mode to the umask; this sets exactly 0700.
  std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
}

PrivateData::~PrivateData() {
  // With an error code remove_all reports a failed deletion here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string PrivateData::store() const { return dataHome_ + "/clipwright-speech/models"; }

void PrivateData::writeCatalog(const std::string& dataDir, const std::string& text) {
  std::filesystem::create_directories(dataDir + "/clipwright-speech");
  std::ofstream out(dataDir + "/clipwright-speech/catalog.json",
                    std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open or write shows up here too, since the stream keeps its error state.
  if (!out.flush()) throw std::runtime_error("cannot write a catalog in " + dataDir);
}

std::map<std::string, std::optional<std::string>> PrivateData::environment() const {
  return {{"XDG_DATA_HOME", dataHome_},
          {"XDG_DATA_DIRS", systemData_},
          {"HOME", home_},
          {"XDG_RUNTIME_DIR", runtime_},
          {"http_proxy", std::nullopt},
          {"HTTP_PROXY", std::nullopt},
          {"https_proxy", std::nullopt},
          {"HTTPS_PROXY", std::nullopt},
          {"all_proxy", std::nullopt},
          {"ALL_PROXY", std::nullopt},
          // The fixture's whisper-tiny unless a test chooses another model,
          // and a hub cache of the test's own.
          {"CLIPWRIGHT_SPEECH_MODEL", testModelFolder()},
          {"HF_HOME", root_ + "/hf"},
          {"HF_HUB_CACHE", std::nullopt},
          {"XDG_CACHE_HOME", std::nullopt}};
}

}  // namespace clipwright::testing
