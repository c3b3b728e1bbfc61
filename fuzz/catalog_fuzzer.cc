// The catalog and manifest readers over arbitrary bytes. Besides not
// crashing, a catalog that parses must only hold what the installer may act
// on unchecked: valid tags (they name directories), safe relative paths,
// http(s) URLs and well-formed checksums, one entry per tag. A manifest is
// read from a real store, and a model it yields must lie inside that store.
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
  std::set<std::string> tags;
  for (const lp::CatalogEntry& e : catalog.entries) {
    if (!lp::isValidTag(e.tag)) fault("invalid tag accepted");
    if (!tags.insert(e.tag).second) fault("two entries for one tag");
    if (catalog.find(e.tag) != &e) fault("find() misses an entry");
    for (const std::string* p : {&e.acousticModel, &e.languageModel, &e.dictionary})
      if (!lp::isSafeRelativePath(*p)) fault("unsafe model path accepted");
    if (e.files.empty()) fault("entry without files accepted");
    for (const lp::CatalogFile& f : e.files) {
      if (f.url.rfind("http://", 0) != 0 && f.url.rfind("https://", 0) != 0)
        fault("non-http URL accepted");
      if (!isSha256(f.sha256)) fault("malformed sha256 accepted");
      if (f.stripComponents < 0) fault("negative stripComponents accepted");
      if (!f.unpack && !lp::isSafeRelativePath(f.path)) fault("unsafe file path accepted");
      if (f.unpack && !f.path.empty() && !lp::isSafeRelativePath(f.path))
        fault("unsafe unpack directory accepted");
    }
  }
  std::set<std::string> names;
  for (const lp::CatalogEntry& e : catalog.whisperModels) {
    if (!lp::isValidTag(e.tag)) fault("invalid model name accepted");
    if (!names.insert(e.tag).second) fault("two Whisper models of one name");
    if (catalog.findWhisper(e.tag) != &e) fault("findWhisper() misses a model");
    if (e.engine != lp::ModelEngine::kWhisper) fault("a Whisper model of another engine");
    if (!lp::isSafeRelativePath(e.repo) || e.revision != "main") fault("bad repository accepted");
    if (e.files.empty()) fault("Whisper model without files accepted");
    std::set<std::string> paths;
    for (const lp::CatalogFile& f : e.files) {
      if (!f.url.empty() || !f.parts.empty() || f.unpack) fault("a hub file with a source");
      if (!isSha256(f.sha256) || !f.size) fault("hub file without its digest");
      if (!lp::isSafeRelativePath(f.path)) fault("unsafe hub file path accepted");
      if (!paths.insert(f.path).second) fault("two hub files at one path");
    }
  }
}

// A store holding one en-US model directory with the files a manifest may
// name, so that valid manifests get all the way through.
std::string makeStore() {
  char dir[] = "/tmp/catalog_fuzzer-XXXXXX";
  if (!::mkdtemp(dir)) fault("mkdtemp");
  const std::string root = std::string(dir) + "/en-US";
  lp::files::makeDirectories(root + "/hmm");
  std::ofstream(root + "/lm.bin") << "lm";
  std::ofstream(root + "/words.dict") << "dict";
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

  const std::string manifest = store + "/en-US/" + lp::kManifestName;
  {
    std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
  }
  if (auto model = lp::storedModel(store, "en-US")) {
    const std::string prefix = store + "/en-US/";
    for (const std::string* p :
         {&model->acousticModelDir, &model->languageModel, &model->dictionary})
      if (p->rfind(prefix, 0) != 0 || p->find("/../") != std::string::npos)
        fault("manifest names a file outside its model");
    for (const lp::ModelFileDigest& d : model->digests)
      if (d.path.rfind(prefix, 0) != 0 || d.path.find("/../") != std::string::npos ||
          d.sha256.size() != 64)
        fault("manifest records a digest outside its model or of the wrong length");
  }
  return 0;
}
