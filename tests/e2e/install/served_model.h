// What the install tests serve: Debian's en-us model as an uncompressed tar
// under one top directory, catalogued as en-GB, and a clip of speech to run
// the tool on once it is installed.
#pragma once

#include <sstream>
#include <string>

#include "platform/linux/assets/test_archive.h"
#include "tests/support/private_data.h"

namespace clipwright::testing {

inline const std::string kInstallAudio =
    CLIPWRIGHT_SPEECH_TEST_DATA "/sense_and_sensibility_01_austen_64kb-0880.wav";

inline const std::string& modelArchive() {
  static const std::string archive = makeTar(debianModelItems("en-gb-model"), false);
  return archive;
}

// A catalog in `dataHome` whose one entry, en-GB, is modelArchive() at `url`.
inline void writeModelCatalog(const std::string& dataHome, const std::string& url) {
  std::ostringstream catalog;
  catalog << R"({"format": 1, "models": [{"tag": "en-GB", "files": [{"url": ")" << url
          << R"(", "sha256": ")" << sha256Hex(modelArchive()) << R"(", "size": )"
          << modelArchive().size() << R"(, "unpack": true, "stripComponents": 1}],
        "acousticModel": "en-us", "languageModel": "en-us.lm.bin",
        "dictionary": "cmudict-en-us.dict"}]})";
  PrivateData::writeCatalog(dataHome, catalog.str());
}

}  // namespace clipwright::testing
