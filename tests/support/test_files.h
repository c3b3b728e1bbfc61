// Whole-file reads and writes for tests that prepare or damage files.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace clipwright::testing {

// Every byte of `path`; empty when it cannot be read.
inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces `path` (a link included, not its target) by a file of `bytes`.
inline void writeAll(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace clipwright::testing
