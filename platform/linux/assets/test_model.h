// Models and compressed files made by tests: gzip data, and a small real
// model (pocketsphinx-testdata's tidigits) laid out the way the catalog's
// per-file profiles are, with its language model as ARPA text.
#pragma once

#include <string>
#include <vector>

namespace clipwright::testing {

// `data` as a gzip file of one member.
std::string gzipBytes(const std::string& data);

// The ARPA text of the engine's binary language model at `binaryPath`;
// empty when it cannot be read.
std::string arpaFromBinary(const std::string& binaryPath);

struct ProfileFile {
  std::string path;  // inside the model
  std::string bytes;
};

inline constexpr const char* kTidigits = "/usr/share/pocketsphinx/test/data/tidigits";

// tidigits as a profile: acoustic_model/{feat.params,mdef,...},
// base_dictionary.txt and base_language_model.txt (ARPA text). Empty when
// pocketsphinx-testdata is not installed.
std::vector<ProfileFile> tidigitsProfile();

// `bytes` cut into `count` pieces of nearly equal length, in order.
std::vector<std::string> splitBytes(const std::string& bytes, std::size_t count);

}  // namespace clipwright::testing
