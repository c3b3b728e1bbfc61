// The catalog and manifest readers over arbitrary bytes. Besides not
// crashing, a catalog that parses must only hold what the installer may act
// on unchecked: valid names (they name directories), safe relative paths,
// well-formed checksums and sizes, one entry per name. A manifest is read
// from a real store, as a Whisper model's and as one an earlier version
// left, and what it yields must lie inside that store.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "platform/error.h"
#include "platform/linux/assets/catalog.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/error_codes.h"

namespace lp = clipwright::linux_platform;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "catalog_fuzzer: %s\n", what);
  std::abort();
}

bool isSha256(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void checkCatalog(const lp::Catalog& catalog) {
  std::set<std::string> names;
  for (const lp::CatalogEntry& e : catalog.whisperModels) {
    if (!lp::isValidTag(e.tag)) fault("invalid model name accepted");
    if (!names.insert(e.tag).second) fault("two Whisper models of one name");
    if (catalog.findWhisper(e.tag) != &e) fault("findWhisper() misses a model");
    if (!lp::isSafeRelativePath(e.repo) || e.revision != "main") fault("bad repository accepted");
    if (e.files.empty()) fault("Whisper model without files accepted");
    std::set<std::string> paths;
    for (const lp::CatalogFile& f : e.files) {
      if (!f.url.empty()) fault("a hub file with a URL of its own");
      if (!isSha256(f.sha256) || !f.size) fault("hub file without its digest");
      if (!lp::isSafeRelativePath(f.path)) fault("unsafe hub file path accepted");
      if (!paths.insert(f.path).second) fault("two hub files at one path");
    }
  }
}

// A store holding a Whisper model's folder with a file a manifest may name
// and a folder of an earlier version's model, so that valid manifests get
// all the way through.
std::string makeStore() {
  char dir[] = "/tmp/catalog_fuzzer-XXXXXX";
  if (!::mkdtemp(dir)) fault("mkdtemp");
  lp::files::makeDirectories(std::string(dir) + "/whisper-tiny");
  lp::files::makeDirectories(std::string(dir) + "/en-US/hmm");
  std::ofstream(std::string(dir) + "/whisper-tiny/config.json") << "{}";
  return dir;
}

struct Store {
  std::string dir = makeStore();
  ~Store() { lp::files::removeTree(dir); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Store temporary;
  const std::string& store = temporary.dir;
  const std::string text(reinterpret_cast<const char*>(data), size);

  try {
    checkCatalog(lp::parseCatalog(text, "catalog.json"));
  } catch (const clipwright::Error& e) {
    if (e.domain() != clipwright::kAssetDomain || e.code() != lp::kCatalogUnreadable)
      fault("catalog error with an unexpected domain or code");
  }

  for (const char* name : {"whisper-tiny", "en-US"}) {
    std::ofstream out(store + "/" + name + "/" + lp::kManifestName,
                      std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
  }
  if (auto model = lp::storedWhisperModel(store, "whisper-tiny")) {
    const std::string prefix = store + "/whisper-tiny/";
    if (model->modelDir + "/" != prefix) fault("a model outside its folder");
    for (const lp::ModelFileDigest& d : model->digests)
      if (d.path.rfind(prefix, 0) != 0 || d.path.find("/../") != std::string::npos ||
          d.sha256.size() != 64)
        fault("manifest records a digest outside its model or of the wrong length");
  }
  for (const lp::EarlierModel& model : lp::earlierVersionModels(store))
    if (model.tag != "en-US" || model.path != store + "/en-US")
      fault("an earlier version's model that is no folder of the store");
  return 0;
}
