// Times the catalog reader on a generated catalog of N Whisper models
// (default 200000), two files each: the JSON parse alone and the whole
// parseCatalog (checks, duplicate names). The catalog is made in memory, as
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
// A distinct valid name for every index: two letters, then subtags of letters.
std::string nameFor(long i) {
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
    const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    text += "{\"model\": \"" + nameFor(i) + "\", \"engine\": \"whisper\", \"repo\": \"org/m" +
            std::to_string(i) + "\", \"revision\": \"main\", \"files\": [{\"path\": " +
            "\"config.json\", \"size\": 1983, \"sha256\": \"" + sha +
            "\"}, {\"path\": \"model.safetensors\", \"size\": 151061672, \"sha256\": \"" + sha +
            "\"}]}";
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
              catalog.whisperModels.size());
  return root.isObject() ? 0 : 1;
}
