// Times the window cutter on a file of 16 kHz mono float samples (raw, as
// sox writes with `-e floating-point -b 32 -t raw`), fed in chunks of 4096
// samples, and prints the CPU time per second of audio.
//
//   vad_bench FILE.f32
#include <cstdio>
#include <ctime>
#include <fstream>
#include <vector>

#include "whisper/vad.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vad_bench FILE.f32\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<float> samples;
  float v;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) samples.push_back(v);
  const double audio = static_cast<double>(samples.size()) / 16000;
  std::clock_t start = std::clock();
  whisper::WindowCutter cutter;
  std::size_t windows = 0;
  for (std::size_t i = 0; i < samples.size(); i += 4096) {
    std::size_t n = std::min<std::size_t>(4096, samples.size() - i);
    windows += cutter.feed(std::span<const float>(samples.data() + i, n)).size();
  }
  windows += cutter.finish().size();
  const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  std::printf(
      "%.1f s of audio, %zu windows: %.3f s CPU, %.1f us per second of audio (%.3f %% of a core)\n",
      audio, windows, cpu, cpu / audio * 1e6, cpu / audio * 100);
  return 0;
}
