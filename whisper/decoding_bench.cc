// bench/whisper/decoding: one window's decoding beside its encoding, per
// clip, on a ThreadPool of the thread count given (1: a worker alone on
// many windows; OpenBLAS keeps one thread): the front
// end and encoder, then transcribeWindow (greedy, the fallback's thresholds)
// without and with word times, each the median of RUNS runs, and the ratios
// that matter: decoding to encoding, and what word alignment adds.
//
//   whisper_decoding_bench MODEL_DIR THREADS RUNS CLIP.wav LANGUAGE [CLIP.wav LANGUAGE ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "whisper/error.h"
#include "whisper/mel.h"
#include "whisper/model.h"
#include "whisper/parallel.h"
#include "whisper/transcribe.h"

namespace {

using Clock = std::chrono::steady_clock;

double millis(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// PCM16 mono WAV samples as int16 / 32768 (the chunks walked).
std::vector<float> readWav(const char* path) {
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
    at += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 4) % 2) {
    std::fprintf(stderr, "usage: %s MODEL_DIR THREADS RUNS CLIP.wav LANGUAGE [...]\n", argv[0]);
    return 2;
  }
  try {
    whisper::ThreadPool pool(std::atoi(argv[2]));
    const int runs = std::max(1, std::atoi(argv[3]));
    const auto model = whisper::Model::open(argv[1]);
    const whisper::Tokenizer tokenizer = whisper::Tokenizer::load(argv[1]);
    std::printf("%-52s %6s %7s %9s %9s %7s %7s\n", "clip (tokens)", "secs", "encode", "decode",
                "+words", "dec/enc", "words");
    for (int i = 4; i + 1 < argc; i += 2) {
      const std::vector<float> samples = readWav(argv[i]);
      whisper::Options options;
      options.language = argv[i + 1];
      options.pool = &pool;
      std::vector<double> encode, plain, words;
      std::size_t tokens = 0;
      for (int r = 0; r < runs; ++r) {
        auto start = Clock::now();
        const whisper::EncoderOutput encoded = model->encode(
            whisper::logMelSpectrogram(samples, model->config().numMelBins, &pool), &pool);
        encode.push_back(millis(start));
        for (bool withWords : {false, true}) {
          options.wordTimestamps = withWords;
          start = Clock::now();
          const auto segments = whisper::transcribeWindow(
              *model, tokenizer, encoded, static_cast<std::int64_t>(samples.size()), options);
          (withWords ? words : plain).push_back(millis(start));
          tokens = 0;
          for (const auto& s : segments) tokens += s.tokens.size();
        }
      }
      const char* name = std::strrchr(argv[i], '/');
      const std::string label =
          std::string(name ? name + 1 : argv[i]) + " (" + std::to_string(tokens) + ")";
      const double e = median(encode), p = median(plain), w = median(words);
      std::printf("%-52s %6.2f %5.0fms %7.0fms %7.0fms %7.2f %6.1f%%\n", label.c_str(),
                  static_cast<double>(samples.size()) / whisper::kSampleRate, e, p, w, p / e,
                  100.0 * (w - p) / p);
    }
  } catch (const whisper::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
