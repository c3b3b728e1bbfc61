/*
 * Builds test inputs in memory: gzip data through zlib, and a speech model gathered from files on
 * disk. The language model takes a detour through the engine, which loads the binary form and
 * writes ARPA text to a temporary file that is read back as a string. Files that cannot be read
 * come back as empty strings, and the profile builder turns one of those into an empty list, so
 * its caller gets a complete model or none.
 */
#include "platform/linux/assets/test_model.h"

#include <fcntl.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/base/fd.h"
#include "platform/linux/speech/engine_logging.h"

namespace clipwright::testing {

namespace {
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

std::string gzipBytes(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // Sized for the worst case, since a single deflate call with Z_FINISH has to end the stream; the
  // unused tail is cut off below.
  std::string out(deflateBound(&z, uLong(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int r = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(out.size() - z.avail_out);
  return out;
}

std::string arpaFromBinary(const std::string& binaryPath) {
  linux_platform::silenceEngineLogging();
  logmath_t* logmath = logmath_init(1.0001, 0, 0);
  ngram_model_t* model = ngram_model_read(nullptr, binaryPath.c_str(), NGRAM_BIN, logmath);
  std::string text;
  if (model) {
    char path[] = "/tmp/arpa-XXXXXX";
    if (base::Fd(::mkostemp(path, O_CLOEXEC))) {
      if (ngram_model_write(model, path, NGRAM_ARPA) == 0) text = readWhole(path);
      ::unlink(path);
    }
    ngram_model_free(model);
  }
  logmath_free(logmath);
  return text;
}

std::vector<ProfileFile> tidigitsProfile() {
  const std::string root = kTidigits;
  std::vector<ProfileFile> files;
  for (const char* name :
       {"feat.params", "mdef", "means", "sendump", "transition_matrices", "variances"}) {
    std::string bytes = readWhole(root + "/hmm/" + name);
    if (bytes.empty()) return {};
    files.push_back({std::string("acoustic_model/") + name, std::move(bytes)});
  }
  std::string dictionary = readWhole(root + "/lm/tidigits.dic");
  std::string arpa = arpaFromBinary(root + "/lm/tidigits.lm.bin");
  if (dictionary.empty() || arpa.empty()) return {};
  files.push_back({"base_dictionary.txt", std::move(dictionary)});
  files.push_back({"base_language_model.txt", std::move(arpa)});
  return files;
}

std::vector<std::string> splitBytes(const std::string& bytes, std::size_t count) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Multiplying before dividing spreads the remainder: 10 bytes in 3 pieces end at 3, 6 and 10.
    // The last end is the full size, so no byte is lost; with more pieces than bytes some are
    // empty.
    const std::size_t end = bytes.size() * (i + 1) / count;
    pieces.push_back(bytes.substr(start, end - start));
    start = end;
  }
  return pieces;
}

}  // namespace clipwright::testing
