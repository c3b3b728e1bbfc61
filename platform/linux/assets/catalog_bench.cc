// Times the catalog reader on a generated catalog of N models (default
// 200000), one archive each: the JSON parse alone and the whole
// parseCatalog (checks, duplicate tags). The catalog is made in memory, as
// the size limit of loaded catalog files would refuse one this large.
//
//   catalog_bench [MODELS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/assets/catalog.h"
#include "platform/linux/assets/json.h"

using clipwright::linux_platform::parseCatalog;
namespace json = clipwright::linux_platform::json;

namespace {
// A distinct valid tag for every index: two letters, then subtags of letters.
std::string tagFor(long i) {
  std::string tag = "aa";
  tag[0] = char('a' + i % 26);
  tag[1] = char('a' + (i / 26) % 26);
  for (long rest = i / 676; rest > 0; rest /= 26 * 26 * 26) {
    tag += '-';
    long part = rest;
    for (int k = 0; k < 3; ++k, part /= 26) tag += char('a' + part % 26);
  }
  return tag;
}
}  // namespace

int main(int argc, char** argv) {
  const long models = argc > 1 ? std::atol(argv[1]) : 200000;
  std::string text = "{\"format\": 1, \"models\": [\n";
  for (long i = 0; i < models; ++i) {
    if (i) text += ",\n";
    text += "{\"tag\": \"" + tagFor(i) + "\", \"files\": [{\"url\": \"https://example.org/m" +
            std::to_string(i) +
            ".tar.gz\", \"sha256\": "
            "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\", \"unpack\": "
            "true, \"stripComponents\": 1}], \"acousticModel\": \"hmm\", \"languageModel\": "
            "\"lm.bin\", \"dictionary\": \"words.dict\"}";
  }
  text += "\n]}\n";

  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const json::Value root = json::parse(text);
  const auto t1 = Clock::now();
  const auto catalog = parseCatalog(text, "bench");
  const auto t2 = Clock::now();
  const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf("models %ld, %.1f MB: json parse %.3f s, parseCatalog %.3f s (%zu entries)\n", models,
              double(text.size()) / 1e6, seconds(t1 - t0), seconds(t2 - t1),
              catalog.entries.size());
  return root.isObject() ? 0 : 1;
}
