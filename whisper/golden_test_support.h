// The committed fixture clips and the reference's outputs for them
// (whisper/testdata), for the tests that compare ours against them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace whisper::testing {

inline std::filesystem::path testdata() { return CLIPWRIGHT_WHISPER_TESTDATA; }

// Every clip that has a golden file, by name.
inline std::vector<std::string> goldenClips() {
  std::vector<std::string> clips;
  for (const auto& entry : std::filesystem::directory_iterator(testdata() / "golden")) {
    if (entry.path().extension() == ".json") clips.push_back(entry.path().stem().string());
  }
  std::sort(clips.begin(), clips.end());
  if (clips.empty()) throw std::runtime_error("no golden files in " + testdata().string());
  return clips;
}

inline nlohmann::json readGolden(const std::string& clip) {
  std::ifstream in(testdata() / "golden" / (clip + ".json"));
  if (!in) throw std::runtime_error("no golden file for " + clip);
  return nlohmann::json::parse(in);
}

// A 16-bit PCM mono WAV file's samples as the reference reads them
// (int16 / 32768).
inline std::vector<float> readClip(const std::string& clip) {
  const auto path = testdata() / "clips" / (clip + ".wav");
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
  };
  for (size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32(at + 4) + (u32(at + 4) & 1)) {
    if (std::string(&bytes[at], 4) != "data") continue;
    const size_t count = std::min<size_t>(u32(at + 4), bytes.size() - at - 8) / 2;
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
      const auto lo = static_cast<unsigned char>(bytes[at + 8 + 2 * i]);
      const auto hi = static_cast<unsigned char>(bytes[at + 9 + 2 * i]);
      samples[i] = static_cast<int16_t>(lo | (hi << 8)) / 32768.0f;
    }
    return samples;
  }
  throw std::runtime_error(path.string() + ": no data chunk");
}

}  // namespace whisper::testing
