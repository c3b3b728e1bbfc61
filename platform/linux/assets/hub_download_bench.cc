// Fetches files with the installer's download function, for bench/hub_install:
// each line of standard input names one file ("<url> <size> <sha256>
// <name>"), fetched into DIR/<name>. Prints the seconds all of them took.
// With --cut-half, each file is first stopped once half of it has arrived
// (its partial file kept, as an install cut short keeps it), then fetched
// again; it prints, per file, the bytes the second call fetched and those it
// kept, and the seconds of the second calls.
//
//   hub_download_bench DIR [--cut-half] < files
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/linux/assets/download.h"

using namespace clipwright;
using namespace clipwright::linux_platform;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hub_download_bench DIR [--cut-half] < files\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool cutHalf = argc > 2 && std::string(argv[2]) == "--cut-half";
  struct Item {
    CatalogFile file;
    std::string name;
  };
  std::vector<Item> items;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    Item item;
    std::uint64_t size = 0;
    if (!(in >> item.file.url >> size >> item.file.sha256 >> item.name)) continue;
    item.file.size = size;
    item.file.path = item.name;
    items.push_back(item);
  }
  DownloadSettings settings;
  settings.hub = hubEnvironment();
  try {
    if (cutHalf) {
      for (const Item& item : items) {
        std::uint64_t received = 0;
        const DownloadObserver half{{},
                                    [&](std::uint64_t b) { received += b; },
                                    [&] { return received >= *item.file.size / 2; }};
        try {
          download("bench", item.file, dir + "/" + item.name, settings, half);
        } catch (const Error& e) {
          if (e.code() != kInstallAborted) throw;
        }
      }
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<DownloadOutcome> outcomes;
    for (const Item& item : items)
      outcomes.push_back(download("bench", item.file, dir + "/" + item.name, settings, {}));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cutHalf)
      for (std::size_t i = 0; i < items.size(); ++i)
        std::printf("%s kept %llu fetched %llu of %llu\n", items[i].name.c_str(),
                    static_cast<unsigned long long>(outcomes[i].resumedFrom),
                    static_cast<unsigned long long>(outcomes[i].fetched),
                    static_cast<unsigned long long>(*items[i].file.size));
    std::printf("seconds %.3f\n", seconds);
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.localizedDescription().c_str());
    return 1;
  }
  return 0;
}
