// A model as an earlier version of the tool left it in the store: a
// PocketSphinx model in a folder named by its locale's tag, with the
// manifest that version wrote.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

#include "platform/linux/assets/files.h"

namespace clipwright::testing {

// Writes the model of `tag` into `store`, with `extraFiles` more one-byte
// files under extra/. Returns the bytes of its files, manifest included.
inline std::uint64_t writeEarlierModel(const std::string& store, const std::string& tag,
                                       int extraFiles = 0) {
  namespace files = linux_platform::files;
  const std::string root = store + "/" + tag;
  const std::pair<std::string, std::string> contents[] = {
      {"hmm/mdef", "mdef bytes"},
      {"lm.bin", std::string(1000, 'l')},
      {"words.dict", "hello HH AH L OW\n"},
      {"clipwright-model.json",
       "{\n  \"tag\": \"" + tag +
           "\",\n  \"acousticModel\": \"hmm\",\n  \"languageModel\": \"lm.bin\",\n"
           "  \"dictionary\": \"words.dict\"\n}\n"},
  };
  std::uint64_t bytes = 0;
  files::makeDirectories(root + "/hmm");
  for (const auto& [path, text] : contents) {
    std::ofstream(root + "/" + path, std::ios::binary) << text;
    bytes += text.size();
  }
  if (extraFiles > 0) files::makeDirectories(root + "/extra");
  for (int i = 0; i < extraFiles; ++i) {
    std::ofstream(root + "/extra/" + std::to_string(i), std::ios::binary) << "x";
    ++bytes;
  }
  return bytes;
}

}  // namespace clipwright::testing
