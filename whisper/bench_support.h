// What the library's bench programs share: elapsed milliseconds, the median
// of a run's timings (an even count averages the middle two, as the bench
// scripts do), and a PCM16 mono WAV file's samples as the front end takes them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace whisper::bench {

using Clock = std::chrono::steady_clock;

inline double millis(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The samples of the file's "data" chunk as int16 / 32768, the other chunks
// walked past; none for a file that has no such chunk.
inline std::vector<float> readWav(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::uint32_t size;
    std::memcpy(&size, b.data() + at + 4, 4);
    if (b.compare(at, 4, "data") == 0) {
      std::vector<float> samples(std::min<std::size_t>(size, b.size() - at - 8) / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t s;
        std::memcpy(&s, b.data() + at + 8 + 2 * i, 2);
        samples[i] = static_cast<float>(s) / 32768.0f;
      }
      return samples;
    }
    at += 8 + std::size_t(size) + (size & 1);
  }
  return {};
}

}  // namespace whisper::bench
