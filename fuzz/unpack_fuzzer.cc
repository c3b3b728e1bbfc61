// Archive unpacking over arbitrary bytes, into a temporary store the way an
// install does it: the input is the downloaded archive in a staging
// directory, unpacked into the model's tree and committed. The first byte
// picks how many leading path components are stripped.
//
// Whatever the archive holds, the unpacked tree never holds more than the
// unpacking's own bound (32 times the archive, at least 16 MiB) in apparent
// size, whether the unpacking succeeds or fails; afterwards the model is
// either installed whole (regular files and directories only, found by the
// store) or absent after an assets-domain error; the store keeps no working
// directory, nothing appears beside the store, and the unpacking progress
// stays within 0..1 without going back. No file size limit is set: the
// bound is the tool's, and it is what is checked.
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/file_status.h"
#include "platform/error.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/staging.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/assets/unpack.h"

namespace lp = clipwright::linux_platform;

namespace {

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "unpack_fuzzer: %s\n", what.c_str());
  std::abort();
}

struct Workspace {
  std::string root, store;
  Workspace() {
    char dir[] = "/tmp/unpack_fuzzer-XXXXXX";
    if (!::mkdtemp(dir)) fault("mkdtemp");
    root = dir;
    store = root + "/store";
    lp::files::makeDirectories(store);
  }
  ~Workspace() { lp::files::removeTree(root); }
};

// The apparent size of the regular files under `root`: what the store
// holds and every load hashes, holes included.
std::uint64_t apparentSize(const std::string& root) {
  static std::uint64_t total;
  total = 0;
  ::nftw(
      root.c_str(),
      [](const char*, const struct stat* st, int, FTW*) {
        if (S_ISREG(st->st_mode)) total += std::uint64_t(st->st_size);
        return 0;
      },
      16, FTW_PHYS);
  return total;
}

bool onlyFilesAndDirectories(const std::string& root) {
  static bool ok;
  ok = true;
  ::nftw(
      root.c_str(),
      [](const char*, const struct stat* st, int type, FTW*) {
        if (type != FTW_F && type != FTW_D && type != FTW_DP) ok = false;
        if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) ok = false;
        return 0;
      },
      16, FTW_PHYS | FTW_DEPTH);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Workspace work;
  if (size == 0) return 0;

  lp::CatalogEntry entry;
  entry.tag = "de-DE";
  entry.acousticModel = "hmm";
  entry.languageModel = "lm.bin";
  entry.dictionary = "words.dict";
  const int strip = data[0] % 3;

  bool installed = false;
  double last = 0;
  try {
    lp::StagingDirectory staging(work.store, entry.tag);
    const std::string archive = staging.downloadPath(0);
    {
      std::ofstream out(archive, std::ios::binary);
      out.write(reinterpret_cast<const char*>(data) + 1, std::streamsize(size - 1));
    }
    lp::UnpackOptions unpack;
    unpack.stripComponents = strip;
    unpack.progress = [&](double fraction) {
      if (!(fraction >= last && fraction <= 1)) fault("unpacking progress out of order");
      last = fraction;
    };
    const std::uint64_t bound =
        std::max(unpack.minimumLimit, unpack.sizeFactor * std::uint64_t(size - 1));
    const auto withinBound = [&] {
      const std::uint64_t held = apparentSize(staging.modelRoot());
      if (held > bound)
        fault("the unpacked tree holds " + std::to_string(held) + " bytes, over the bound of " +
              std::to_string(bound));
    };
    try {
      lp::unpackArchive(entry.tag, archive, staging.directory(""), unpack);
    } catch (const clipwright::Error&) {
      withinBound();
      throw;
    }
    withinBound();
    ::unlink(archive.c_str());
    staging.commit(entry);
    installed = true;
  } catch (const clipwright::Error& e) {
    if (e.domain() != clipwright::kAssetDomain)
      fault("install error outside the assets domain: " + std::string(e.what()));
  }

  const std::string model = work.store + "/de-DE";
  if (installed) {
    if (!lp::storedModel(work.store, "de-DE")) fault("installed model not found in the store");
    if (!onlyFilesAndDirectories(model)) fault("installed model holds a link or special file");
  } else if (clipwright::base::entryKind(model) != clipwright::base::FileKind::missing) {
    fault("failed install left a model directory");
  }
  for (const auto& e : std::filesystem::directory_iterator(work.store)) {
    const std::string name = e.path().filename();
    if (name != "de-DE") fault("the store keeps " + name);
  }
  for (const auto& e : std::filesystem::directory_iterator(work.root))
    if (e.path().filename() != "store") fault("an install wrote " + e.path().string());
  lp::files::removeTree(model);
  return 0;
}
